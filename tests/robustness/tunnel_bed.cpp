/*
 * Builds the redirecting path for a test: the echo peer and a driver process, optionally the
 * tunnel server started with routes to the echo peer's TCP and UDP sides and to an unused port,
 * then redirect rules in the shared filter store aimed at the server's loopback port, and finally
 * the proxy on that driver. Order matters: the server's port must be known before the rules are
 * made, and the rules must exist before the proxy is created. ConnectRedirected asks the simulated
 * driver to connect on the application's behalf and then connects a real socket wherever the reply
 * points. The destructor stops the proxy before clearing the store.
 */
#include "tests/robustness/tunnel_bed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace robustness {
namespace {

std::shared_ptr<util::Address> LoopbackAddress(uint16_t port) {
  util::Address::AddressError error;
  std::string text;
  return util::Address::Create(AF_INET, "127.0.0.1", port, error, text);
}

uint16_t PortOf(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

}  // namespace

uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The zeroed sin_port binds to port 0, so the kernel picks a free port; once closed, the port is
  // free only as of that moment.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TunnelBed::TunnelBed(const BedOptions& options) {
  // This process plays the console program, which ignores SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  driver_ = std::make_unique<e2e::DriverProcess>(e2e::UniqueDriverName("h9robust"));
  std::vector<std::string> serverOptions = {
      "--route", std::string(ECHO_TCP_REMOTE) + ":80=127.0.0.1:" + std::to_string(echo_.tcp_port()),
      "--route", std::string(ECHO_UDP_REMOTE) + ":5000=127.0.0.1:" + std::to_string(echo_.udp_port()),
      "--route", std::string(UNREACHABLE_REMOTE) + ":80=127.0.0.1:" + std::to_string(UnusedPort())};
  serverOptions.insert(serverOptions.end(), options.serverOptions.begin(),
                       options.serverOptions.end());
  // When no server is started, the rules point at this unused port, so redirected traffic reaches
  // nobody.
  uint16_t serverPort = UnusedPort();
  if (options.serverListening) {
    // Listening on port 0 lets the server pick its own port, which is then read back from its
    // ready line.
    std::vector<std::string> argv = {TARNVALE_SERVER_PATH, "--credentials",
                                     TARNVALE_CREDENTIALS_PATH, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), serverOptions.begin(), serverOptions.end());
    server_ = std::make_unique<LoggedProgram>(argv, "listening 127.0.0.1:");
    std::string output = server_->Output();
    // The LoggedProgram constructor waited for this complete line, so find succeeds here.
    size_t line = output.find("listening ");
    serverPort = PortOf(output.substr(line, output.find('\n', line) - line));
  }

  // Store::Instance is shared by the whole process, so rules left by an earlier bed are removed
  // first.
  store_->Clear();
  if (!options.dnsDomains.empty()) {
    auto dns = std::make_shared<filter::Dns>(filter::Action::REDIRECT);
    for (const std::string& domain : options.dnsDomains) dns->AddDomain(domain);
    store_->AddDns(filter::MakeContainer(dns, LoopbackAddress(serverPort)));
  }
  auto process = std::make_shared<filter::Process>(filter::Action::REDIRECT);
  process->AddName("app.exe");
  // Only "app.exe" is named, which is the last component of APP_PATH.
  store_->AddProcess(filter::MakeContainer(process, LoopbackAddress(serverPort)));
  int32_t code = -1;
  std::string error;
  proxy_ = proxy::Proxy::Create(store_, driver_->name, code, error);
  // Setup runs only when Create reported code 0, thanks to short-circuit evaluation.
  if (code != 0 || proxy_->Setup(error) != 0) throw std::runtime_error("proxy: " + error);
}

TunnelBed::~TunnelBed() {
  StopProxy();
  store_->Clear();
}

void TunnelBed::StopProxy() {
  if (!proxy_) return;
  proxy_->Stop();
  proxy_.reset();
}

int ConnectRedirected(driver::SimClient& sim, const std::string& path, const std::string& remote,
                      uint16_t port) {
  // A real loopback socket is bound first so that its local port can be given to the driver as the
  // connection's source.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(local);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);

  driver::SimConnectRequest request;
  request.path = path;
  request.local = driver::SimAddress("127.0.0.1", ntohs(local.sin_port));
  request.remote = driver::SimAddress(remote, port);
  driver::SimConnectReply reply = sim.TcpConnect(request);
  sockaddr_in listener;
  // The reply's remote address is read as an IPv4 sockaddr_in.
  std::memcpy(&listener, &reply.info.remote, sizeof(listener));
  // Anything other than an answered redirect to loopback, or a failed connect, gives -1 and closes
  // the socket.
  if (reply.result != 0 || reply.outcome != driver::SIM_ANSWERED ||
      listener.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
      connect(fd, reinterpret_cast<sockaddr*>(&listener), sizeof(listener)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int TunnelBed::ConnectApplication(const std::string& remote, uint16_t port) {
  return ConnectRedirected(*driver_->sim, APP_PATH, remote, port);
}

}  // namespace robustness
