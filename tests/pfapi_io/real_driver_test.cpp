// The driver API against the real driver program, each test on its own
// driver name; every driver process a test starts is ended and reaped.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/sim_client.h"
#include "pfapi/pfapi.h"
#include "pfapi/registration.h"
#include "platform/device_channel.h"
#include "platform/drives.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/pfapi_io/test_handlers.h"

namespace pfapi_test {
namespace {

using namespace pfapi;

constexpr int WAIT_MS = 10000;

// Polls `condition` every few milliseconds for up to WAIT_MS.
template <typename F>
bool Eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ExePath(pid_t pid) {
  char path[PATH_MAX];
  ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

void EndProcess(pid_t pid, int signal) {
  kill(pid, signal);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A child process started for a test, ended and reaped with it.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() { End(SIGTERM); }
  void End(int signal) {
    if (pid_ > 0) EndProcess(pid_, signal);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class RealDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetRegistry();
    platform::ResetDrivesForTesting();
    ResetObserved();
  }
  void TearDown() override {
    StopDriver();
    SetConnectRewrite(nullptr);
  }

  // Starts the driver by hand and waits for its control device.
  void LaunchDriver() {
    driver_ = std::make_unique<Child>(std::vector<std::string>{TARNVALE_DRIVER_PATH, name_});
    ASSERT_TRUE(Eventually([&] {
      return platform::AbstractSocketListening(platform::ControlDeviceName(name_));
    }));
  }

  std::string name_ = "h6drv" + std::to_string(getpid());
  std::unique_ptr<Child> driver_;
};

FilterRule TcpRule(uint32_t flags) {
  FilterRule rule{};
  rule.protocol = 6;
  rule.direction = 2;
  rule.flags = flags;
  return rule;
}

TEST_F(RealDriverTest, HandshakeThenRulesDecideInListOrderUntilCleared) {
  LaunchDriver();
  ASSERT_EQ(SUCCESS, StartDriver(name_.c_str(), TestHandlers()));
  int error = 0;
  auto sim = driver::SimClient::Connect(name_, &error);
  ASSERT_NE(nullptr, sim) << error;
  driver::SimStatus status{};
  ASSERT_EQ(0, sim->Status(&status));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), uint32_t{status.clientProcessId});
  EXPECT_EQ(1u, uint32_t{status.sharedBuffers});

  SetConnectRewrite([](TcpConnectionInfo* info) { info->remote.port = htons(4242); });
  driver::SimConnectRequest request;
  request.path = "/usr/bin/curl";
  request.local = driver::SimAddress("127.0.0.1", 50000);
  request.remote = driver::SimAddress("127.0.0.1", 80);

  const FilterRule pass = TcpRule(0);
  const FilterRule report = TcpRule(0x10);
  ASSERT_EQ(SUCCESS, InstallRule(&pass, false));
  ASSERT_EQ(SUCCESS, InstallRule(&report, false));  // behind the pass rule: never reached
  ASSERT_EQ(0, sim->Status(&status));
  EXPECT_EQ(2u, uint32_t{status.ruleCount});
  EXPECT_EQ(static_cast<uint32_t>(driver::SIM_PASSED), sim->TcpConnect(request).outcome);

  ASSERT_EQ(SUCCESS, InstallRule(&report, true));  // now first
  driver::SimConnectReply reply = sim->TcpConnect(request);
  EXPECT_EQ(static_cast<uint32_t>(driver::SIM_ANSWERED), reply.outcome);
  EXPECT_EQ(htons(4242), uint16_t{reply.info.remote.port});

  ASSERT_EQ(SUCCESS, ClearRules());
  ASSERT_EQ(0, sim->Status(&status));
  EXPECT_EQ(0u, uint32_t{status.ruleCount});
  EXPECT_EQ(static_cast<uint32_t>(driver::SIM_PASSED), sim->TcpConnect(request).outcome);
  EXPECT_EQ(1u, Snapshot().connectRequests.size());
}

TEST_F(RealDriverTest, ProcessPathsOfRealProcesses) {
  // curl blocks opening a FIFO that nobody writes: a live process to ask about.
  struct Fifo {
    std::string path = "/tmp/h6fifo-" + std::to_string(getpid());
    ~Fifo() { unlink(path.c_str()); }
  } fifoFile;
  const std::string& fifo = fifoFile.path;
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Child curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "file://" + fifo});
  ASSERT_TRUE(Eventually([&] { return ExePath(curl.pid()) == "/usr/bin/curl"; }));
  LaunchDriver();
  ASSERT_EQ(SUCCESS, StartDriver(name_.c_str(), TestHandlers()));

  // With C: mapped elsewhere the device prefix is unknown: kept as it is.
  platform::MapDriveForTesting(L'C', L"\\Device\\Elsewhere", platform::DRIVE_FIXED);
  wchar_t path[260];
  ASSERT_TRUE(GetProcessPath(curl.pid(), path, 260));
  EXPECT_EQ(std::wstring(L"\\Device\\HarddiskVolume1\\usr\\bin\\curl"), path);
  // Back to the system drive: the stale map misses once and is rebuilt.
  platform::ResetDrivesForTesting();
  ASSERT_TRUE(GetProcessPath(curl.pid(), path, 260));
  EXPECT_EQ(std::wstring(L"C:\\usr\\bin\\curl"), path);

  curl.End(SIGKILL);
  EXPECT_FALSE(GetProcessPath(curl.pid(), path, 260));  // reaped: no such process
}

TEST_F(RealDriverTest, ADriverThatDiesMidRunShowsAsErrors) {
  LaunchDriver();
  ASSERT_EQ(SUCCESS, StartDriver(name_.c_str(), TestHandlers()));
  const FilterRule rule = TcpRule(0x10);
  ASSERT_EQ(SUCCESS, InstallRule(&rule, false));
  driver_->End(SIGKILL);
  EXPECT_NE(SUCCESS, InstallRule(&rule, false));
  EXPECT_NE(SUCCESS, ClearRules());
  wchar_t path[260];
  EXPECT_FALSE(GetProcessPath(getpid(), path, 260));
  StopDriver();
  EXPECT_EQ(NOT_INITIALIZED, ClearRules());
}

uint32_t ReadDword(const char* key, const char* name) {
  uint32_t value = 0;
  platform::RegistryKey::Open(key)->ReadDword(name, &value);
  return value;
}

TEST_F(RealDriverTest, StartInstallsTheServiceOnceAndLaterStartsReapplySettings) {
  // The service's driver is detached from us; as subreaper we still get to
  // reap it when the test ends it.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  ASSERT_FALSE(platform::DriverServiceExists(name_));
  ASSERT_EQ(SUCCESS, StartDriver(name_.c_str(), TestHandlers()));
  ASSERT_TRUE(platform::DriverServiceExists(name_));
  uint32_t driverPid = 0;
  auto service = platform::RegistryKey::Open(platform::ServiceKeyPath(name_));
  ASSERT_TRUE(service->ReadDword("ProcessId", &driverPid));
  ASSERT_GT(driverPid, 0u);
  struct Reaper {
    pid_t pid;
    ~Reaper() { EndProcess(pid, SIGTERM); }
  } reaper{static_cast<pid_t>(driverPid)};
  EXPECT_EQ("tarnvale-driver", ExePath(driverPid).substr(ExePath(driverPid).rfind('/') + 1));
  const FilterRule rule = TcpRule(0x10);
  EXPECT_EQ(SUCCESS, InstallRule(&rule, false));
  StopDriver();

  // Undo the settings, and leave a group order that registering would change.
  platform::RegistryKey::Open(TCPIP6_PARAMETERS_KEY)->WriteDword("DisabledComponents", 0);
  platform::RegistryKey::Open(TCPIP_PARAMETERS_KEY)->WriteDword("DisableTaskOffload", 0);
  const uint32_t marker[2] = {1, 77};
  platform::RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY)->WriteBinary("PNP_TDI", marker, sizeof marker);

  ASSERT_EQ(SUCCESS, StartDriver(name_.c_str(), TestHandlers()));
  EXPECT_EQ(0x08u, ReadDword(TCPIP6_PARAMETERS_KEY, "DisabledComponents"));
  EXPECT_EQ(1u, ReadDword(TCPIP_PARAMETERS_KEY, "DisableTaskOffload"));
  platform::RegistryValue order;
  ASSERT_TRUE(platform::RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY)->Read("PNP_TDI", &order));
  EXPECT_EQ(sizeof marker, order.data.size());  // not registered again
  uint32_t samePid = 0;
  service->ReadDword("ProcessId", &samePid);
  EXPECT_EQ(driverPid, samePid);  // the running driver was reused
  EXPECT_EQ(SUCCESS, InstallRule(&rule, false));
}

}  // namespace
}  // namespace pfapi_test
