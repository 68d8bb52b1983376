// Bad input to the programs: each run ends on its own with a clear message
// and a failure status, or, where the input is merely odd (standard input
// closed), runs normally.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/test_bed.h"
#include "tests/robustness/program_run.h"

namespace {

using robustness::ProgramRun;
using robustness::RunToEnd;
using robustness::Stdin;

std::string Describe(const std::vector<std::string>& argv, const ProgramRun& run) {
  std::string text;
  for (const std::string& arg : argv) text += arg + " ";
  return text + "-> status " + std::to_string(run.exitStatus) + ", output:\n" + run.output;
}

// A scratch folder removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    char path[] = "/tmp/tarnvale-bad-input-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, size_t size) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << std::string(size, '\x5a');
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ServerCase {
  std::string credentials;
  std::string message;
};

TEST(BadInputTest, ServerRefusesACredentialFileItCannotUse) {
  ScratchFolder scratch;
  const ServerCase cases[] = {
      {scratch.path(), "does not hold exactly 192 bytes"},  // a folder opens but does not read
      {scratch.File("empty", 0), "does not hold exactly 192 bytes"},
      {scratch.File("short", 191), "does not hold exactly 192 bytes"},
      {scratch.File("long", 193), "does not hold exactly 192 bytes"},
      {scratch.path() + "/missing", "cannot open credential file"},
  };
  for (const ServerCase& c : cases) {
    std::vector<std::string> argv = {TARNVALE_SERVER_PATH, "--credentials", c.credentials,
                                     "--listen", "127.0.0.1:0"};
    ProgramRun run = RunToEnd(argv, Stdin::DEV_NULL);
    SCOPED_TRACE(Describe(argv, run));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos);
    EXPECT_EQ(run.output.find("listening"), std::string::npos);
  }
}

TEST(BadInputTest, DriverRefusesABadCommandLineWithItsUsage) {
  const std::vector<std::vector<std::string>> commandLines = {
      {},
      {"one", "two"},
      {"name", "--idle-exit-ms"},
      {"name", "--idle-exit-ms", "-5"},
      {"name", "--idle-exit-ms", "12x"},
      {"name", "--verbose"},
      {std::string(97, 'n')},
  };
  for (const std::vector<std::string>& args : commandLines) {
    std::vector<std::string> argv = {TARNVALE_DRIVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run = RunToEnd(argv, Stdin::CLOSED);
    SCOPED_TRACE(Describe(argv, run));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.output, "usage: tarnvale-driver NAME [--service] [--idle-exit-ms N]\n");
  }
}

// Started with no descriptor 0 at all, the program's first descriptors (the
// driver's device, the tunnel's sockets) would take number 0; reading "Enter"
// from one of them would block the program or eat its traffic. It must see the
// end of input and stop at once, as with an empty input.
TEST(BadInputTest, ConsoleProgramWithStandardInputClosedStopsCleanly) {
  e2e::DriverProcess driver("tarnvale");
  for (Stdin in : {Stdin::CLOSED, Stdin::DEV_NULL}) {
    std::vector<std::string> argv = {TARNVALE_PATH, "2", "1"};
    ProgramRun run = RunToEnd(argv, in);
    SCOPED_TRACE(Describe(argv, run) + (in == Stdin::CLOSED ? " (closed)" : " (/dev/null)"));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.output.find("Press enter key to stop...\nStopping...\n"), std::string::npos);
    EXPECT_EQ(run.output.find("FATAL"), std::string::npos);
  }
}

TEST(BadInputTest, ServerWithStandardInputClosedStopsCleanlyOnSignal) {
  std::vector<std::string> argv = {TARNVALE_SERVER_PATH, "--credentials",
                                   TARNVALE_CREDENTIALS_PATH, "--listen", "127.0.0.1:0"};
  ProgramRun run = RunToEnd(argv, Stdin::CLOSED, "listening 127.0.0.1:");
  SCOPED_TRACE(Describe(argv, run));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.output.find("stopping on signal 15"), std::string::npos);
}

}  // namespace
