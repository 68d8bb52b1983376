#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pfapi/block_pool.h"
#include "pfapi/event_queue.h"
#include "pfapi/pf_event.h"
#include "tests/pfapi/recording_handlers.h"

namespace pfapi_test {
namespace {

using namespace pfapi;

// The queue on its own: which job comes next, and when.
class EventQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (ThreadJob* job = queue.NextJob()) queue.JobDone(job);
  }

  const EndpointJob* Next() { return static_cast<const EndpointJob*>(queue.NextJob()); }
  void Done(const EndpointJob* job) { queue.JobDone(const_cast<EndpointJob*>(job)); }

  EventQueue<PFEventOut> queue;
};

TEST_F(EventQueueTest, EventsOfOneEndpointMergeIntoOneJob) {
  queue.Push(TCP_INBOUND_DATA, 1);
  queue.Push(TCP_OUTBOUND_DATA, 1);
  queue.Push(TCP_INBOUND_DATA, 1);
  queue.Push(UDP_INBOUND_DATA, 1);  // same id, other class: its own job
  queue.Push(IP_PACKET_INBOUND, 1);  // no queue carries it
  const EndpointJob* tcp = Next();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->kind, TCP_ENDPOINT);
  EXPECT_EQ(tcp->mask, (1u << TCP_INBOUND_DATA) | (1u << TCP_OUTBOUND_DATA));
  const EndpointJob* udp = Next();
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->kind, UDP_ENDPOINT);
  EXPECT_EQ(udp->mask, 1u << UDP_INBOUND_DATA);
  EXPECT_EQ(Next(), nullptr);
  Done(tcp);
  Done(udp);
  EXPECT_EQ(queue.Load(), 0u);
}

// A busy endpoint keeps its place; the endpoints behind it go first, and its
// own later events become exactly one more job once it is done.
TEST_F(EventQueueTest, BusyEndpointKeepsItsOrderWhileOthersOvertake) {
  queue.Push(TCP_INBOUND_DATA, 1);
  queue.Push(TCP_INBOUND_DATA, 2);
  const EndpointJob* first = Next();
  ASSERT_EQ(first->id, 1u);
  queue.Push(TCP_OUTBOUND_DATA, 1);
  queue.Push(TCP_CLOSED, 1);
  queue.Push(TCP_INBOUND_DATA, 3);
  EXPECT_EQ(queue.Load(), 4u);  // 1 busy, then 2, 1 and 3 pending

  const EndpointJob* second = Next();
  ASSERT_EQ(second->id, 2u);
  const EndpointJob* third = Next();
  ASSERT_EQ(third->id, 3u);
  EXPECT_EQ(Next(), nullptr);
  Done(first);
  const EndpointJob* again = Next();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, 1u);
  EXPECT_EQ(again->mask, (1u << TCP_OUTBOUND_DATA) | (1u << TCP_CLOSED));
  EXPECT_EQ(Next(), nullptr);
  Done(second);
  Done(third);
  Done(again);
}

TEST_F(EventQueueTest, JobDoneIsSignalled) {
  EXPECT_FALSE(queue.WaitJobDone(std::chrono::milliseconds(1)));
  queue.Push(UDP_CLOSED, 5);
  Done(Next());
  EXPECT_TRUE(queue.WaitJobDone(std::chrono::milliseconds(1)));
  EXPECT_FALSE(queue.WaitJobDone(std::chrono::milliseconds(1)));
}

class HandlerJobTest : public ApiTest {
 protected:
  static constexpr EndpointId ID = 12;

  void OpenTracked() {
    Recorded().hooks.tcpConnect = [](EndpointId, TcpConnectionInfo* info) {
      info->flags |= FILTER_FLAG_TRACK;
    };
    TcpConnectionInfo info = MakeTcpInfo(443);
    Feed(TCP_CONNECT_REQUEST, ID, &info, sizeof(info));
    RunAllJobs();
  }

  std::vector<std::string> Inbound() {
    std::vector<std::string> data;
    for (const Call& call : Recorded().CallsOf(Slot::TCP_INBOUND, ID)) data.push_back(call.data);
    return data;
  }
};

TEST_F(HandlerJobTest, BatchOfRecordsForOneEndpointIsOneJobAndOneChunk) {
  OpenTracked();
  PauseHandlers(true);
  FeedBytes(TCP_INBOUND_DATA, ID, "one ");
  FeedBytes(TCP_INBOUND_DATA, ID, "two ");
  FeedBytes(TCP_INBOUND_DATA, ID, "three");
  PauseHandlers(false);
  EXPECT_EQ(RunHandlerJobs(), 1);
  EXPECT_EQ(Inbound(), (std::vector<std::string>{"one two three"}));
}

// The reader keeps going while a callback runs: what it adds for the busy
// endpoint waits, then runs as one more job.
TEST_F(HandlerJobTest, RecordsArrivingDuringTheJobMakeExactlyOneMoreJob) {
  OpenTracked();
  bool fed = false;
  Recorded().hooks.after = [&fed](const Call& call) {
    if (call.slot != Slot::TCP_INBOUND || fed) return;
    fed = true;
    FeedBytes(TCP_INBOUND_DATA, ID, "later-1 ");
    FeedBytes(TCP_INBOUND_DATA, ID, "later-2");
    EXPECT_EQ(handlerQueue.NextJob(), nullptr);
  };
  FeedBytes(TCP_INBOUND_DATA, ID, "first");
  EXPECT_EQ(RunHandlerJobs(), 2);
  EXPECT_EQ(Inbound(), (std::vector<std::string>{"first", "later-1 later-2"}));
}

// Data records may exceed a chunk: they are split, never written past it.
TEST_F(HandlerJobTest, OversizedDataRecordIsSplitIntoChunks) {
  OpenTracked();
  std::string data;
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  FeedBytes(TCP_INBOUND_DATA, ID, data);
  FeedBytes(TCP_INBOUND_DATA, ID, "+tail");
  RunHandlerJobs();
  std::vector<std::string> chunks = Inbound();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), TCP_CHUNK_ROOM);
  EXPECT_EQ(chunks[1].size(), TCP_CHUNK_ROOM);
  EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], data + "+tail");
}

// The peer's end of stream stays a separate, empty delivery.
TEST_F(HandlerJobTest, DataNeverJoinsAnEndOfStreamChunk) {
  OpenTracked();
  FeedBytes(TCP_INBOUND_DATA, ID, "before");
  Feed(TCP_INBOUND_DATA, ID);
  FeedBytes(TCP_INBOUND_DATA, ID, "after");
  RunHandlerJobs();
  EXPECT_EQ(Inbound(), (std::vector<std::string>{"before", "", "after"}));
}

TEST_F(HandlerJobTest, ClosedIsDeliveredOnceAfterTheDataAndTheEndpointGoes) {
  OpenTracked();
  FeedBytes(TCP_OUTBOUND_DATA, ID, "request");
  Feed(TCP_CLOSED, ID);
  Feed(TCP_CLOSED, ID);
  RunAllJobs();
  Feed(TCP_CLOSED, ID);
  RunAllJobs();
  std::vector<Call> calls = Recorded().Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].slot, Slot::TCP_OUTBOUND);
  EXPECT_EQ(calls.back().slot, Slot::TCP_CLOSED);
  EXPECT_EQ(Recorded().CallsOf(Slot::TCP_CLOSED, ID).size(), 1u);
  EXPECT_EQ(InjectTcpInbound(ID, "x", 1), INVALID_ENDPOINT_ID);
}

// A flush job writes with the API lock released; the handler job that
// discards the endpoint at its connect reply may run meanwhile. The flush
// job must find the endpoint gone, not freed under it.
TEST_F(HandlerJobTest, EndpointDiscardedWhileAFlushWritesIsLeftAlone) {
  TcpConnectionInfo info = MakeTcpInfo(443);
  Feed(TCP_CONNECT_REQUEST, ID, &info, sizeof(info));  // untracked: discarded at the reply
  ASSERT_EQ(InjectTcpInbound(ID, "first", 5), SUCCESS);
  ASSERT_EQ(InjectTcpInbound(ID, nullptr, 0), SUCCESS);
  io.duringWrite = [](const WrittenRecord& written) {
    if (written.code != TCP_INBOUND_DATA) return;
    RunHandlerJobs();
    // Cached blocks go back to the heap, so that the address sanitizer sees
    // any touch of a released endpoint.
    Pool().Clear();
  };
  RunFlushJobs();
  io.duringWrite = nullptr;
  EXPECT_EQ(io.WritesWithCode(TCP_CONNECT_REQUEST).size(), 1u);
  EXPECT_EQ(io.WritesWithCode(TCP_INBOUND_DATA).size(), 1u);
  EXPECT_EQ(InjectTcpInbound(ID, "x", 1), INVALID_ENDPOINT_ID);
}

}  // namespace
}  // namespace pfapi_test
