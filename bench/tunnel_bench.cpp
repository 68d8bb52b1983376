// Whole-system figures of the tunnel over loopback: goodput, connection
// set-up, UDP channel round trips and memory per idle connection. The tunnel
// client runs in this process (as in the system, where the proxy owns it);
// tarnvale-server and the socat relays run as child processes, all of which
// are ended and reaped before the program returns. Each mode prints
// "name value" lines for scripts/bench.
//
//   tunnel_bench SERVER CREDENTIALS goodput|setup|udp|memory
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/client/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Child processes alive now, ended and reaped on every way out.
std::vector<pid_t> g_children;

void EndChild(pid_t pid) {
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tunnel_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  while (!g_children.empty()) EndChild(g_children.back());
  std::_Exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<size_t>(static_cast<double>(values.size()) * fraction)];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  return ntohs(address.sin_port);
}

int Listen(uint16_t port = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1024) != 0) {
    Fail("listen");
  }
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A free port for a child to listen on: bound and released, so a rare clash
// is possible but shows as a failed run, never as a wrong figure.
uint16_t FreePort() {
  int fd = Listen();
  uint16_t port = PortOf(fd);
  close(fd);
  return port;
}

// Whether something listens on the loopback port, read from the kernel's
// table so that no probe connection disturbs a one-shot relay.
bool Listening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), ":%04X 00000000:0000 0A", port);
  while (std::getline(table, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

void WaitListening(uint16_t port) {
  for (int i = 0; i < 500 && !Listening(port); ++i) usleep(10000);
  if (!Listening(port)) Fail("child did not listen on " + std::to_string(port));
}

// A child process whose standard output may be read and whose standard error is discarded.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit Child(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe");
    pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    g_children.push_back(pid);
    close(pipe_fds[1]);
    out = fdopen(pipe_fds[0], "r");
  }

  ~Child() {
    EndChild(pid);
    fclose(out);
  }
};

// tarnvale-server on an ephemeral loopback port, for TCP and UDP alike.
struct Server {
  Child child;
  uint16_t port = 0;

  Server(const std::string& binary, const std::string& credentials)
      : child({binary, "--credentials", credentials, "--listen", "127.0.0.1:0"}) {
    char line[256];
    unsigned port_read = 0;
    while (std::fgets(line, sizeof(line), child.out)) {
      if (std::sscanf(line, "listening 127.0.0.1:%u", &port_read) == 1) break;
    }
    if (port_read == 0) Fail("tarnvale-server did not start");
    port = static_cast<uint16_t>(port_read);
  }
};

// The tunnel client in this process. Every accepted connection goes to the
// server with the current target (the role the proxy's request table plays).
struct Tunnel {
  kuvo_client_t client;
  static sockaddr_in server;
  static sockaddr_in target;
  static std::mutex udp_lock;
  static std::condition_variable udp_answered;
  static uint64_t udp_answers;

  static void Settings(kuvo_client_conn_t* conn, kuvo_client_conn_settings_t* settings) {
    std::memcpy(&settings->server, &server, sizeof(server));
    std::memcpy(&settings->target, &target, sizeof(target));
    kuvo_client_conn_set_settings(conn, settings);
  }

  static void UdpResponse(uint64_t, const struct sockaddr*, const uint8_t*, const uint8_t*, uint64_t) {
    std::lock_guard<std::mutex> guard(udp_lock);
    ++udp_answers;
    udp_answered.notify_one();
  }

  static void DnsRecord(const char*, const char*, uint16_t, uint16_t, uint32_t, const struct sockaddr*) {}

  explicit Tunnel(uint16_t server_port) {
    server = Loopback(server_port);
    kuvo_client_callbacks_t callbacks{};
    callbacks.settings = Settings;
    callbacks.udp_response = UdpResponse;
    callbacks.dns_record = DnsRecord;
    kuvo_client_init(&client, &callbacks);
    if (kuvo_client_run(&client) != 0) Fail("kuvo_client_run");
  }

  ~Tunnel() {
    kuvo_client_stop(&client);
    kuvo_client_close(&client);
  }

  uint16_t port() const {
    sockaddr_in name{};
    int length = sizeof(name);
    kuvo_client_getsockname4(&client, reinterpret_cast<sockaddr*>(&name), &length);
    return ntohs(name.sin_port);
  }
};
sockaddr_in Tunnel::server;
sockaddr_in Tunnel::target;
std::mutex Tunnel::udp_lock;
std::condition_variable Tunnel::udp_answered;
uint64_t Tunnel::udp_answers = 0;

// ---- goodput ----

// CPU seconds (user and system) that a process, or this whole process, has used.
double ProcessCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces; utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One transfer: its goodput, and the CPU this process used meanwhile (the
// sender and the sink, plus the tunnel client when it carries the bytes).
struct Transfer {
  double gbps;
  double self_cpu;
};

constexpr size_t kGoodputBytes = size_t{256} << 20;
constexpr size_t kChunk = 65536;

// Sends kGoodputBytes into `port` and times them until the sink has read them all.
Transfer Goodput(int sink_fd, uint16_t port) {
  const double cpu_before = SelfCpu();
  std::atomic<bool> ready{false};
  Clock::time_point end;
  std::thread sink([&] {
    int fd = accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
    ready = true;
    std::vector<char> buffer(kChunk * 4);
    size_t total = 0;
    while (total < kGoodputBytes) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    end = Clock::now();
    close(fd);
    if (total < kGoodputBytes) std::fprintf(stderr, "tunnel_bench: sink got %zu bytes\n", total);
  });
  int fd = Connect(port);
  std::vector<char> chunk(kChunk, 'x');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kGoodputBytes;) {
    ssize_t n = write(fd, chunk.data(), std::min(kChunk, kGoodputBytes - sent));
    if (n <= 0) Fail("write");
    sent += static_cast<size_t>(n);
  }
  sink.join();
  close(fd);
  return {static_cast<double>(kGoodputBytes) * 8 / Seconds(end - start) / 1e9, SelfCpu() - cpu_before};
}

// The goodput through two socat relays; *relay_cpu gets the CPU both used.
Transfer SocatChain(int sink_fd, const char* buffer, double* relay_cpu) {
  const uint16_t sink_port = PortOf(sink_fd);
  const uint16_t second = FreePort();
  const uint16_t first = FreePort();
  auto relay = [&](uint16_t from, uint16_t to) {
    std::vector<std::string> argv = {"socat"};
    if (buffer) {
      argv.push_back("-b");
      argv.push_back(buffer);
    }
    argv.push_back("TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,reuseaddr");
    argv.push_back("TCP:127.0.0.1:" + std::to_string(to));
    return argv;
  };
  Child server_side(relay(second, sink_port));
  Child client_side(relay(first, second));
  WaitListening(second);
  WaitListening(first);
  const Transfer transfer = Goodput(sink_fd, first);
  // Read before the relays are reaped; one that has exited is a zombie that still shows its times.
  *relay_cpu = ProcessCpu(server_side.pid) + ProcessCpu(client_side.pid);
  return transfer;
}

// Besides goodput, the CPU the two relays spend per GiB moved: the tunnel
// client's share is this process's CPU beyond what the direct transfer (sender
// and sink alone) used. Unlike goodput, it hardly depends on how busy the machine is.
void RunGoodput(const std::string& server_binary, const std::string& credentials) {
  Server server(server_binary, credentials);
  Tunnel tunnel(server.port);
  int sink_fd = Listen();
  Tunnel::target = Loopback(PortOf(sink_fd));
  std::vector<double> direct, tunnelled, socat_default, socat_64k;
  std::vector<double> tunnel_cpu, socat_default_cpu, socat_64k_cpu;
  const double gib = static_cast<double>(kGoodputBytes) / (1 << 30);
  for (int round = 0; round < 5; ++round) {
    const Transfer plain = Goodput(sink_fd, PortOf(sink_fd));
    direct.push_back(plain.gbps);
    const double server_before = ProcessCpu(server.child.pid);
    const Transfer through = Goodput(sink_fd, tunnel.port());
    tunnelled.push_back(through.gbps);
    tunnel_cpu.push_back((through.self_cpu - plain.self_cpu + ProcessCpu(server.child.pid) - server_before) / gib);
    double relays = 0;
    Transfer chain = SocatChain(sink_fd, nullptr, &relays);
    socat_default.push_back(chain.gbps);
    socat_default_cpu.push_back((chain.self_cpu - plain.self_cpu + relays) / gib);
    chain = SocatChain(sink_fd, "65536", &relays);
    socat_64k.push_back(chain.gbps);
    socat_64k_cpu.push_back((chain.self_cpu - plain.self_cpu + relays) / gib);
  }
  close(sink_fd);
  std::printf("goodput_direct_gbps %.3f\n", Median(direct));
  std::printf("goodput_tunnel_gbps %.3f\n", Median(tunnelled));
  std::printf("goodput_socat_default_gbps %.3f\n", Median(socat_default));
  std::printf("goodput_socat_64k_gbps %.3f\n", Median(socat_64k));
  std::printf("relay_cpu_tunnel_s_per_gib %.3f\n", Median(tunnel_cpu));
  std::printf("relay_cpu_socat_default_s_per_gib %.3f\n", Median(socat_default_cpu));
  std::printf("relay_cpu_socat_64k_s_per_gib %.3f\n", Median(socat_64k_cpu));
}

// ---- connection set-up ----

// Answers one byte on every connection; closes it afterwards, or keeps it
// open while `hold` is set (idle connections for the memory figure).
struct Responder {
  int listen_fd = Listen();
  bool hold;
  std::vector<int> held;
  std::thread thread;
  std::atomic<bool> stopping{false};

  explicit Responder(bool hold_connections) : hold(hold_connections) {
    thread = std::thread([this] {
      while (true) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping) {
          if (fd >= 0) close(fd);
          return;
        }
        char byte;
        if (read(fd, &byte, 1) == 1) (void)!write(fd, &byte, 1);
        if (hold) {
          held.push_back(fd);
        } else {
          close(fd);
        }
      }
    });
  }

  ~Responder() {
    stopping = true;
    close(Connect(PortOf(listen_fd)));
    thread.join();
    close(listen_fd);
    for (int fd : held) close(fd);
  }
};

// Connects, sends one byte and waits for the answer; returns the seconds to
// that first byte, and leaves the connection open in `kept` when given.
double FirstByte(uint16_t port, std::vector<int>* kept = nullptr) {
  const auto start = Clock::now();
  int fd = Connect(port);
  char byte = 'q';
  if (write(fd, &byte, 1) != 1 || read(fd, &byte, 1) != 1) Fail("first byte");
  const double seconds = Seconds(Clock::now() - start);
  if (kept) {
    kept->push_back(fd);
  } else {
    close(fd);
  }
  return seconds;
}

// Median round trip of one byte over an established loopback connection.
double LoopbackRoundTrip() {
  int listen_fd = Listen();
  std::thread echo([listen_fd] {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    char byte;
    while (read(fd, &byte, 1) == 1) (void)!write(fd, &byte, 1);
    close(fd);
  });
  int fd = Connect(PortOf(listen_fd));
  std::vector<double> trips;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    char byte = 'r';
    if (write(fd, &byte, 1) != 1 || read(fd, &byte, 1) != 1) Fail("round trip");
    trips.push_back(Seconds(Clock::now() - start));
  }
  close(fd);
  echo.join();
  close(listen_fd);
  return Median(trips);
}

void RunSetup(const std::string& server_binary, const std::string& credentials) {
  Server server(server_binary, credentials);
  Tunnel tunnel(server.port);
  Responder responder(false);
  Tunnel::target = Loopback(PortOf(responder.listen_fd));
  constexpr int kBlocks = 40;
  constexpr int kPerBlock = 10;
  std::vector<double> direct, tunnelled, direct_rates, tunnel_rates;
  // Short alternating blocks, so that a burst of load on the machine hits both
  // alike; the rate is the median of the blocks' rates.
  for (int block = 0; block < kBlocks; ++block) {
    auto start = Clock::now();
    for (int i = 0; i < kPerBlock; ++i) direct.push_back(FirstByte(PortOf(responder.listen_fd)));
    direct_rates.push_back(kPerBlock / Seconds(Clock::now() - start));
    start = Clock::now();
    for (int i = 0; i < kPerBlock; ++i) tunnelled.push_back(FirstByte(tunnel.port()));
    tunnel_rates.push_back(kPerBlock / Seconds(Clock::now() - start));
  }
  std::printf("setup_direct_per_second %.1f\n", Median(direct_rates));
  std::printf("setup_tunnel_per_second %.1f\n", Median(tunnel_rates));
  std::printf("setup_direct_median_us %.1f\n", Median(direct) * 1e6);
  std::printf("setup_tunnel_median_us %.1f\n", Median(tunnelled) * 1e6);
  std::printf("setup_direct_p90_us %.1f\n", Percentile(direct, 0.9) * 1e6);
  std::printf("setup_tunnel_p90_us %.1f\n", Percentile(tunnelled, 0.9) * 1e6);
  std::printf("loopback_round_trip_us %.1f\n", LoopbackRoundTrip() * 1e6);
}

// ---- UDP round trips ----

constexpr int kUdpTrips = 4000;
constexpr auto kUdpWait = std::chrono::milliseconds(200);

struct UdpEcho {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::thread thread;
  uint16_t port = 0;

  UdpEcho() {
    sockaddr_in address = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("bind");
    port = PortOf(fd);
    thread = std::thread([this] {
      char buffer[2048];
      while (true) {
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0 || (n == 4 && std::memcmp(buffer, "stop", 4) == 0)) return;
        sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }

  ~UdpEcho() {
    int stopper = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    sendto(stopper, "stop", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(stopper);
    thread.join();
    close(fd);
  }
};

void RunUdp(const std::string& server_binary, const std::string& credentials) {
  Server server(server_binary, credentials);
  Tunnel tunnel(server.port);
  UdpEcho echo;
  const sockaddr_in server_address = Loopback(server.port);
  const sockaddr_in echo_address = Loopback(echo.port);
  char payload[512];
  std::memset(payload, 'u', sizeof(payload));

  // One round trip each way; false when no answer came within kUdpWait.
  auto tunnel_trip = [&] {
    std::unique_lock<std::mutex> lock(Tunnel::udp_lock);
    const uint64_t before = Tunnel::udp_answers;
    lock.unlock();
    if (kuvo_client_send_udp(&tunnel.client, 1, reinterpret_cast<const sockaddr*>(&server_address),
                             reinterpret_cast<const sockaddr*>(&echo_address), payload, sizeof(payload), nullptr,
                             0) != 0) {
      Fail("kuvo_client_send_udp");
    }
    lock.lock();
    return Tunnel::udp_answered.wait_for(lock, kUdpWait, [before] { return Tunnel::udp_answers > before; });
  };
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kUdpWait).count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  auto direct_trip = [&] {
    char answer[2048];
    sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&echo_address), sizeof(echo_address));
    return recv(fd, answer, sizeof(answer), 0) > 0;
  };
  // Short alternating blocks, as for connection set-up; rates are the blocks' median.
  constexpr int kBlocks = 40;
  uint64_t tunnel_lost = 0, direct_lost = 0;
  std::vector<double> tunnel_rates, direct_rates;
  for (int block = 0; block < kBlocks; ++block) {
    auto start = Clock::now();
    for (int i = 0; i < kUdpTrips / kBlocks; ++i) tunnel_lost += tunnel_trip() ? 0 : 1;
    tunnel_rates.push_back(kUdpTrips / kBlocks / Seconds(Clock::now() - start));
    start = Clock::now();
    for (int i = 0; i < kUdpTrips / kBlocks; ++i) direct_lost += direct_trip() ? 0 : 1;
    direct_rates.push_back(kUdpTrips / kBlocks / Seconds(Clock::now() - start));
  }
  close(fd);
  const double tunnel_rate = Median(tunnel_rates);
  const double direct_rate = Median(direct_rates);
  std::printf("udp_direct_per_second %.1f\n", direct_rate);
  std::printf("udp_tunnel_per_second %.1f\n", tunnel_rate);
  std::printf("udp_direct_lost %llu\n", static_cast<unsigned long long>(direct_lost));
  std::printf("udp_tunnel_lost %llu\n", static_cast<unsigned long long>(tunnel_lost));
}

// ---- memory per idle connection ----

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void RunMemory(const std::string& server_binary, const std::string& credentials) {
  constexpr int kIdle = 1000;
  Server server(server_binary, credentials);
  Tunnel tunnel(server.port);
  Responder responder(true);
  Tunnel::target = Loopback(PortOf(responder.listen_fd));
  // One connection first, so that what every connection shares (the loop's
  // first allocations, the responder's vector) is in the baseline.
  std::vector<int> kept;
  FirstByte(tunnel.port(), &kept);
  const long before = ResidentKiB();
  for (int i = 1; i < kIdle; ++i) FirstByte(tunnel.port(), &kept);
  const long after = ResidentKiB();
  std::printf("memory_none_kib %ld\n", before);
  std::printf("memory_idle_kib %ld\n", after);
  std::printf("memory_per_connection_kib %.2f\n", static_cast<double>(after - before) / (kIdle - 1));
  for (int fd : kept) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tunnel_bench SERVER CREDENTIALS goodput|setup|udp|memory\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Four descriptors per idle connection live in this process.
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string mode = argv[3];
  if (mode == "goodput") {
    RunGoodput(argv[1], argv[2]);
  } else if (mode == "setup") {
    RunSetup(argv[1], argv[2]);
  } else if (mode == "udp") {
    RunUdp(argv[1], argv[2]);
  } else if (mode == "memory") {
    RunMemory(argv[1], argv[2]);
  } else {
    std::fprintf(stderr, "tunnel_bench: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
