/*
 * Tests when the periodic idle sweep aborts, ends or closes a TCP endpoint, using a test tick that
 * starts 4096 ms before the 32-bit wrap. Each case restarts the driver and opens one connection by
 * feeding driver records. It then moves the tick forward by the case's idle time, runs the sweep
 * and the queued jobs, and checks which driver writes appeared and whether OnTcpClosed was
 * delivered. The other two tests check that pending injected data delays the deferred-close end,
 * and that sweeps closer than 5000 ms apart are skipped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pfapi/endpoint.h"
#include "tests/pfapi/recording_handlers.h"

namespace pfapi_test {
namespace {

using namespace pfapi;

// Starts just short of the 32-bit wrap so that every interval crosses it.
constexpr uint32_t START_TICK = 0xFFFFF000u;
constexpr EndpointId ID = 9;

// Case inputs (state, connect flags, idle time, whether the driver refuses the abort) come first;
// the four expected outcomes follow.
struct SweepCase {
  const char* name;
  bool established;
  uint32_t connectFlags;
  bool deferredClose;
  uint32_t idleMs;
  // Makes the TCP_ABORT_UNESTABLISHED write fail; in the table a refused abort is the only
  // never-established case that expects OnTcpClosed.
  bool abortRefused;
  // Expected:
  bool abortSent;
  bool inboundEnded;   // empty inbound chunk written
  bool outboundEnded;  // empty outbound chunk written
  bool closed;         // OnTcpClosed delivered
};

class IdleSweepTest : public ApiTest {
 protected:
  // The tick is already START_TICK when ApiTest::SetUp installs the tick source and starts the
  // driver.
  void SetUp() override {
    SetTestTick(START_TICK);
    ApiTest::SetUp();
  }

  // The connect hook sets the case's flags on the reply. Running all jobs handles the fed records,
  // and clearing the writes leaves only what the sweep writes for the checks.
  void OpenConnection(const SweepCase& c) {
    // Copied so the lambda holds its own value, because the hook stays installed in the recorder
    // after this method returns.
    uint32_t flags = c.connectFlags;
    Recorded().hooks.tcpConnect = [flags](EndpointId, TcpConnectionInfo* info) {
      info->flags = flags;
    };
    TcpConnectionInfo info = MakeTcpInfo(80);
    Feed(TCP_CONNECT_REQUEST, ID, &info, sizeof(info));
    if (c.established) Feed(TCP_ESTABLISHED, ID, &info, sizeof(info));
    if (c.deferredClose) Feed(TCP_DEFERRED_CLOSE, ID);
    RunAllJobs();
    io.ClearWrites();
  }

  // An empty payload for ID under this code is an end-of-stream marker, not data.
  bool EmptyChunkWritten(uint32_t code) {
    for (const WrittenRecord& written : io.WritesWithCode(code)) {
      if (written.id == ID && written.payload.empty()) return true;
    }
    return false;
  }
};

// Each threshold is tried at exactly its length and 1 ms past it; only the longer interval
// triggers. An untracked connection is never acted on, even past 2 h.
TEST_F(IdleSweepTest, DecisionsFollowActivityAndState) {
  const SweepCase cases[] = {
      {"never established, 30 min", false, FILTER_FLAG_TRACK, false, 1800000, false,
       false, false, false, false},
      {"never established, past 30 min", false, FILTER_FLAG_TRACK, false, 1800001, false,
       true, false, false, false},
      {"never established, driver refuses", false, FILTER_FLAG_TRACK, false, 1800001, true,
       true, false, false, true},
      {"deferred close, 5 s", true, FILTER_FLAG_TRACK, true, 5000, false,
       false, false, false, false},
      {"deferred close, past 5 s", true, FILTER_FLAG_TRACK, true, 5001, false,
       false, true, false, false},
      {"idle 2 h", true, FILTER_FLAG_TRACK, false, 7200000, false,
       false, false, false, false},
      {"idle past 2 h", true, FILTER_FLAG_TRACK, false, 7200001, false,
       false, false, true, true},
      {"untracked, idle past 2 h", true, FILTER_FLAG_NO_REPLY, false, 7200001, false,
       false, false, false, false},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh driver, so no endpoint, write or recorded call is carried
    // over from the previous case.
    SetTestTick(START_TICK);
    StopDriver();
    Recorded().Reset();
    io.ClearWrites();
    // Set before the restart; SUCCESS undoes a refusal left by an earlier case.
    io.FailWritesOfCode(TCP_ABORT_UNESTABLISHED, c.abortRefused ? FAIL : SUCCESS);
    ASSERT_EQ(StartDriver("test", &RecordingTable()), SUCCESS);
    OpenConnection(c);
    // Even a connection that was never established must exist as an endpoint before the sweep.
    ASSERT_NE(TcpEndpoints().Find(ID), nullptr);

    // The sum wraps for any idleMs of 4096 or more. For example 0xFFFFF000 + 5001 gives tick 905,
    // so the sweep must measure the elapsed time across the wrap.
    SetTestTick(START_TICK + c.idleMs);
    RunIdleSweep();
    RunAllJobs();
    EXPECT_EQ(!io.WritesWithCode(TCP_ABORT_UNESTABLISHED).empty(), c.abortSent);
    EXPECT_EQ(EmptyChunkWritten(TCP_INBOUND_DATA), c.inboundEnded);
    EXPECT_EQ(EmptyChunkWritten(TCP_OUTBOUND_DATA), c.outboundEnded);
    EXPECT_EQ(Recorded().CallsOf(Slot::TCP_CLOSED, ID).size(), c.closed ? 1u : 0u);
  }
}

// Injected inbound data still queued at sweep time keeps the inbound stream open, even after 60 s
// of idleness.
TEST_F(IdleSweepTest, DeferredCloseWaitsForInboundDataToDrain) {
  SweepCase c{"", true, FILTER_FLAG_TRACK, true, 0, false, false, false, false, false};
  OpenConnection(c);
  EXPECT_EQ(InjectTcpInbound(ID, "pending", 7), SUCCESS);
  SetTestTick(START_TICK + 60000);
  RunIdleSweep();
  // Checked before running jobs: the sweep itself did not end the stream while data was pending.
  EXPECT_FALSE(EmptyChunkWritten(TCP_INBOUND_DATA));
  RunAllJobs();  // the injection is flushed, which also counts as activity
  // 5001 ms after the flush, not after the connect, is needed, because the flush reset the
  // activity time.
  SetTestTick(START_TICK + 60000 + 5001);
  RunIdleSweep();
  RunAllJobs();
  EXPECT_TRUE(EmptyChunkWritten(TCP_INBOUND_DATA));
}

// The abort is written by the sweep itself, without running jobs. A write the driver accepts
// leaves the endpoint in place, so a later sweep sends the abort again.
TEST_F(IdleSweepTest, SweepsAreAtLeastFiveSecondsApart) {
  SweepCase c{"", false, FILTER_FLAG_TRACK, false, 0, false, false, false, false, false};
  OpenConnection(c);
  SetTestTick(START_TICK + 1800001);
  RunIdleSweep();
  SetTestTick(START_TICK + 1800001 + 4999);
  // Only 4999 ms after the previous sweep, so this sweep does nothing.
  RunIdleSweep();
  EXPECT_EQ(io.WritesWithCode(TCP_ABORT_UNESTABLISHED).size(), 1u);
  SetTestTick(START_TICK + 1800001 + 5000);
  RunIdleSweep();
  EXPECT_EQ(io.WritesWithCode(TCP_ABORT_UNESTABLISHED).size(), 2u);
}

}  // namespace
}  // namespace pfapi_test
