// The redirecting path end to end for the robustness tests: a driver process
// of the test's own, the proxy in this process, the reference tunnel server,
// and an echo peer behind it. The process "C:\Apps\app.exe" is redirected;
// 192.0.2.10:80 and 192.0.2.20:5000 reach the echo peer's TCP and UDP sides,
// 192.0.2.11:80 a loopback port nobody listens on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter/store.h"
#include "proxy/proxy.h"
#include "tests/e2e/log_recorder.h"
#include "tests/e2e/test_bed.h"
#include "tests/robustness/echo_peer.h"
#include "tests/robustness/program_run.h"
#include "util/address.h"

namespace robustness {

constexpr const char* APP_PATH = "C:\\Apps\\app.exe";
constexpr const char* ECHO_TCP_REMOTE = "192.0.2.10";
constexpr const char* UNREACHABLE_REMOTE = "192.0.2.11";
constexpr const char* ECHO_UDP_REMOTE = "192.0.2.20";

struct BedOptions {
  std::vector<std::string> serverOptions;  // e.g. {"--fault", "no-answer"}
  bool serverListening = true;  // false: the rules name a port nobody listens on
  std::vector<std::string> dnsDomains;  // names redirected to the tunnel's DNS channel
};

class TunnelBed {
 public:
  explicit TunnelBed(const BedOptions& options = {});
  ~TunnelBed();

  // A redirected connection of the application to remote:port: the connect
  // request goes through the driver and the proxy, then a real socket
  // connects where the answer points. -1 when the answer is not a redirect.
  int ConnectApplication(const std::string& remote, uint16_t port);

  void StopProxy();
  e2e::DriverProcess& driver() { return *driver_; }
  LoggedProgram* server() { return server_.get(); }
  EchoPeer& echo() { return echo_; }
  e2e::LogRecorder& log() { return log_; }

 private:
  e2e::LogRecorder log_;
  EchoPeer echo_;
  std::unique_ptr<e2e::DriverProcess> driver_;
  std::unique_ptr<LoggedProgram> server_;
  std::shared_ptr<filter::Store> store_ = filter::Store::Instance();
  std::unique_ptr<proxy::Proxy> proxy_;
};

// A loopback TCP port that nobody listens on (bound, then released).
uint16_t UnusedPort();

// A connection of process `path` to remote:port, through the driver behind
// `sim`: connected where the answer points, or -1 when it is not a redirect.
int ConnectRedirected(driver::SimClient& sim, const std::string& path, const std::string& remote,
                      uint16_t port);

}  // namespace robustness
