// Load end to end through the real driver, tunnel client and reference
// server: many concurrent redirected TCP connections moving data both ways,
// many UDP flows, and a stream of DNS queries whose answers teach the proxy
// addresses. Every byte must come back intact, every datagram be accounted
// for, and after stop the process must hold no more descriptors than before
// and its resident memory must be back near its baseline.
//
// The figures are the full ones in plain builds; under a sanitizer, which
// multiplies the cost of every byte, the TCP connections are a tenth.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kuvo/common/databuf.h"
#include "tests/robustness/app_stream.h"
#include "tests/robustness/tunnel_bed.h"

namespace {

using robustness::BedOptions;
using robustness::TunnelBed;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int TCP_CONNECTIONS = 100;
#else
constexpr int TCP_CONNECTIONS = 1000;
#endif
constexpr size_t TCP_BYTES = 1024 * 1024;  // each way, per connection
constexpr int UDP_FLOWS = 100;
constexpr int UDP_DATAGRAMS = 10000;
constexpr int DNS_NAMES = 100;
constexpr int DNS_QUERIES = 10000;
constexpr auto LOAD_CAP = std::chrono::minutes(10);
// Allocator caches that outlive a run, not a per-connection leak.
constexpr long RSS_SLACK_KB = 32 * 1024;

// What each open descriptor refers to.
std::multiset<std::string> OpenDescriptors() {
  std::multiset<std::string> open;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    open.insert(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return open;
}

std::string Describe(const std::multiset<std::string>& descriptors) {
  std::string text;
  for (const std::string& target : descriptors) text += target + " ";
  return text;
}

long ResidentKb() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What a test holds before its bed exists, checked once the bed is gone.
class LoadTest : public ::testing::Test {
 protected:
  // The first run creates process-wide state that stays (libuv's signal pipe,
  // the driver API's events); a bed made and dropped once puts it in the baseline.
  static void SetUpTestSuite() { TunnelBed warmUp; }

  void SetUp() override {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    descriptors_ = OpenDescriptors();
    residentKb_ = ResidentKb();
    pooled_ = kuvo_databuf_pool_count();
  }
  void TearDown() override {
    std::multiset<std::string> now = OpenDescriptors();
    EXPECT_EQ(now.size(), descriptors_.size())
        << "before: " << Describe(descriptors_) << "\nafter: " << Describe(now);
    long resident = ResidentKb();
    // Stopped, no loop thread owns the buffer pool any more. The pool keeps
    // what it was given back, up to its cap, by design.
    uint32_t pooled = kuvo_databuf_pool_count();
    std::printf("resident memory: %ld kB before, %ld kB after; buffer pool %u -> %u buffers\n",
                residentKb_, resident, pooled_, pooled);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's quarantine keeps freed memory resident; its leak checker
    // stands in for this there.
    long poolGrowthKb =
        (static_cast<long>(pooled) - pooled_) * static_cast<long>(sizeof(databuf)) / 1024;
    EXPECT_LT(resident, residentKb_ + poolGrowthKb + RSS_SLACK_KB);
#endif
  }

 private:
  std::multiset<std::string> descriptors_;
  long residentKb_ = 0;
  uint32_t pooled_ = 0;
};

// The bytes connection `index` sends: a window onto one random megabyte.
class Pattern {
 public:
  Pattern() : bytes_(robustness::Payload(TCP_BYTES, 31)) {}
  char At(int index, size_t offset) const {
    return bytes_[(offset + static_cast<size_t>(index) * 4099) % bytes_.size()];
  }
  const char* From(int index, size_t offset, size_t* length) const {
    size_t start = (offset + static_cast<size_t>(index) * 4099) % bytes_.size();
    *length = std::min(*length, bytes_.size() - start);
    return bytes_.data() + start;
  }

 private:
  std::string bytes_;
};

uint64_t Fnv(uint64_t hash, const char* data, size_t length) {
  for (size_t i = 0; i < length; i++) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

struct TcpFlow {
  int fd = -1;
  size_t sent = 0;
  size_t received = 0;
  uint64_t sentHash = 14695981039346656037ull;
  uint64_t receivedHash = 14695981039346656037ull;
  size_t mismatches = 0;
  bool ended = false;
};

// All connections at once from one epoll loop: each writes its bytes, ends
// its stream, and checks the echo byte by byte as it arrives.
void RunTcpFlows(std::vector<TcpFlow>& flows, const Pattern& pattern) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < flows.size(); i++) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, flows[i].fd, &event);
  }
  size_t open = flows.size();
  auto deadline = std::chrono::steady_clock::now() + LOAD_CAP;
  std::vector<epoll_event> events(256);
  char buffer[65536];
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < n; e++) {
      int index = static_cast<int>(events[e].data.u64);
      TcpFlow& flow = flows[index];
      if ((events[e].events & EPOLLOUT) && flow.sent < TCP_BYTES) {
        size_t length = std::min<size_t>(TCP_BYTES - flow.sent, 65536);
        const char* data = pattern.From(index, flow.sent, &length);
        ssize_t w = send(flow.fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          flow.sentHash = Fnv(flow.sentHash, data, static_cast<size_t>(w));
          flow.sent += static_cast<size_t>(w);
        }
        if (flow.sent == TCP_BYTES || (w < 0 && errno != EAGAIN)) {
          shutdown(flow.fd, SHUT_WR);
          flow.sent = TCP_BYTES;
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.u64 = events[e].data.u64;
          epoll_ctl(epoll, EPOLL_CTL_MOD, flow.fd, &event);
        }
      }
      if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = recv(flow.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (r > 0) {
          for (ssize_t i = 0; i < r; i++) {
            if (buffer[i] != pattern.At(index, flow.received + static_cast<size_t>(i))) {
              flow.mismatches++;
            }
          }
          flow.receivedHash = Fnv(flow.receivedHash, buffer, static_cast<size_t>(r));
          flow.received += static_cast<size_t>(r);
        } else if (r == 0 || errno != EAGAIN) {
          flow.ended = true;
          epoll_ctl(epoll, EPOLL_CTL_DEL, flow.fd, nullptr);
          open--;
        }
      }
    }
  }
  close(epoll);
}

TEST_F(LoadTest, ConcurrentTcpConnectionsCarryEveryByteIntactBothWays) {
  Pattern pattern;
  std::vector<TcpFlow> flows(TCP_CONNECTIONS);
  {
    TunnelBed bed;
    for (int i = 0; i < TCP_CONNECTIONS; i++) {
      flows[i].fd = bed.ConnectApplication(robustness::ECHO_TCP_REMOTE, 80);
      ASSERT_GE(flows[i].fd, 0) << "connection " << i;
    }
    RunTcpFlows(flows, pattern);
    EXPECT_EQ(bed.echo().connections(), TCP_CONNECTIONS);
    EXPECT_EQ(bed.echo().tcp_bytes(), static_cast<int64_t>(TCP_CONNECTIONS * TCP_BYTES));
    size_t intact = 0;
    for (size_t i = 0; i < flows.size(); i++) {
      const TcpFlow& flow = flows[i];
      if (flow.ended && flow.received == TCP_BYTES && flow.mismatches == 0 &&
          flow.receivedHash == flow.sentHash) {
        intact++;
      } else if (i - intact < 5000) {
        ADD_FAILURE() << "connection " << i << ": sent " << flow.sent << ", received "
                      << flow.received << ", " << flow.mismatches << " bytes differ, "
                      << (flow.ended ? "ended" : "still open");
      }
      close(flow.fd);
    }
    EXPECT_EQ(intact, flows.size());
    std::printf("tcp: %d connections, %zu intact, %zu bytes each way\n", TCP_CONNECTIONS, intact,
                TCP_CONNECTIONS * TCP_BYTES);
  }
}

// At most this many datagrams wait for their answer, as a resolver or a game
// keeps a bounded number in flight.
constexpr size_t WINDOW = 200;

struct Datagram {
  pfapi::EndpointId endpoint;
  pfapi::SocketAddress remote;
  std::string data;
};

// The kernel's count of UDP datagrams dropped for want of receive-buffer room,
// machine-wide: the one drop no program can log.
long UdpReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "RcvbufErrors") return std::stol(number);
    }
  }
  return 0;
}

// Sends `count` datagrams made by `make` within the window and collects the
// ones injected back to the application.
std::multiset<std::string> Exchange(driver::SimClient& sim, int count,
                                    const std::function<Datagram(int)>& make) {
  std::multiset<std::string> delivered;
  auto collect = [&] {
    driver::SimNotification notification;
    if (!sim.NextNotification(&notification, 10000)) return false;
    if (notification.type == driver::SIM_UDP_DELIVERED &&
        notification.direction == driver::SIM_INBOUND && notification.injected) {
      delivered.insert(notification.data);
    }
    return true;
  };
  for (int n = 0; n < count; n++) {
    while (static_cast<size_t>(n) - delivered.size() >= WINDOW && collect()) {
    }
    Datagram datagram = make(n);
    EXPECT_EQ(sim.UdpData(datagram.endpoint, driver::SIM_OUTBOUND, datagram.remote,
                          datagram.data).result,
              0);
  }
  while (delivered.size() < static_cast<size_t>(count) && collect()) {
  }
  return delivered;
}

TEST_F(LoadTest, UdpFlowsAccountForEveryDatagram) {
  TunnelBed bed;
  driver::SimClient& sim = *bed.driver().sim;
  std::vector<pfapi::EndpointId> flows;
  for (int i = 0; i < UDP_FLOWS; i++) {
    auto opened = sim.UdpOpen(0, robustness::APP_PATH,
                              driver::SimAddress("127.0.0.1", static_cast<uint16_t>(41000 + i)));
    ASSERT_EQ(opened.result, 0);
    flows.push_back(opened.endpointId);
  }
  std::multiset<std::string> sent;
  const auto remote = driver::SimAddress(robustness::ECHO_UDP_REMOTE, 5000);
  long kernelDropsBefore = UdpReceiveBufferErrors();
  std::multiset<std::string> delivered = Exchange(sim, UDP_DATAGRAMS, [&](int n) {
    std::string data = "flow " + std::to_string(n % UDP_FLOWS) + " datagram " +
                       std::to_string(n) + std::string(static_cast<size_t>(n % 300), '.');
    sent.insert(data);
    return Datagram{flows[n % UDP_FLOWS], remote, data};
  });
  size_t dropped = bed.log().Lines(util::LogLevel::WARNING, "Dropped").size();
  long kernelDrops = UdpReceiveBufferErrors() - kernelDropsBefore;
  std::printf("udp: %d flows, %zu datagrams sent, %zu delivered back, %zu dropped with a logged "
              "reason, %ld receive-buffer drops machine-wide\n",
              UDP_FLOWS, sent.size(), delivered.size(), dropped, kernelDrops);
  EXPECT_GE(delivered.size() + dropped + static_cast<size_t>(kernelDrops), sent.size());
  EXPECT_TRUE(std::includes(sent.begin(), sent.end(), delivered.begin(), delivered.end()));
  EXPECT_EQ(bed.echo().datagrams(), static_cast<int64_t>(delivered.size()));
}

std::string LogTail(const robustness::LoggedProgram& program) {
  std::string output = program.Output();
  return output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
}

std::string LoadName(int i) { return "h" + std::to_string(i) + ".load.test"; }
std::string LoadAddress(int i) { return "198.18.0." + std::to_string(1 + i); }

TEST_F(LoadTest, DnsQueriesAreAllAnsweredAndTheirAddressesLearned) {
  BedOptions options;
  options.dnsDomains = {"load.test"};
  for (int i = 0; i < DNS_NAMES; i++) {
    options.serverOptions.push_back("--dns-host");
    options.serverOptions.push_back(LoadName(i) + "=" + LoadAddress(i));
  }
  TunnelBed bed(options);
  driver::SimClient& sim = *bed.driver().sim;
  auto opened = sim.UdpOpen(0, "C:\\Apps\\resolver.exe", driver::SimAddress("127.0.0.1", 40053));
  ASSERT_EQ(opened.result, 0);
  const auto resolver = driver::SimAddress("198.51.100.53", 53);
  std::set<uint16_t> asked;
  long kernelDropsBefore = UdpReceiveBufferErrors();
  std::multiset<std::string> answers = Exchange(sim, DNS_QUERIES, [&](int n) {
    uint16_t id = static_cast<uint16_t>(n);
    asked.insert(id);
    return Datagram{opened.endpointId, resolver, e2e::DnsQuery(id, LoadName(n % DNS_NAMES), 1)};
  });
  long kernelDrops = UdpReceiveBufferErrors() - kernelDropsBefore;
  std::set<uint16_t> answered;
  for (const std::string& answer : answers) {
    if (answer.size() >= 12) {
      answered.insert(static_cast<uint16_t>((static_cast<uint8_t>(answer[0]) << 8) |
                                            static_cast<uint8_t>(answer[1])));
    }
  }
  std::printf("dns: %d queries for %d names, %zu redirected, %zu answered, %ld receive-buffer "
              "drops machine-wide\n", DNS_QUERIES, DNS_NAMES,
              bed.log().Lines(util::LogLevel::USER, "DNS Redirect: ").size(), answered.size(),
              kernelDrops);
  EXPECT_GE(answered.size() + static_cast<size_t>(kernelDrops), asked.size())
      << "server log ends:\n" << LogTail(*bed.server());

  // Another process's connection to any learned address now goes through the tunnel.
  size_t redirected = 0;
  for (int i = 0; i < DNS_NAMES; i++) {
    driver::SimConnectRequest request;
    request.path = "C:\\Apps\\other.exe";
    request.local = driver::SimAddress("127.0.0.1", static_cast<uint16_t>(42000 + i));
    request.remote = driver::SimAddress(LoadAddress(i), 443);
    driver::SimConnectReply reply = sim.TcpConnect(request);
    sockaddr_in listener;
    std::memcpy(&listener, &reply.info.remote, sizeof(listener));
    if (reply.outcome == driver::SIM_ANSWERED && listener.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      redirected++;
    }
  }
  EXPECT_EQ(redirected, static_cast<size_t>(DNS_NAMES));
}

}  // namespace
