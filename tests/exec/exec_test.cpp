// Unmodified programs (curl, dig, getent, a small UDP client) under
// tarnvale-exec, decided by the engine with the real driver, tunnel client
// and reference server. Everything runs inside a network namespace the test
// makes, so that nothing can leave the machine even if interception failed;
// the test hosts are addresses on the namespace's loopback device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filter/container.h"
#include "filter/process.h"
#include "filter/store.h"
#include "tarnvale/engine.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/log_recorder.h"
#include "tests/e2e/test_bed.h"
#include "tests/exec/test_host.h"

namespace {

using util::LogLevel;

constexpr const char* PUBLIC_HOST = "198.51.100.10";
constexpr const char* PRIVATE_HOST = "10.77.0.10";
constexpr const char* IPV6_HOST = "2001:db8::10";
constexpr const char* DNS_SERVER = "198.51.100.53";
constexpr const char* LOCATION_1_SERVER = "127.20.0.1:1080";
constexpr int32_t ALL_COMPUTER = 2;
constexpr int32_t CHROME = 3;
constexpr int32_t LOCATION_1 = 1;

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A network namespace with the test addresses on its loopback device. The
// constructing thread (the test's) moves into it, so every thread and child
// started afterwards lives there; the destructor moves back and deletes it.
class NetworkNamespace {
 public:
  NetworkNamespace() : name_("tvexec" + std::to_string(getpid())) {
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    created_ = Run("ip netns add " + name_);
    if (!created_) return;
    entered_ = Run("ip -n " + name_ + " link set lo up") &&
               Run("ip -n " + name_ + " addr add " + PUBLIC_HOST + "/32 dev lo") &&
               Run("ip -n " + name_ + " addr add " + PRIVATE_HOST + "/32 dev lo") &&
               Run("ip -n " + name_ + " addr add " + IPV6_HOST + "/128 dev lo nodad");
    const int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = entered_ && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }

  ~NetworkNamespace() {
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
    }
    std::filesystem::remove_all(EtcFolder());
    if (created_) Run("ip netns del " + name_);
  }

  bool entered() const { return entered_; }
  const std::string& name() const { return name_; }

  // The resolver configuration that "ip netns exec" shows a program run in
  // this namespace.
  void SetNameserver(const std::string& address) {
    std::filesystem::create_directories(EtcFolder());
    std::ofstream(EtcFolder() + "/resolv.conf") << "nameserver " << address << "\n";
  }

 private:
  std::string EtcFolder() const { return "/etc/netns/" + name_; }

  std::string name_;
  int original_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netns_.entered()) << "needs root and iproute2";
    public_ = std::make_unique<exectest::TestHost>(PUBLIC_HOST);
    private_ = std::make_unique<exectest::TestHost>(PRIVATE_HOST);
    ipv6_ = std::make_unique<exectest::TestHost>(IPV6_HOST);
    driver_ = std::make_unique<e2e::DriverProcess>("tarnvale");
    server_ = std::make_unique<e2e::ServerProcess>(
        LOCATION_1_SERVER, std::vector<std::string>{"--dns-host", "www.example.test=198.51.100.10"});
  }

  void TearDown() override {
    if (engine_) engine_->Stop();
    engine_.reset();
    filter::Store::Instance()->Clear();
  }

  void StartEngine(int32_t rule) {
    int32_t code = -1;
    engine_ = tarnvale::Engine::Create(code, error_, driver_->name);
    ASSERT_EQ(code, tarnvale::Engine::kCreated) << error_;
    ASSERT_EQ(engine_->Setup(error_), 0) << error_;
    ASSERT_EQ(engine_->Select(rule, LOCATION_1, error_), 0) << error_;
  }

  // Runs the command line under tarnvale-exec; its exit status and output.
  static std::pair<int, std::string> Intercepted(const std::vector<std::string>& command,
                                                 const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(TARNVALE_EXEC_PATH);
    argv.insert(argv.end(), command.begin(), command.end());
    e2e::ChildProcess program(argv, false);
    const int status = program.Wait(std::chrono::seconds(30));
    return {status, program.Output()};
  }

  static std::vector<std::string> Curl(const std::string& host) {
    return {"curl", "-sS", "-g", "--max-time", "20", "-w", "%{remote_ip}\n", "http://" + host + "/"};
  }

  NetworkNamespace netns_;
  e2e::LogRecorder log_;
  std::unique_ptr<exectest::TestHost> public_;
  std::unique_ptr<exectest::TestHost> private_;
  std::unique_ptr<exectest::TestHost> ipv6_;
  std::unique_ptr<e2e::DriverProcess> driver_;
  std::unique_ptr<e2e::ServerProcess> server_;
  std::string error_;
  std::unique_ptr<tarnvale::Engine> engine_;
};

// The redirected cases reach the host through the tunnel client's listener
// and the reference server's relay; the programs still see the host they
// addressed (curl prints its peer, the UDP client its reply's sender).
TEST_F(ExecTest, AllComputerPresetRedirectsPublicHostsAndLetsPrivateOnesGoDirect) {
  StartEngine(ALL_COMPUTER);
  const std::string public_page = public_->Body() + PUBLIC_HOST + "\n";
  const std::string private_page = private_->Body() + PRIVATE_HOST + "\n";
  const std::string shell_curl = "curl -sS --max-time 20 -w '%{remote_ip}\\n' http://" + std::string(PUBLIC_HOST) + "/";
  // Python forks without exec after using its link: the child opens its own.
  const std::string forking =
      "import os, urllib.request\n"
      "get = lambda: urllib.request.urlopen('http://198.51.100.10/', timeout=20).read().decode()\n"
      "get()\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    print('child ' + get(), end='', flush=True)\n"
      "    os._exit(0)\n"
      "os.waitpid(pid, 0)\n"
      "print('parent ' + get(), end='')\n";
  struct Case {
    std::vector<std::string> command;
    std::string output;
    std::string decision;
    size_t decisions = 1;
  } cases[] = {
      {Curl(PUBLIC_HOST), public_page, "TCP Redirect: 198.51.100.10"},
      {Curl(PRIVATE_HOST), private_page, "TCP Ignore: 10.77.0.10"},
      {Curl("[2001:db8::10]"), ipv6_->Body() + IPV6_HOST + "\n", "TCP Redirect: 2001:db8::10"},
      // A shell that forks and execs curl: the child is intercepted too.
      {{"/bin/sh", "-c", shell_curl}, public_page, "TCP Redirect: 198.51.100.10"},
      // A program started with an environment that lost the preload gets it back.
      {{"env", "-i", "/usr/bin/curl", "-sS", "-w", "%{remote_ip}\n", "http://198.51.100.10/"}, public_page,
       "TCP Redirect: 198.51.100.10"},
      {{"python3", "-c", forking}, "child " + public_->Body() + "parent " + public_->Body(),
       "TCP Redirect: 198.51.100.10", 3},
      {{UDP_ECHO_CLIENT_PATH, PUBLIC_HOST, "7", "ping"}, "reply from 198.51.100.10:7: ping\n",
       "UDP Redirect: 198.51.100.10"},
      {{UDP_ECHO_CLIENT_PATH, PRIVATE_HOST, "7", "ping"}, "reply from 10.77.0.10:7: ping\n",
       "UDP Ignore: 10.77.0.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back());
    const size_t before = log_.Lines(LogLevel::USER, c.decision).size();
    auto [status, output] = Intercepted(c.command);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(log_.Lines(LogLevel::USER, c.decision).size(), before + c.decisions);
  }

  // socat connects its UDP socket and uses read and write on it.
  e2e::ChildProcess socat({TARNVALE_EXEC_PATH, "socat", "-", "UDP:198.51.100.10:7"}, true);
  socat.WriteStdin("over socat\n");
  EXPECT_TRUE(socat.WaitForOutput("over socat\n")) << socat.Output();
  socat.CloseStdin();
  EXPECT_EQ(socat.Wait(), 0) << socat.Output();
  EXPECT_EQ(log_.Lines(LogLevel::USER, "UDP Redirect: 198.51.100.10").size(), 2u);

  // The reference server relayed the redirected connections, and only those.
  EXPECT_TRUE(server_->process->WaitForOutput("-> 198.51.100.10:80: ")) << server_->process->Output();
  EXPECT_TRUE(server_->process->WaitForOutput("-> [2001:db8::10]:80: ")) << server_->process->Output();
  EXPECT_EQ(server_->process->Output().find("10.77.0.10"), std::string::npos);

  EXPECT_EQ(public_->Connections(), 6);
  EXPECT_EQ(private_->Connections(), 1);
  EXPECT_EQ(ipv6_->Connections(), 1);
  EXPECT_EQ(public_->Datagrams(), 2);
  EXPECT_EQ(private_->Datagrams(), 1);
}

// dig has its own resolver on libuv; getent goes through the C library's,
// whose socket calls only the gate sees. Both are answered through the
// tunnel, and curl, resolving through the C library as well, is redirected
// to the address it learned.
TEST_F(ExecTest, LookupsGoThroughTheTunnelAndTheirAddressesAreRedirected) {
  StartEngine(ALL_COMPUTER);
  netns_.SetNameserver(DNS_SERVER);
  auto [dig_status, dig_output] =
      Intercepted({"dig", "+short", "+tries=1", "+timeout=10", "@" + std::string(DNS_SERVER), "www.example.test"});
  EXPECT_EQ(dig_status, 0) << dig_output;
  EXPECT_EQ(dig_output, "198.51.100.10\n");
  auto [getent_status, getent_output] =
      Intercepted({"getent", "ahostsv4", "www.example.test"}, {"/usr/sbin/ip", "netns", "exec", netns_.name()});
  EXPECT_EQ(getent_status, 0) << getent_output;
  EXPECT_EQ(getent_output.rfind("198.51.100.10 ", 0), 0u) << getent_output;
  EXPECT_GE(log_.Lines(LogLevel::USER, "DNS Redirect: 198.51.100.53").size(), 2u);

  auto [status, output] = Intercepted(Curl("www.example.test"), {"/usr/sbin/ip", "netns", "exec", netns_.name()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, public_->Body() + PUBLIC_HOST + "\n");
  EXPECT_TRUE(log_.Has(LogLevel::USER, "TCP Redirect: 198.51.100.10"));
}

// The browser preset chooses by process name, taken from the real
// executable: the same curl binary named like the browser is redirected,
// while curl itself matches nothing and goes direct.
TEST_F(ExecTest, BrowserPresetRedirectsOnlyTheProgramNamedLikeTheBrowser) {
  StartEngine(CHROME);
  char folder[] = "/tmp/tarnvale-exec-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string browser = std::string(folder) + "/chrome.exe";
  std::filesystem::copy_file("/usr/bin/curl", browser);

  auto [curl_status, curl_output] = Intercepted(Curl(PUBLIC_HOST));
  auto [browser_status, browser_output] = Intercepted({browser, "-sS", "--max-time", "20", "http://198.51.100.10/"});
  std::filesystem::remove_all(folder);
  EXPECT_EQ(curl_status, 0) << curl_output;
  EXPECT_EQ(browser_status, 0) << browser_output;
  EXPECT_EQ(curl_output, public_->Body() + PUBLIC_HOST + "\n");
  EXPECT_EQ(browser_output, public_->Body());
  EXPECT_EQ(log_.Lines(LogLevel::USER, "TCP Redirect: ").size(), 1u);
  EXPECT_EQ(public_->Connections(), 2);
}

TEST_F(ExecTest, ABlockedConnectIsRefused) {
  StartEngine(CHROME);
  auto curl = std::make_shared<filter::Process>(filter::Action::BLOCK);
  curl->AddName("curl");
  filter::Store::Instance()->AddProcess(std::make_shared<filter::Block<filter::Process>>(curl));
  std::vector<std::string> verbose = Curl(PUBLIC_HOST);
  verbose.insert(verbose.begin() + 1, "-v");
  auto [status, output] = Intercepted(verbose);
  EXPECT_EQ(status, 7) << output;  // curl: could not connect
  EXPECT_NE(output.find("Connection refused"), std::string::npos) << output;
  EXPECT_TRUE(log_.Has(LogLevel::USER, "TCP Block: 198.51.100.10"));
  EXPECT_EQ(public_->Connections(), 0);
}

// Nothing reaches the host when interception cannot happen: without a
// driver tarnvale-exec refuses to start the program, a program no preload
// can reach (linked statically) is stopped by the gate at its first send,
// and a program whose driver went away after it started gets its connect
// refused.
TEST_F(ExecTest, FailsClosedWithoutDriverOrLibrary) {
  StartEngine(ALL_COMPUTER);
  auto [absent_status, absent_output] = Intercepted({"--driver", "absent", "curl", "-sS", "http://198.51.100.10/"});
  EXPECT_EQ(absent_status, 126);
  EXPECT_NE(absent_output.find("no driver absent"), std::string::npos) << absent_output;

  auto [static_status, static_output] = Intercepted({UDP_ECHO_CLIENT_STATIC_PATH, PUBLIC_HOST, "7", "ping"});
  EXPECT_EQ(static_status, -1) << static_output;  // ended by the gate's signal
  EXPECT_EQ(public_->Datagrams(), 0);

  e2e::ChildProcess orphan({TARNVALE_EXEC_PATH, "/bin/sh", "-c",
                            "echo started; read line; exec curl -sS http://198.51.100.10/"},
                           true);
  ASSERT_TRUE(orphan.WaitForOutput("started\n"));
  driver_.reset();
  orphan.WriteStdin("\n");
  EXPECT_EQ(orphan.Wait(), 7) << orphan.Output();  // curl: could not connect
  EXPECT_EQ(public_->Connections(), 0);
}

}  // namespace
