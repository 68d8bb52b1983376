// The engine's lifecycle with the real driver process, tunnel client and
// reference server. The preset rules use the fixed location servers
// (127.20.0.<id>:1080), so these tests run one at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "filter/store.h"
#include "kuvo/sarv/credentials.h"
#include "tarnvale/engine.h"
#include "tests/e2e/log_recorder.h"
#include "tests/e2e/test_bed.h"

namespace {

using driver::SimAddress;
using util::LogLevel;

constexpr int32_t STREAMING_RULE = 1;  // its own location: 1019
constexpr int32_t STREAMING_LOCATION = 1019;
// The tests start the reference server at this fixed address because the preset rules point there.
constexpr const char* STREAMING_SERVER = "127.20.0.200:1080";

// RecordPing fills this record from whatever thread the engine calls it on, and the test waits on
// done. rtt_ms starts at -2, so a record never written fails the test's check for a value of 0 or
// more.
struct PingRecord {
  std::mutex lock;
  std::condition_variable done;
  int calls = 0;
  uint64_t id = 0;
  int32_t rtt_ms = -2;
};

// The address argument is ignored. Calls are counted so that a second callback would show.
void RecordPing(uint64_t id, const struct sockaddr*, int32_t rtt_ms, void* user_data) {
  auto* record = static_cast<PingRecord*>(user_data);
  std::lock_guard<std::mutex> guard(record->lock);
  record->calls++;
  record->id = id;
  record->rtt_ms = rtt_ms;
  record->done.notify_all();
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own driver process under a fresh name.
    driver_ = std::make_unique<e2e::DriverProcess>(e2e::UniqueDriverName("h8engine"));
    int32_t code = -1;
    engine_ = tarnvale::Engine::Create(code, error_, driver_->name);
    ASSERT_EQ(code, tarnvale::Engine::kCreated) << error_;
    ASSERT_TRUE(engine_);
  }

  void TearDown() override {
    // Credentials installed by a test, such as the short record, are reset so they cannot affect
    // the next test. The engine is then released before the process-wide filter store is cleared.
    sarv_credentials_reset();
    engine_.reset();
    filter::Store::Instance()->Clear();
  }

  // Notifications of other types are discarded. The loop returns false once NextNotification
  // yields none within its 10000 wait.
  bool WaitForNotification(uint32_t type, driver::SimNotification* notification) {
    while (driver_->sim->NextNotification(notification, 10000)) {
      if (notification->type == type) {
        return true;
      }
    }
    return false;
  }

  e2e::LogRecorder log_;
  std::unique_ptr<e2e::DriverProcess> driver_;
  std::string error_;
  std::unique_ptr<tarnvale::Engine> engine_;
};

TEST_F(EngineEndToEnd, StreamingPresetSendsItsNamesThroughTheTunnelAndLearnsTheirAddresses) {
  // The server answers the streaming name with a fixed address, which the TCP step below then
  // connects to.
  e2e::ServerProcess server(STREAMING_SERVER, {"--dns-host", "www.bbc.co.uk=192.0.2.31"});
  ASSERT_EQ(engine_->Setup(error_), 0) << error_;
  ASSERT_EQ(engine_->Select(STREAMING_RULE, 0, error_), 0) << error_;
  auto& sim = *driver_->sim;

  auto opened = sim.UdpOpen(0, "C:\\Apps\\player.exe", SimAddress("127.0.0.1", 40010));
  ASSERT_EQ(opened.result, 0);
  // The query, with id 0x4242 and type 1, is addressed to an outside resolver. The preset is
  // expected to answer it itself, inbound on the same endpoint.
  sim.UdpData(opened.endpointId, driver::SIM_OUTBOUND, SimAddress("198.51.100.53", 53),
              e2e::DnsQuery(0x4242, "www.bbc.co.uk", 1));
  driver::SimNotification answer;
  ASSERT_TRUE(WaitForNotification(driver::SIM_UDP_DELIVERED, &answer));
  EXPECT_EQ(answer.direction, driver::SIM_INBOUND);
  EXPECT_EQ(answer.endpointId, opened.endpointId);
  EXPECT_NE(answer.data.find(std::string("\xC0\x00\x02\x1F", 4)), std::string::npos);
  EXPECT_TRUE(log_.Has(LogLevel::USER, "DNS Redirect: 198.51.100.53"));

  // A name of no streaming service is not the preset's business.
  const std::string other = e2e::DnsQuery(0x4343, "www.example.org", 1);
  // The same endpoint and resolver are used, so only the name decides the different outcome.
  sim.UdpData(opened.endpointId, driver::SIM_OUTBOUND, SimAddress("198.51.100.53", 53), other);
  driver::SimNotification passed;
  ASSERT_TRUE(WaitForNotification(driver::SIM_UDP_DELIVERED, &passed));
  // An outbound delivery with identical bytes means the query went on untouched.
  EXPECT_EQ(passed.direction, driver::SIM_OUTBOUND);
  EXPECT_EQ(passed.data, other);

  // This connection targets the address learned from the DNS answer above, so the preset should
  // redirect it.
  driver::SimConnectRequest request;
  request.path = "C:\\Windows\\System32\\svchost.exe";
  request.local = SimAddress("127.0.0.1", 45100);
  request.remote = SimAddress("192.0.2.31", 443);
  auto reply = sim.TcpConnect(request);
  EXPECT_EQ(reply.outcome, driver::SIM_ANSWERED);
  // The connect is answered by this test process, where the engine runs.
  EXPECT_EQ(uint32_t{reply.info.processId}, static_cast<uint32_t>(getpid()));
  // WaitFor rather than Has, because the log line may be written on another thread after the
  // reply.
  EXPECT_TRUE(log_.WaitFor(LogLevel::USER, "TCP Redirect: 192.0.2.31"));
  engine_->Stop();
}

TEST_F(EngineEndToEnd, StartPingsAKnownLocationOnly) {
  e2e::ServerProcess server(STREAMING_SERVER, {});
  ASSERT_EQ(engine_->Setup(error_), 0) << error_;
  PingRecord record;
  // 500 is no known location, so Start refuses it before any ping. The same record is then reused
  // for the real location.
  EXPECT_EQ(engine_->Start(500, RecordPing, &record), tarnvale::Engine::kLocationNotFound);
  EXPECT_EQ(engine_->Start(STREAMING_LOCATION, RecordPing, &record), tarnvale::Engine::kStarted);
  std::unique_lock<std::mutex> guard(record.lock);
  // The predicate covers a callback that ran before the wait began as well as spurious wakeups.
  ASSERT_TRUE(record.done.wait_for(guard, std::chrono::seconds(10), [&] { return record.calls > 0; }));
  // Exactly one call is expected for the one location.
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.id, static_cast<uint64_t>(STREAMING_LOCATION));
  EXPECT_GE(record.rtt_ms, 0);
  guard.unlock();
  engine_->Stop();
}

TEST_F(EngineEndToEnd, SetupReportsThePingerFirstWhenCredentialsDoNotParse) {
  // This ten-byte record is meant not to parse as credentials.
  const unsigned char short_record[10] = {};
  sarv_credentials_install(short_record, sizeof(short_record));
  EXPECT_EQ(engine_->Setup(error_), tarnvale::Engine::kSetupFailed);
  // The pinger fails first, so its message is the error returned.
  EXPECT_EQ(error_, "Unable to run pinger: permission denied");
  EXPECT_TRUE(log_.Has(LogLevel::ERROR,
                       "Failed to initialise Ping: Unable to run pinger: permission denied"));
  engine_->Stop();
}

TEST_F(EngineEndToEnd, AnEngineNeverSetUpReleasesTheDriver) {
  // The engine is destroyed without Setup ever being called.
  engine_.reset();
  driver::SimStatus status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The do-while reads the status at least once and polls until the client process id drops to 0
  // or ten seconds pass.
  do {
    ASSERT_EQ(driver_->sim->Status(&status), 0);
  } while (status.clientProcessId != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.clientProcessId, 0u);
  EXPECT_EQ(status.ruleCount, 0u);
}

}  // namespace
