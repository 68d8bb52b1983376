// The driver path: connect requests posted on the driver's simulation port,
// reported through the driver API to a handler that rewrites them, and
// answered back; and data records of a tracked connection through the API's
// event queues to the handler. The peer hands the same records from one
// thread to another through a bare locked queue. The driver program runs as a
// child process, ended and reaped before the program returns. Prints
// "name value" lines for scripts/bench.
//
//   driver_bench DRIVER
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/sim_client.h"
#include "pfapi/pfapi.h"
#include "platform/device_channel.h"
#include "platform/service_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnects = 4000;
constexpr int kRecords = 20000;
constexpr size_t kRecordBytes = 1024;
// Requests in flight on the simulation port at once.
constexpr int kWindow = 32;

// Bytes, not calls: the event queues merge the data of consecutive records.
std::atomic<uint64_t> g_outbound_bytes{0};

void OnTcpConnectRequest(pfapi::EndpointId, pfapi::TcpConnectionInfo* info) { info->remote.port = htons(4242); }
void OnTcpOutbound(pfapi::EndpointId, const char*, int length) { g_outbound_bytes.fetch_add(length); }
void Ignore(pfapi::EndpointId) {}
void IgnoreTcp(pfapi::EndpointId, pfapi::TcpConnectionInfo*) {}
void IgnoreData(pfapi::EndpointId, const char*, int) {}
void IgnoreUdp(pfapi::EndpointId, pfapi::UdpSocketInfo*) {}
void IgnoreUdpConnect(pfapi::EndpointId, pfapi::UdpConnectRequest*) {}
void IgnoreDatagram(pfapi::EndpointId, const unsigned char*, const char*, int, pfapi::UdpOptions*) {}
void Nothing() {}

const pfapi::EventHandlerTable kHandlers = {
    Nothing,    Nothing,          OnTcpConnectRequest, IgnoreTcp, IgnoreTcp, IgnoreData,
    OnTcpOutbound, Ignore,        Ignore,              IgnoreUdp, IgnoreUdpConnect, IgnoreUdp,
    IgnoreDatagram, IgnoreDatagram, Ignore,            Ignore,
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The driver process, ended and reaped on every way out.
pid_t g_driver = -1;

void EndDriver() {
  if (g_driver > 0) {
    kill(g_driver, SIGTERM);
    int status;
    waitpid(g_driver, &status, 0);
    g_driver = -1;
  }
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "driver_bench: %s\n", what.c_str());
  EndDriver();
  std::_Exit(1);
}

struct DriverProcess {
  explicit DriverProcess(const std::string& binary, const std::string& name) {
    g_driver = fork();
    if (g_driver == 0) {
      // The driver logs a line per client; the figures are all this program prints.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      execl(binary.c_str(), binary.c_str(), name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !platform::AbstractSocketListening(platform::ControlDeviceName(name)); ++i) {
      usleep(10000);
    }
  }
  ~DriverProcess() { EndDriver(); }
};

// Connects to kDecidedOnly are held for a decision but not tracked afterwards,
// so that thousands of them leave nothing behind; the data connection goes
// elsewhere and is tracked.
const char* const kDecidedOnly = "127.0.0.2";
const char* const kTracked = "127.0.0.3";

driver::SimConnectRequest Request(int n, const char* remote) {
  driver::SimConnectRequest request;
  request.path = "C:\\Program Files\\bench.exe";
  request.local = driver::SimAddress("127.0.0.1", static_cast<uint16_t>(20000 + n % 40000));
  request.remote = driver::SimAddress(remote, 443);
  return request;
}

pfapi::FilterRule Rule(const char* remote, uint32_t flags) {
  pfapi::FilterRule rule{};
  rule.protocol = 6;
  rule.direction = 2;
  rule.family = AF_INET;
  inet_pton(AF_INET, remote, rule.remoteAddress);
  std::memset(rule.remoteMask, 0xFF, 4);
  rule.flags = flags;
  return rule;
}

// `window` requests in flight at once: 1 measures a decision's round trip,
// kWindow how well decisions overlap.
double ConnectsPerSecond(driver::SimClient& sim, int window) {
  const auto start = Clock::now();
  for (int done = 0; done < kConnects; done += window) {
    uint32_t tags[kWindow];
    for (int i = 0; i < window; ++i) tags[i] = sim.PostTcpConnect(Request(done + i, kDecidedOnly));
    for (int i = 0; i < window; ++i) {
      driver::SimConnectReply reply = sim.AwaitTcpConnect(tags[i]);
      if (reply.outcome != driver::SIM_ANSWERED || reply.info.remote.port != htons(4242)) {
        Fail("connect not decided: result " + std::to_string(reply.result) + ", outcome " +
             std::to_string(reply.outcome));
      }
    }
  }
  return kConnects / Seconds(Clock::now() - start);
}

std::vector<unsigned char> DataMessage(uint32_t tag, pfapi::EndpointId id) {
  driver::SimHeader header{driver::SIM_TCP_DATA, tag};
  driver::SimTcpData body{id, driver::SIM_OUTBOUND};
  std::vector<unsigned char> message(sizeof(header) + sizeof(body) + kRecordBytes, 'd');
  std::memcpy(message.data(), &header, sizeof(header));
  std::memcpy(message.data() + sizeof(header), &body, sizeof(body));
  return message;
}

double RecordsPerSecond(driver::SimClient& sim) {
  driver::SimConnectReply reply = sim.TcpConnect(Request(0, kTracked));
  if (!reply.tracked) Fail("connection not tracked");
  const auto start = Clock::now();
  uint32_t tag = 1000000;
  for (int done = 0; done < kRecords; done += kWindow) {
    for (int i = 0; i < kWindow; ++i) {
      if (sim.SendRaw(DataMessage(tag + i, reply.endpointId)) != 0) Fail("send data");
    }
    for (int i = 0; i < kWindow; ++i) {
      std::vector<unsigned char> ack;
      if (sim.AwaitReply(tag + i, driver::SIM_ACK, &ack, 10000) != 0) Fail("data not acknowledged");
    }
    tag += kWindow;
  }
  while (g_outbound_bytes.load() < uint64_t{kRecords} * kRecordBytes) std::this_thread::yield();
  const double rate = kRecords / Seconds(Clock::now() - start);
  sim.TcpClose(reply.endpointId);
  return rate;
}

// The same records handed between two threads through a locked queue.
double HandoffPerSecond() {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::vector<char>> queue;
  const auto start = Clock::now();
  std::thread consumer([&] {
    for (int taken = 0; taken < kRecords;) {
      std::unique_lock<std::mutex> guard(lock);
      ready.wait(guard, [&] { return !queue.empty(); });
      taken += static_cast<int>(queue.size());
      queue.clear();
    }
  });
  const std::vector<char> record(kRecordBytes + sizeof(pfapi::TcpConnectionInfo), 'd');
  for (int i = 0; i < kRecords; ++i) {
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(record);
    ready.notify_one();
  }
  consumer.join();
  return kRecords / Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: driver_bench DRIVER\n");
    return 2;
  }
  const std::string name = "bench" + std::to_string(getpid());
  DriverProcess process(argv[1], name);
  if (pfapi::StartDriver(name.c_str(), &kHandlers) != pfapi::SUCCESS) Fail("StartDriver");
  const pfapi::FilterRule decided = Rule(kDecidedOnly, 0x10);
  const pfapi::FilterRule tracked = Rule(kTracked, 0x12);
  pfapi::InstallRule(&decided, false);
  pfapi::InstallRule(&tracked, false);
  int error = 0;
  auto sim = driver::SimClient::Connect(name, &error);
  if (!sim) Fail("simulation port: " + std::to_string(error));
  driver::SimStatus status{};
  for (int i = 0; i < 500 && (sim->Status(&status) != 0 || status.sharedBuffers != 1 || status.ruleCount != 2); ++i) {
    usleep(10000);
  }
  const double connects_one = ConnectsPerSecond(*sim, 1);
  const double connects = ConnectsPerSecond(*sim, kWindow);
  const double records = RecordsPerSecond(*sim);
  const double handoff = HandoffPerSecond();
  sim.reset();
  pfapi::StopDriver();
  std::printf("connects_one_at_a_time_per_second %.1f\n", connects_one);
  std::printf("connects_per_second %.1f\n", connects);
  std::printf("records_per_second %.1f\n", records);
  std::printf("handoff_per_second %.1f\n", handoff);
  return 0;
}
