// Faults on the redirecting path, one table. Each case opens a redirected
// connection of the application, sends a payload it expects echoed, injects
// its fault and checks the outcome: either every byte comes back intact, or
// the connection ends (never hangs) within the time-outs the path promises —
// 1 s for a hello answer, 15 s for the server to accept. In every case the
// proxy then stops and releases the driver.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/robustness/app_stream.h"
#include "tests/robustness/program_run.h"
#include "tests/robustness/tunnel_bed.h"

namespace {

using robustness::AppStream;
using robustness::BedOptions;
using robustness::TunnelBed;
using namespace std::chrono_literals;

constexpr size_t PAYLOAD_SIZE = 32 * 1024 * 1024;
// More than every buffer on the path can hold (receive buffers grow to 32 MiB
// on loopback), so a path that stops reading must stop the application.
constexpr size_t SLOW_PAYLOAD_SIZE = 160 * 1024 * 1024;
// Past every promised time-out with room for a loaded machine.
constexpr auto END_CAP = 30s;
constexpr size_t MID_STREAM = 256 * 1024;

void Kill(const char* program) {
  pid_t pid = robustness::ChildNamed(program);
  ASSERT_GT(pid, 0) << program;
  kill(pid, SIGKILL);
}

enum class Outcome { INTACT, ENDS };

struct FaultCase {
  const char* name;
  BedOptions bed;
  const char* remote;
  // Injected once the first MID_STREAM bytes are back; null: from the start.
  std::function<void(TunnelBed&)> midStream;
  Outcome expected;
};

const FaultCase kFaults[] = {
    {"ServerRefuses", {{}, false, {}}, robustness::ECHO_TCP_REMOTE, nullptr, Outcome::ENDS},
    {"ServerSilentAfterTheHello", {{"--fault", "no-answer"}, true, {}}, robustness::ECHO_TCP_REMOTE,
     nullptr, Outcome::ENDS},
    {"ServerResetsMidStream", {}, robustness::ECHO_TCP_REMOTE,
     [](TunnelBed& bed) { kill(bed.server()->pid(), SIGKILL); }, Outcome::ENDS},
    {"TargetUnreachable", {}, robustness::UNREACHABLE_REMOTE, nullptr, Outcome::ENDS},
    // The application's data does not pass through the driver once redirected.
    {"DriverKilledWithTheConnectionOpen", {}, robustness::ECHO_TCP_REMOTE,
     [](TunnelBed&) { Kill("tarnvale-driver"); }, Outcome::INTACT},
    {"ProxyStoppedWithTrafficInFlight", {}, robustness::ECHO_TCP_REMOTE,
     [](TunnelBed& bed) { bed.StopProxy(); }, Outcome::ENDS},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsOrCompletesAndTheProxyStillStops) {
  const FaultCase& fault = GetParam();
  TunnelBed bed(fault.bed);
  int fd = bed.ConnectApplication(fault.remote, 80);
  ASSERT_GE(fd, 0);
  AppStream stream(fd, robustness::Payload(PAYLOAD_SIZE, 11));
  std::function<void()> inject;
  if (fault.midStream) inject = [&] { fault.midStream(bed); };
  AppStream::Result result = stream.ReadEcho(END_CAP, MID_STREAM, inject);
  EXPECT_TRUE(result.ended) << "the connection hung";
  EXPECT_TRUE(result.matches);
  if (fault.expected == Outcome::INTACT) {
    EXPECT_EQ(result.received, PAYLOAD_SIZE);
  } else {
    EXPECT_LT(result.received, PAYLOAD_SIZE);
  }
  bed.StopProxy();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// A target that speaks first: its first bytes may reach the client in the
// same read as the server's answer to the hello, and must not be lost with it.
TEST(TargetSpeaksFirstTest, ItsGreetingReachesTheApplication) {
  const std::string greeting = "220 ready\r\n";
  TunnelBed bed;
  bed.echo().SetGreeting(greeting);
  int fd = bed.ConnectApplication(robustness::ECHO_TCP_REMOTE, 80);
  ASSERT_GE(fd, 0);
  std::string received;
  char buffer[64];
  pollfd readable{fd, POLLIN, 0};
  while (received.size() < greeting.size() && poll(&readable, 1, 10000) == 1) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(received, greeting);
}

// A part of the path that stops reading: the server (stopped outright), or
// the target, which makes the server stop reading the client. Either way the
// client stops reading the application, whose sending pauses instead of
// piling up in memory; it resumes when reading does and every byte arrives.
struct SlowCase {
  const char* name;
  std::function<void(TunnelBed&, bool slow)> setSlow;
};

const SlowCase kSlowReaders[] = {
    {"Server",
     [](TunnelBed& bed, bool slow) { kill(bed.server()->pid(), slow ? SIGSTOP : SIGCONT); }},
    {"Target", [](TunnelBed& bed, bool slow) { bed.echo().SetPaused(slow); }},
};

class SlowReaderTest : public ::testing::TestWithParam<SlowCase> {};

// One byte there and back: the tunnel is through its hello and relaying.
bool Probe(int fd) {
  char byte = 'p';
  if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
  pollfd readable{fd, POLLIN, 0};
  return poll(&readable, 1, 10000) == 1 && recv(fd, &byte, 1, 0) == 1 && byte == 'p';
}

TEST_P(SlowReaderTest, ApplicationSendingPausesAndResumes) {
  TunnelBed bed;
  int fd = bed.ConnectApplication(robustness::ECHO_TCP_REMOTE, 80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Probe(fd));
  GetParam().setSlow(bed, true);
  AppStream stream(fd, robustness::Payload(SLOW_PAYLOAD_SIZE, 12));
  bool paused = stream.WaitUntilSendingPauses(60s);
  size_t sentWhilePaused = stream.sent();
  GetParam().setSlow(bed, false);
  ASSERT_TRUE(paused) << "sent " << sentWhilePaused;
  EXPECT_LT(sentWhilePaused, SLOW_PAYLOAD_SIZE);
  AppStream::Result result = stream.ReadEcho(150s);
  EXPECT_TRUE(result.ended);
  EXPECT_EQ(result.received, SLOW_PAYLOAD_SIZE);
  EXPECT_TRUE(result.matches);
}

INSTANTIATE_TEST_SUITE_P(SlowReaders, SlowReaderTest, ::testing::ValuesIn(kSlowReaders),
                         [](const ::testing::TestParamInfo<SlowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
