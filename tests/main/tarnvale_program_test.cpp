// Runs of the console program. The program's driver name and its location
// server (127.20.0.1:1080) are fixed, so these tests run one at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/test_bed.h"

namespace {

constexpr const char* LOCATION_1_SERVER = "127.20.0.1:1080";

std::unique_ptr<e2e::ChildProcess> RunProgram(const std::vector<std::string>& args,
                                              bool pipe_stdin,
                                              const std::string& program = TARNVALE_PATH) {
  // The program path comes first, as argv[0], then the given arguments.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<e2e::ChildProcess>(argv, pipe_stdin);
}

TEST(TarnvaleProgramTest, AnyArgumentCountButTwoPrintsOnlyTheUsage) {
  // Zero, one and three arguments each exit 0 with only the usage line.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"2"}, {"2", "1", "3"}}) {
    auto program = RunProgram(args, false);
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_EQ(program->Output(), "FATAL: Usage: tarnvale.exe preset_id location_id\n");
  }
}

// The program's own driver, started by the test so that the test ends it.
class TarnvaleProgramRun : public ::testing::Test {
 protected:
  // Each test starts its own driver and keeps it in driver_ until the fixture is torn down.
  void SetUp() override { driver_ = std::make_unique<e2e::DriverProcess>("tarnvale"); }
  std::unique_ptr<e2e::DriverProcess> driver_;
};

// Arguments are counted, not read: 7 99 runs as 2 1 does.
TEST_F(TarnvaleProgramRun, EndOfInputStopsAtOnce) {
  auto program = RunProgram({"7", "99"}, false);
  EXPECT_EQ(program->Wait(), 0);
  const std::string& output = program->Output();
  size_t prompt = output.find("Press enter key to stop...\n");
  ASSERT_NE(prompt, std::string::npos) << output;
  // Stopping must follow the prompt, and no FATAL line may appear.
  EXPECT_NE(output.find("Stopping...\n", prompt), std::string::npos) << output;
  EXPECT_EQ(output.find("FATAL"), std::string::npos) << output;
}

TEST_F(TarnvaleProgramRun, PingsTheRunningLocationServerOnce) {
  e2e::ServerProcess server(LOCATION_1_SERVER, {});
  auto program = RunProgram({"2", "1"}, true);
  // Waits for the ping line to begin, then for its end within 5 seconds, before pressing enter.
  ASSERT_TRUE(program->WaitForOutput("Ping: ")) << program->Output();
  ASSERT_TRUE(program->WaitForOutput("\n", std::chrono::seconds(5)));
  program->WriteStdin("\n");
  EXPECT_EQ(program->Wait(), 0);
  const std::string& output = program->Output();
  size_t ping = output.find("Ping: ");
  ASSERT_NE(ping, std::string::npos) << output;
  char* end = nullptr;
  // Reads the number after the 6 characters of "Ping: ". It must end right at the newline and not
  // be negative, and only one ping line may appear.
  long rtt_ms = std::strtol(output.c_str() + ping + 6, &end, 10);
  EXPECT_EQ(*end, '\n') << output;
  EXPECT_GE(rtt_ms, 0) << output;
  EXPECT_EQ(output.find("Ping: ", ping + 1), std::string::npos) << output;
  EXPECT_NE(output.find("Stopping...\n"), std::string::npos) << output;
}

TEST_F(TarnvaleProgramRun, PingsMinusOneWithoutAServer) {
  auto program = RunProgram({"2", "1"}, true);
  ASSERT_TRUE(program->WaitForOutput("Ping: -1\n")) << program->Output();
  // Closing stdin stops the program just as pressing enter does.
  program->CloseStdin();
  EXPECT_EQ(program->Wait(), 0);
  EXPECT_NE(program->Output().find("Stopping...\n"), std::string::npos);
}

// Without a driver beside the program the service manager has nothing to start.
TEST(TarnvaleProgramTest, ReportsADriverThatCannotStart) {
  char folder[] = "/tmp/tarnvale-nodriver-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique folder name.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string program_path = std::string(folder) + "/tarnvale";
  // The program is copied alone, with no driver beside it. It still exits 0 and prints only the
  // FATAL line.
  std::filesystem::copy_file(TARNVALE_PATH, program_path);
  auto program = RunProgram({"2", "1"}, false, program_path);
  EXPECT_EQ(program->Wait(), 0);
  EXPECT_EQ(program->Output(), "FATAL: Unable to initialise tarnvale driver: FAIL\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
