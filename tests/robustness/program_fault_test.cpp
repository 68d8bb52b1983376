// The console program under a burst of redirected connections: Enter pressed
// in the middle of it, and a tunnel server that dies in the middle of it
// before Enter. The program must stop cleanly (status 0, "Stopping...") and
// every connection of the burst must end rather than hang. The program's
// driver name and location server (127.20.0.1:1080) are fixed, so this runs
// alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/test_bed.h"
#include "tests/robustness/app_stream.h"
#include "tests/robustness/echo_peer.h"
#include "tests/robustness/program_run.h"
#include "tests/robustness/tunnel_bed.h"

namespace {

using namespace std::chrono_literals;
using robustness::AppStream;

constexpr int BURST = 20;
constexpr size_t PAYLOAD_SIZE = 4 * 1024 * 1024;
constexpr size_t MID_STREAM = 256 * 1024;

struct StopCase {
  const char* name;
  bool killServerFirst;
};

class ProgramStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ProgramStopTest, StopsCleanlyAndEndsEveryConnection) {
  robustness::EchoPeer echo;
  e2e::ServerProcess server(
      "127.20.0.1:1080",
      {"--route", "192.0.2.10:80=127.0.0.1:" + std::to_string(echo.tcp_port())});
  e2e::DriverProcess driver("tarnvale");
  e2e::ChildProcess program({TARNVALE_PATH, "2", "1"}, true);
  ASSERT_TRUE(program.WaitForOutput("Press enter key to stop...\n")) << program.Output();

  std::vector<std::unique_ptr<AppStream>> burst;
  for (int i = 0; i < BURST; i++) {
    int fd = robustness::ConnectRedirected(*driver.sim, robustness::APP_PATH, "192.0.2.10", 80);
    ASSERT_GE(fd, 0) << i;
    burst.push_back(std::make_unique<AppStream>(fd, robustness::Payload(PAYLOAD_SIZE, 21)));
  }
  auto stop = [&] {
    if (GetParam().killServerFirst) {
      pid_t pid = robustness::ChildNamed("tarnvale-server");
      ASSERT_GT(pid, 0);
      kill(pid, SIGKILL);
      // The program outlives its server's connections ending under it.
      for (auto& stream : burst) EXPECT_TRUE(stream->ReadEcho(30s).ended);
    }
    program.WriteStdin("\n");
  };
  AppStream::Result first = burst[0]->ReadEcho(60s, MID_STREAM, stop);
  EXPECT_TRUE(first.ended);
  EXPECT_TRUE(first.matches);
  for (auto& stream : burst) EXPECT_TRUE(stream->ReadEcho(30s).ended);
  EXPECT_EQ(program.Wait(30s), 0) << program.Output() << "\nserver:\n" << server.process->Output();
  EXPECT_NE(program.Output().find("Stopping...\n"), std::string::npos) << program.Output();
  EXPECT_EQ(program.Output().find("FATAL"), std::string::npos) << program.Output();
}

INSTANTIATE_TEST_SUITE_P(Stops, ProgramStopTest,
                         ::testing::Values(StopCase{"EnterDuringABurst", false},
                                           StopCase{"ServerDiesThenEnter", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
