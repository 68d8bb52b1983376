// The proxy against the real driver process (through its simulation port), the
// real tunnel client and the reference tunnel server, all on loopback. Remote
// hosts are documentation addresses that the server routes to local echoes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "driver/rule_list.h"
#include "filter/store.h"
#include "pfapi/pfapi.h"
#include "proxy/packet.h"
#include "proxy/process.h"
#include "proxy/proxy.h"
#include "tests/e2e/log_recorder.h"
#include "tests/e2e/loopback_echo.h"
#include "tests/e2e/test_bed.h"
#include "util/address.h"

namespace {

using driver::SimAddress;
using util::LogLevel;

// Cap in milliseconds for each wait in NextOf; NextOf keeps waiting while NextNotification returns
// true, so a type that never comes ends it after the first wait that finds nothing.
constexpr int NOTIFICATION_CAP_MS = 10000;

// The error code and text go to locals that are dropped; SetUp checks only the pointer that comes
// back.
std::shared_ptr<util::Address> MakeAddress(const std::string& ip, uint16_t port) {
  util::Address::AddressError error;
  std::string text;
  return util::Address::Create(AF_INET, ip, port, error, text);
}

// Adds each name and each port to a filter of the given action; ports are stored in network byte
// order, so callers pass host-order numbers such as 25.
std::shared_ptr<filter::Process> ProcessFilter(filter::Action action,
                                               std::vector<std::string> names,
                                               std::vector<uint16_t> ports) {
  auto process = std::make_shared<filter::Process>(action);
  for (auto& name : names) {
    process->AddName(name);
  }
  for (uint16_t port : ports) {
    process->AddPort(htons(port));
  }
  return process;
}

// A TCP socket bound to loopback whose port plays the application's local port.
struct LocalSocket {
  // Binds to port 0 on the family's loopback address so the kernel picks a free port, then reads
  // it back with getsockname. The port is read through sockaddr_in even for IPv6, because sin_port
  // and sin6_port share the same offset.
  explicit LocalSocket(int family = AF_INET) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~LocalSocket() { close(fd); }
  int fd;
  uint16_t port;
};

// Reads until `length` bytes or the end of the stream; empty result on time-out.
std::string ReadExactly(int fd, size_t length) {
  std::string data;
  char buffer[16384];
  while (data.size() < length) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is capped at 10 seconds; silence, end of stream or an error ends the loop with
    // what arrived so far, so a short result is the failure signal.
    if (poll(&p, 1, 10000) <= 0) {
      break;
    }
    // Asks only for the bytes still missing, so anything past `length` stays in the socket.
    ssize_t n = read(fd, buffer, std::min(sizeof(buffer), length - data.size()));
    if (n <= 0) {
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// True when the peer ends the connection (end of stream or reset) within the cap.
bool ClosedByPeer(int fd) {
  // A poll time-out counts as not closed; otherwise a one-byte read returns 1 for data, 0 for end
  // of stream and -1 for a reset.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) {
    return false;
  }
  char byte;
  return read(fd, &byte, 1) <= 0;
}

// Compares the whole struct byte for byte, so padding and unused trailing bytes must match too.
bool SameAddress(const pfapi::SocketAddress& a, const pfapi::SocketAddress& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Each test gets its own driver process, a tunnel server with fixed routes, and a proxy set up
// against both. Members are built in declaration order, so log_ records from the start and echo_
// has its ports before SetUp passes them to the server routes.
class ProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver name carries this process's id, so concurrent test runs get different drivers.
    driver_ = std::make_unique<e2e::DriverProcess>(e2e::UniqueDriverName("h8proxy"));
    const std::string tcp_echo = "127.0.0.1:" + std::to_string(echo_.tcp_port());
    const std::string udp_echo = "127.0.0.1:" + std::to_string(echo_.udp_port());
    server_ = std::make_unique<e2e::ServerProcess>(
        "127.0.0.1:0", std::vector<std::string>{"--route", "192.0.2.10:80=" + tcp_echo, "--route",
                                                "192.0.2.20:5000=" + udp_echo, "--route",
                                                "[2001:db8::10]:80=" + tcp_echo, "--dns-host",
                                                "www.example.test=192.0.2.30"});
    const std::string& endpoint = server_->endpoint;
    size_t colon = endpoint.rfind(':');
    tunnel_server_ = MakeAddress(endpoint.substr(0, colon),
                                 static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    ASSERT_TRUE(tunnel_server_) << endpoint;

    // The store is the shared Instance, so it is emptied before it is filled here and again in
    // TearDown, keeping filters from leaking between tests.
    store_->Clear();
    auto domains = std::make_shared<filter::Dns>(filter::Action::REDIRECT);
    domains->AddDomain("example.test");
    store_->AddDns(filter::MakeContainer(domains, tunnel_server_));
    // Later tests depend on these exact filters: Browser.exe and udpapp.exe redirected,
    // blocked.exe blocked, port 25 ignored, port 5001 redirected and port 9 blocked.
    for (auto process : {
             ProcessFilter(filter::Action::REDIRECT, {"Browser.exe"}, {}),
             ProcessFilter(filter::Action::BLOCK, {"blocked.exe"}, {}),
             ProcessFilter(filter::Action::IGNORE, {}, {25}),
             ProcessFilter(filter::Action::REDIRECT, {"udpapp.exe"}, {}),
             ProcessFilter(filter::Action::REDIRECT, {}, {5001}),
             ProcessFilter(filter::Action::BLOCK, {}, {9}),
         }) {
      store_->AddProcess(filter::MakeContainer(process, tunnel_server_));
    }

    int32_t code = -1;
    std::string error;
    // Create reports failure through code, which is 0 on success, and through error; Setup runs
    // only after Create has succeeded.
    proxy_ = proxy::Proxy::Create(store_, driver_->name, code, error);
    ASSERT_EQ(code, 0) << error;
    ASSERT_EQ(proxy_->Setup(error), 0) << error;
  }

  // The proxy is stopped and released before the store is cleared. On failure the driver is ended
  // and waited for, so that its complete output can be printed next to the server's.
  void TearDown() override {
    if (proxy_) {
      proxy_->Stop();
      proxy_.reset();
    }
    store_->Clear();
    if (HasFailure()) {
      driver_->process->Terminate();
      driver_->process->Wait();
      std::fprintf(stderr, "driver output:\n%s\nserver output:\n%s\n",
                   driver_->process->Output().c_str(), server_->process->Output().c_str());
    }
  }

  driver::SimClient& sim() { return *driver_->sim; }

  // The next notification of `type`, skipping others.
  bool NextOf(uint32_t type, driver::SimNotification* notification) {
    // Notifications of other types are consumed and lost; the loop returns false once a wait ends
    // without a notification.
    while (sim().NextNotification(notification, NOTIFICATION_CAP_MS)) {
      if (notification->type == type) {
        return true;
      }
    }
    return false;
  }

  driver::SimConnectReply Connect(const std::string& path, uint16_t local_port,
                                  const std::string& remote_ip, uint16_t remote_port) {
    driver::SimConnectRequest request;
    request.path = path;
    request.local = SimAddress("127.0.0.1", local_port);
    request.remote = SimAddress(remote_ip, remote_port);
    return sim().TcpConnect(request);
  }

  e2e::LogRecorder log_;
  e2e::LoopbackEcho echo_;
  std::unique_ptr<e2e::DriverProcess> driver_;
  std::unique_ptr<e2e::ServerProcess> server_;
  std::shared_ptr<util::Address> tunnel_server_;
  std::shared_ptr<filter::Store> store_ = filter::Store::Instance();
  std::unique_ptr<proxy::Proxy> proxy_;
};

// The answered info must name a loopback listener and carry this process's id, which shows the
// proxy took over the connection. The test then connects for real and sends 300000 random bytes
// through the tunnel to the TCP echo.
TEST_F(ProxyEndToEnd, RedirectedConnectionCarriesItsBytesExactlyBothWays) {
  LocalSocket application;
  auto reply = Connect("C:\\Program Files\\Browser\\browser.exe", application.port, "192.0.2.10", 80);
  ASSERT_EQ(reply.outcome, driver::SIM_ANSWERED);
  EXPECT_EQ(uint32_t{reply.info.processId}, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(reply.info.flags & pfapi::FILTER_FLAG_CLOSE, 0u);
  ASSERT_EQ(uint16_t{reply.info.remote.family}, AF_INET);
  sockaddr_in listener;
  std::memcpy(&listener, &reply.info.remote, sizeof(listener));
  EXPECT_EQ(listener.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(log_.WaitFor(LogLevel::USER, "TCP Redirect: 192.0.2.10"));

  driver::SimNotification option;
  // The proxy must also set a TCP option on the same endpoint it answered.
  ASSERT_TRUE(NextOf(driver::SIM_TCP_OPTION, &option));
  EXPECT_EQ(option.endpointId, reply.endpointId);
  EXPECT_EQ(option.option, 1u);
  EXPECT_EQ(option.data, std::string("\x01\x00\x00\x00", 4));

  // The application's connection, now aimed at the tunnel client's listener.
  ASSERT_EQ(connect(application.fd, reinterpret_cast<sockaddr*>(&listener), sizeof(listener)), 0);
  // The fixed seed 7 gives the same payload on every run. Writing happens on its own thread while
  // this thread reads, so neither side stalls once the socket buffers fill.
  std::string payload(300000, '\0');
  std::mt19937 random(7);
  for (char& byte : payload) {
    byte = static_cast<char>(random());
  }
  std::thread writer([&] {
    for (size_t sent = 0; sent < payload.size();) {
      ssize_t n = write(application.fd, payload.data() + sent, payload.size() - sent);
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
    }
  });
  // ReadExactly stops after 10 s of silence, so lost bytes show up as a short result rather than a
  // hang.
  std::string echoed = ReadExactly(application.fd, payload.size());
  writer.join();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
  // Exactly one echo connection means the whole stream went over a single onward connection.
  EXPECT_EQ(echo_.connections(), 1);
}

// The listener handed back must be IPv6 loopback, matching the application's address family.
TEST_F(ProxyEndToEnd, RedirectedIpv6ConnectionGoesToTheIpv6Listener) {
  LocalSocket application(AF_INET6);
  driver::SimConnectRequest request;
  request.path = "C:\\Program Files\\Browser\\browser.exe";
  request.local = SimAddress("::1", application.port);
  request.remote = SimAddress("2001:db8::10", 80);
  auto reply = sim().TcpConnect(request);
  ASSERT_EQ(reply.outcome, driver::SIM_ANSWERED);
  ASSERT_EQ(uint16_t{reply.info.remote.family}, AF_INET6);
  sockaddr_in6 listener;
  std::memcpy(&listener, &reply.info.remote, sizeof(listener));
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&listener.sin6_addr));
  EXPECT_TRUE(log_.WaitFor(LogLevel::USER, "TCP Redirect: 2001:db8::10"));

  ASSERT_EQ(connect(application.fd, reinterpret_cast<sockaddr*>(&listener), sizeof(listener)), 0);
  const std::string request_text = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(application.fd, request_text.data(), request_text.size()),
            static_cast<ssize_t>(request_text.size()));
  EXPECT_EQ(ReadExactly(application.fd, request_text.size()), request_text);
}

// A connection that reaches the listener without a redirect behind it has no
// destination: the tunnel client closes it.
TEST_F(ProxyEndToEnd, AConnectionWithoutARedirectRecordIsClosed) {
  LocalSocket redirected;
  auto reply = Connect("C:\\Program Files\\Browser\\browser.exe", redirected.port, "192.0.2.10", 80);
  ASSERT_EQ(reply.outcome, driver::SIM_ANSWERED);
  sockaddr_in listener;
  std::memcpy(&listener, &reply.info.remote, sizeof(listener));

  // This socket's port was never reported to the driver, so the listener sees a connection with no
  // redirect recorded for it.
  LocalSocket stranger;
  ASSERT_EQ(connect(stranger.fd, reinterpret_cast<sockaddr*>(&listener), sizeof(listener)), 0);
  EXPECT_TRUE(ClosedByPeer(stranger.fd));
  // Nothing reached the echo, because the redirected socket itself never connects.
  EXPECT_EQ(echo_.connections(), 0);
}

TEST_F(ProxyEndToEnd, IgnoredBlockedAndUnmatchedConnectionsAreDecidedInPlace) {
  struct Case {
    const char* path;
    const char* remote;
    uint16_t port;
    const char* line;
    bool blocked;
  } cases[] = {
      {"C:\\Mail\\mailer.exe", "192.0.2.25", 25, "TCP Ignore: 192.0.2.25", false},
      {"C:\\Apps\\blocked.exe", "192.0.2.40", 443, "TCP Block: 192.0.2.40", true},
      {"C:\\Apps\\plain.exe", "192.0.2.50", 443, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Local port 45000 is only reported to the driver and is never bound. None of these
    // connections reaches the listener.
    auto reply = Connect(c.path, 45000, c.remote, c.port);
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.outcome, c.blocked ? driver::SIM_BLOCKED : driver::SIM_ANSWERED);
    EXPECT_EQ(reply.info.flags & pfapi::FILTER_FLAG_CLOSE, c.blocked ? 1u : 0u);
    // Replies that are not redirected keep the original remote address and do not carry this
    // process's id.
    EXPECT_TRUE(SameAddress(reply.info.remote, SimAddress(c.remote, c.port)));
    EXPECT_NE(uint32_t{reply.info.processId}, static_cast<uint32_t>(getpid()));
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.WaitFor(LogLevel::USER, c.line));
    }
  }
  // The unmatched connection must not be logged as ignored, and no case may be logged as a
  // redirect.
  EXPECT_TRUE(log_.Lines(LogLevel::USER, "TCP Ignore: 192.0.2.50").empty());
  EXPECT_TRUE(log_.Lines(LogLevel::USER, "TCP Redirect: ").empty());
}

TEST_F(ProxyEndToEnd, RedirectedDatagramsTravelBothWaysWithTheirOptions) {
  auto opened = sim().UdpOpen(0, "C:\\Apps\\udpapp.exe", SimAddress("127.0.0.1", 40001));
  ASSERT_EQ(opened.result, 0);
  // Each datagram goes out through the proxy and the tunnel to the UDP echo, then comes back as an
  // injected inbound delivery on the same endpoint, with its options header and options unchanged.
  for (const std::string datagram : {"first datagram", "second, a little longer datagram"}) {
    auto ack = sim().UdpData(opened.endpointId, driver::SIM_OUTBOUND,
                             SimAddress("192.0.2.20", 5000), datagram, 0x11, "opts");
    ASSERT_EQ(ack.result, 0);
    driver::SimNotification reply;
    ASSERT_TRUE(NextOf(driver::SIM_UDP_DELIVERED, &reply)) << datagram;
    EXPECT_EQ(reply.endpointId, opened.endpointId);
    EXPECT_EQ(reply.direction, driver::SIM_INBOUND);
    EXPECT_TRUE(reply.injected);
    EXPECT_TRUE(SameAddress(reply.remote, SimAddress("192.0.2.20", 5000)));
    EXPECT_EQ(reply.optionsHeader, 0x11u);
    EXPECT_EQ(reply.options, "opts");
    EXPECT_EQ(reply.data, datagram);
  }
  // One redirect log line for each datagram sent.
  EXPECT_EQ(log_.Lines(LogLevel::USER, "UDP Redirect: 192.0.2.20").size(), 2u);
}

// On one socket, in order: a blocked datagram is dropped, so the first that
// comes out is the ignored one, then the unmatched one, both unchanged.
TEST_F(ProxyEndToEnd, BlockedDatagramsAreDroppedAndOthersLeaveUnchanged) {
  // chat.exe matches no name filter, so only the port filters decide: 9 is blocked, 25 is ignored
  // and 7000 matches nothing.
  auto opened = sim().UdpOpen(0, "C:\\Apps\\chat.exe", SimAddress("127.0.0.1", 40004));
  ASSERT_EQ(opened.result, 0);
  struct Case {
    const char* remote;
    uint16_t port;
    const char* data;
  } cases[] = {{"192.0.2.60", 9, "blocked"}, {"192.0.2.61", 25, "ignored"},
               {"192.0.2.62", 7000, "unmatched"}};
  for (const Case& c : cases) {
    // All three datagrams are sent before any notification is read.
    sim().UdpData(opened.endpointId, driver::SIM_OUTBOUND, SimAddress(c.remote, c.port), c.data,
                  0x5, "o");
  }
  // Only the second and third cases are expected; the blocked datagram produces no delivery.
  for (const Case& c : {cases[1], cases[2]}) {
    driver::SimNotification sent;
    ASSERT_TRUE(NextOf(driver::SIM_UDP_DELIVERED, &sent)) << c.data;
    EXPECT_EQ(sent.direction, driver::SIM_OUTBOUND);
    EXPECT_TRUE(sent.injected);
    EXPECT_EQ(sent.data, c.data);
    EXPECT_TRUE(SameAddress(sent.remote, SimAddress(c.remote, c.port)));
    EXPECT_EQ(sent.optionsHeader, 0x5u);
    EXPECT_EQ(sent.options, "o");
  }
  EXPECT_TRUE(log_.Has(LogLevel::USER, "UDP Block: 192.0.2.60"));
  EXPECT_TRUE(log_.Has(LogLevel::USER, "UDP Ignore: 192.0.2.61"));
  EXPECT_TRUE(log_.Lines(LogLevel::USER, "UDP Ignore: 192.0.2.62").empty());
}

TEST_F(ProxyEndToEnd, RedirectedDnsAnswerIsInjectedAndItsAddressIsLearnedOnce) {
  auto opened = sim().UdpOpen(0, "C:\\Apps\\resolver.exe", SimAddress("127.0.0.1", 40002));
  ASSERT_EQ(opened.result, 0);
  for (uint16_t id : {0x1234, 0x1235}) {
    // The mixed-case name must still match the domain filter "example.test" for the answer to be
    // redirected.
    const std::string query = e2e::DnsQuery(id, "WWW.Example.test", 1);
    sim().UdpData(opened.endpointId, driver::SIM_OUTBOUND, SimAddress("198.51.100.53", 53), query);
    driver::SimNotification answer;
    ASSERT_TRUE(NextOf(driver::SIM_UDP_DELIVERED, &answer));
    EXPECT_EQ(answer.direction, driver::SIM_INBOUND);
    EXPECT_TRUE(SameAddress(answer.remote, SimAddress("198.51.100.53", 53)));
    // 12 bytes is the DNS header size. The first two bytes must repeat the query id, e.g. 0x1234
    // gives bytes 0x12 and 0x34.
    ASSERT_GE(answer.data.size(), 12u);
    EXPECT_EQ(answer.data[0], static_cast<char>(id >> 8));
    EXPECT_EQ(answer.data[1], static_cast<char>(id & 0xFF));
    EXPECT_NE(answer.data.find(std::string("\xC0\x00\x02\x1E", 4)), std::string::npos);
  }
  EXPECT_EQ(log_.Lines(LogLevel::USER, "DNS Redirect: 198.51.100.53").size(), 2u);
  // The second answer finds the address decided already.
  auto learned = log_.Lines(LogLevel::INFO, "Add DNS: ");
  // Two queries produce only one "Add DNS" line.
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0], "Add DNS: WWW.Example.test : WWW.Example.test : 2 : 192.0.2.30");

  // Any process's connection to the learned address now goes through the tunnel.
  auto reply = Connect("C:\\Apps\\other.exe", 45001, "192.0.2.30", 443);
  EXPECT_EQ(reply.outcome, driver::SIM_ANSWERED);
  EXPECT_EQ(uint32_t{reply.info.processId}, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(log_.WaitFor(LogLevel::USER, "TCP Redirect: 192.0.2.30"));
}

// Port-53 datagrams that are not one-question A/AAAA queries are not decided
// by name: they leave unchanged.
TEST_F(ProxyEndToEnd, OtherPort53DatagramsPassUnchanged) {
  auto opened = sim().UdpOpen(0, "C:\\Apps\\resolver.exe", SimAddress("127.0.0.1", 40003));
  ASSERT_EQ(opened.result, 0);
  std::string response = e2e::DnsQuery(0x2222, "www.example.test", 1);
  // DnsQuery writes the answer count at bytes 6–7, so setting byte 7 gives the message one answer.
  response[7] = 1;  // one answer: a response, not a query
  for (const std::string& datagram :
       {e2e::DnsQuery(0x1111, "www.example.test", 15), response, std::string("short")}) {
    sim().UdpData(opened.endpointId, driver::SIM_OUTBOUND, SimAddress("198.51.100.53", 53),
                  datagram);
    driver::SimNotification sent;
    ASSERT_TRUE(NextOf(driver::SIM_UDP_DELIVERED, &sent));
    EXPECT_EQ(sent.direction, driver::SIM_OUTBOUND);
    EXPECT_TRUE(sent.injected);
    EXPECT_EQ(sent.data, datagram);
  }
  EXPECT_TRUE(log_.Lines(LogLevel::USER, "DNS ").empty());
}

// The tunnel client takes at most 65536 payload bytes and 2048 bytes of
// options; beyond them the datagram is dropped, never handed over.
TEST_F(ProxyEndToEnd, DatagramsBeyondTheTunnelLimitsAreDropped) {
  auto remote = SimAddress("192.0.2.21", 5001);
  const auto* remote_bytes = reinterpret_cast<const unsigned char*>(&remote);
  // The buffer holds a UdpOptions header followed by 4096 bytes, so a claimed length of 4096 stays
  // inside it.
  std::vector<unsigned char> options(sizeof(pfapi::UdpOptions) + 4096, 0);
  auto* header = reinterpret_cast<pfapi::UdpOptions*>(options.data());
  // One byte more than MAX_TUNNEL_PAYLOAD.
  const std::string big(proxy::MAX_TUNNEL_PAYLOAD + 1, 'x');

  header->length = 0;
  // The packet handler is called directly rather than through the driver; the remote address is
  // the one the port-5001 filter redirects.
  proxy::PacketHandlers()->OnUdpOutbound(77, remote_bytes, big.data(),
                                         static_cast<int>(big.size()), header);
  header->length = 4096;
  proxy::PacketHandlers()->OnUdpOutbound(77, remote_bytes, "small", 5, header);
  // The largest value a 32-bit length can hold.
  header->length = 0xFFFFFFFF;
  proxy::PacketHandlers()->OnUdpOutbound(77, remote_bytes, "small", 5, header);

  auto drops = log_.Lines(LogLevel::WARNING, "Dropped datagram too large for the tunnel");
  // All three are dropped, and each one is still logged as a UDP redirect.
  EXPECT_EQ(drops.size(), 3u);
  EXPECT_EQ(log_.Lines(LogLevel::USER, "UDP Redirect: 192.0.2.21").size(), 3u);
}

TEST_F(ProxyEndToEnd, StopRemovesTheRulesAndDestructionReleasesTheDriver) {
  driver::SimStatus status;
  ASSERT_EQ(sim().Status(&status), 0);
  // After Setup the driver holds three rules and lists this process as its client.
  EXPECT_EQ(status.ruleCount, 3u);
  EXPECT_EQ(status.clientProcessId, static_cast<uint32_t>(getpid()));

  proxy_->Stop();
  ASSERT_EQ(sim().Status(&status), 0);
  // Stop removes the rules, but the driver keeps this process as its client.
  EXPECT_EQ(status.ruleCount, 0u);
  EXPECT_EQ(status.clientProcessId, static_cast<uint32_t>(getpid()));
  auto reply = Connect("C:\\Program Files\\Browser\\browser.exe", 45002, "192.0.2.10", 80);
  // With no rules installed, the driver passes the connection without asking the proxy.
  EXPECT_EQ(reply.outcome, driver::SIM_PASSED);

  proxy_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Destruction releases the driver, which this loop polls for up to 10 seconds; the status is
  // checked at least once.
  do {
    ASSERT_EQ(sim().Status(&status), 0);
  } while (status.clientProcessId != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.clientProcessId, 0u);
}

// Destroying the proxy while the driver still reports sockets: the handlers
// use the process table without a lock, so it may be emptied only once the
// driver's threads have ended.
TEST_F(ProxyEndToEnd, DestructionWhileSocketsComeAndGoIsSafe) {
  int error = 0;
  // A second simulation client, so the traffic thread does not share the fixture's client.
  auto poster = driver::SimClient::Connect(driver_->name, &error);
  ASSERT_TRUE(poster) << error;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::atomic<bool> finished{false};
  std::thread traffic([&] {
    // i wraps at 65536. Paths cycle over 50 names and local ports over 20000–20999.
    for (uint16_t i = 0; !stop.load(); ++i) {
      auto ack = poster->UdpOpen(0, "C:\\Apps\\app" + std::to_string(i % 50) + ".exe",
                                 SimAddress("127.0.0.1", static_cast<uint16_t>(20000 + i % 1000)));
      if (ack.result != 0) {
        break;
      }
      opened++;
      poster->UdpClose(ack.endpointId);
    }
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for at least 20 open-and-close rounds, the thread's end, or 10 s, so that destruction
  // happens while traffic is still running.
  while (opened.load() < 20 && !finished.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(opened.load(), 20);
  // The proxy is destroyed before stop is set, so sockets keep being opened and closed during
  // destruction.
  proxy_.reset();
  stop = true;
  traffic.join();
  EXPECT_EQ(proxy::Process::Table()->Size(), 0u);
}

// A base rule the driver refuses fails the Packet part; the rules installed
// before it stay until Stop.
TEST(ProxySetupTest, ARefusedBaseRuleFailsThePacketPart) {
  e2e::LogRecorder log;
  // This test has no fixture; it builds its own driver and proxy and never runs Setup before
  // filling the list.
  e2e::DriverProcess driver(e2e::UniqueDriverName("h8refuse"));
  int32_t code = -1;
  std::string error;
  auto proxy = proxy::Proxy::Create(filter::Store::Instance(), driver.name, code, error);
  ASSERT_EQ(code, 0) << error;
  // Room for exactly one more rule in the driver's list.
  pfapi::FilterRule filler;
  std::memset(&filler, 0, sizeof(filler));
  filler.protocol = 6;
  driver::SimStatus status;
  ASSERT_EQ(driver.sim->Status(&status), 0);
  // Fills the list to one short of MAX_RULES. Setup's first base rule then fits, and the Datagrams
  // rule is refused.
  for (size_t rules = status.ruleCount; rules + 1 < driver::MAX_RULES; ++rules) {
    ASSERT_EQ(pfapi::InstallRule(&filler, false), pfapi::SUCCESS);
  }

  EXPECT_EQ(proxy->Setup(error), proxy::Proxy::PACKET_FAILED);
  EXPECT_EQ(error, "Unable to run Datagrams: FAIL");
  EXPECT_TRUE(log.Has(LogLevel::ERROR, "Failed to initialise Packet: Unable to run Datagrams: FAIL"));
  ASSERT_EQ(driver.sim->Status(&status), 0);
  // The list stays full: the rule Setup installed before the refusal is still there.
  EXPECT_EQ(status.ruleCount, driver::MAX_RULES);

  proxy->Stop();
  ASSERT_EQ(driver.sim->Status(&status), 0);
  // Stop clears every rule, including the fillers installed through pfapi::InstallRule.
  EXPECT_EQ(status.ruleCount, 0u);
}

TEST(BaseRulesTest, AreTheLoopbackDatagramAndConnectionRulesInOrder) {
  auto rules = proxy::BaseRules();
  struct Expected {
    const char* name;
    int32_t protocol;
    uint16_t family;
    uint32_t flags;
    int32_t refused;
  } expected[] = {{"Loopback4", 0, AF_INET, 0, 2},
                  {"Datagrams", 17, 0, 0x02, 4},
                  {"Connections", 6, 0, 0x10, 5}};
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    pfapi::FilterRule want;
    // Zeroing first lets memcmp compare padding as well; direction 2 is expected on every rule.
    std::memset(&want, 0, sizeof(want));
    want.protocol = expected[i].protocol;
    want.direction = 2;
    want.family = expected[i].family;
    want.flags = expected[i].flags;
    // Only the first rule carries a remote address and mask.
    if (i == 0) {
      const unsigned char address[4] = {0x7F, 0, 0, 0};
      const unsigned char mask[4] = {0xFF, 0, 0, 0};
      std::memcpy(want.remoteAddress, address, 4);
      std::memcpy(want.remoteMask, mask, 4);
    }
    EXPECT_STREQ(rules[i].name, expected[i].name);
    EXPECT_EQ(rules[i].refused, expected[i].refused);
    EXPECT_EQ(std::memcmp(&rules[i].rule, &want, sizeof(want)), 0);
  }
}

}  // namespace
