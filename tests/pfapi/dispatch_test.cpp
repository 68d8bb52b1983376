/*
 * Tests how pfapi dispatch turns driver records into callback calls, replies and flow-control
 * writes. DispatchTest builds on ApiTest: records go in through Feed, queued jobs run through the
 * Run helpers, writes appear on io, and callback calls on Recorded(). Hooks decide what a callback
 * does with a record. Tests then check replies, close calls, tracking, delivered data, and suspend
 * and resume writes.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "pfapi/api_state.h"
#include "pfapi/endpoint.h"
#include "tests/pfapi/recording_handlers.h"

namespace pfapi_test {
namespace {

using namespace pfapi;

constexpr EndpointId ID = 4711;
// Packed record fields are compared as copies (unary +): a reference to one
// would be misaligned.

class DispatchTest : public ApiTest {
 protected:
  // Injecting zero bytes serves as a probe: it returns SUCCESS only for an endpoint the API
  // tracks.
  bool TcpTracked(EndpointId id) { return InjectTcpInbound(id, nullptr, 0) == SUCCESS; }

  void TrackEveryConnect() {
    Recorded().hooks.tcpConnect = [](EndpointId, TcpConnectionInfo* info) {
      info->flags = FILTER_FLAG_TRACK;
    };
  }

  // A tracked connection whose connect request has been handled.
  void ConnectTracked(EndpointId id) {
    TrackEveryConnect();
    TcpConnectionInfo info = MakeTcpInfo(80);
    Feed(TCP_CONNECT_REQUEST, id, &info, sizeof(info));
    RunHandlerJobs();
  }
};

struct ConnectCase {
  uint32_t flags;
  bool replied;
  bool closed;
  bool tracked;
};

// What the API does with a connect request depends on the flags the callback
// leaves in it.
TEST_F(DispatchTest, ConnectRequestReplyFollowsTheCallbacksFlags) {
  // NO_REPLY with TRACK tracks silently; CLOSE replies and closes; TRACK replies and tracks; the
  // unknown flag 0x10 replies and nothing more.
  const ConnectCase cases[] = {
      {FILTER_FLAG_NO_REPLY | FILTER_FLAG_TRACK, false, false, true},
      {FILTER_FLAG_CLOSE, true, true, false},
      {FILTER_FLAG_TRACK, true, false, true},
      {0x10, true, false, false},
  };
  EndpointId id = 100;
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.flags);
    ++id;
    io.ClearWrites();
    Recorded().hooks.tcpConnect = [&c](EndpointId, TcpConnectionInfo* info) {
      info->flags = c.flags;
      info->remote.port = 0x3930;  // rewritten destination
    };
    TcpConnectionInfo info = MakeTcpInfo(80);
    Feed(TCP_CONNECT_REQUEST, id, &info, sizeof(info));
    RunHandlerJobs();
    std::vector<WrittenRecord> replies = io.WritesWithCode(TCP_CONNECT_REQUEST);
    ASSERT_EQ(replies.size(), c.replied ? 1u : 0u);
    if (c.replied) {
      EXPECT_EQ(replies[0].id, id);
      TcpConnectionInfo reply = PayloadAs<TcpConnectionInfo>(replies[0]);
      EXPECT_EQ(+reply.flags, c.flags);
      EXPECT_EQ(+reply.remote.port, 0x3930);
      // The reply keeps the request's process id while carrying the callback's flags and port.
      EXPECT_EQ(+reply.processId, +info.processId);
    }
    std::vector<EndpointId> closes = io.CloseTcpCalls();
    // A close counts only if the last close call was for this connection's id.
    EXPECT_EQ(!closes.empty() && closes.back() == id, c.closed);
    EXPECT_EQ(TcpTracked(id), c.tracked);
    // Data after the connect reaches the inbound callback only on a tracked connection.
    FeedBytes(TCP_INBOUND_DATA, id, "data");
    RunAllJobs();
    EXPECT_EQ(Recorded().CallsOf(Slot::TCP_INBOUND, id).size(), c.tracked ? 1u : 0u);
  }
}

TEST_F(DispatchTest, UdpConnectRequestIsAnsweredUnlessSuppressed) {
  UdpSocketInfo socket{};
  socket.family = AF_INET;
  Feed(UDP_OPENED, ID, &socket, sizeof(socket));
  Feed(UDP_OPENED, ID + 1, &socket, sizeof(socket));
  Recorded().hooks.udpConnect = [](EndpointId id, UdpConnectRequest* request) {
    if (id == ID + 1) request->flags |= FILTER_FLAG_NO_REPLY;
    request->remote.port = 0x3500;
  };
  UdpConnectRequest request{};
  request.family = AF_INET;
  Feed(UDP_CONNECT_REQUEST, ID, &request, sizeof(request));
  Feed(UDP_CONNECT_REQUEST, ID + 1, &request, sizeof(request));
  // A request for a socket the API never saw still gets its answer.
  Feed(UDP_CONNECT_REQUEST, ID + 2, &request, sizeof(request));
  RunAllJobs();
  std::vector<WrittenRecord> replies = io.WritesWithCode(UDP_CONNECT_REQUEST);
  // ID + 1 set NO_REPLY, so only ID and ID + 2 are answered, in feed order.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].id, ID);
  EXPECT_EQ(+PayloadAs<UdpConnectRequest>(replies[0]).remote.port, 0x3500);
  EXPECT_EQ(replies[1].id, ID + 2);
}

TEST_F(DispatchTest, EstablishedRecordCarriesTheRefreshedLocalAddress) {
  io.refreshSucceeds = true;
  io.refreshedLocal.family = AF_INET;
  io.refreshedLocal.port = 0x1234;
  TcpConnectionInfo info = MakeTcpInfo(80);
  Feed(TCP_ESTABLISHED, ID, &info, sizeof(info));
  Feed(TCP_ESTABLISHED, ID + 1, &info, sizeof(info) - 1);  // short: dropped
  RunHandlerJobs();
  std::vector<Call> established = Recorded().CallsOf(Slot::TCP_ESTABLISHED, ID);
  ASSERT_EQ(established.size(), 1u);
  // The local port comes from io's refresh; the remote port is the one in the fed record.
  EXPECT_EQ(+established[0].tcpInfo.local.port, 0x1234);
  EXPECT_EQ(+established[0].tcpInfo.remote.port, +info.remote.port);
  EXPECT_TRUE(Recorded().CallsOf(Slot::TCP_ESTABLISHED, ID + 1).empty());
}

TEST_F(DispatchTest, FlushRequestIsEchoedAheadOfTheFlush) {
  ConnectTracked(ID);
  io.ClearWrites();
  ASSERT_EQ(InjectTcpOutbound(ID, "data", 4), SUCCESS);
  Feed(TCP_FLUSH_REQUEST, ID);
  // One flush job runs. It writes the empty-payload echo before the queued outbound data.
  EXPECT_EQ(RunFlushJobs(), 1);
  std::vector<WrittenRecord> writes = io.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].code, TCP_FLUSH_REQUEST);
  EXPECT_EQ(writes[0].id, ID);
  EXPECT_TRUE(writes[0].payload.empty());
  EXPECT_EQ(writes[1].code, TCP_OUTBOUND_DATA);
}

TEST_F(DispatchTest, TcpDataForAnUnknownEndpointIsDropped) {
  FeedBytes(TCP_INBOUND_DATA, ID, "nobody");
  RunAllJobs();
  EXPECT_TRUE(Recorded().Calls().empty());
}

TEST_F(DispatchTest, DatagramsAreDeliveredWithAddressAndOptions) {
  std::vector<unsigned char> payload = MakeDatagramPayload(53, "opt", "query");
  // No open record came first: the socket is created from the datagram.
  Feed(UDP_OUTBOUND_DATA, ID, payload.data(), payload.size());
  Feed(UDP_OUTBOUND_DATA, ID, payload.data(), payload.size());
  RunHandlerJobs();
  std::vector<Call> outbound = Recorded().CallsOf(Slot::UDP_OUTBOUND, ID);
  ASSERT_EQ(outbound.size(), 2u);
  EXPECT_EQ(outbound[0].data, "query");
  EXPECT_EQ(outbound[0].options, "opt");
  EXPECT_EQ(+outbound[0].remote.family, AF_INET);
  // The datagram payload opens with the 16-byte remote address, delivered unchanged.
  EXPECT_EQ(std::memcmp(&outbound[0].remote, payload.data(), 16), 0);
}

TEST_F(DispatchTest, MalformedOrOversizedDatagramsAreRefused) {
  std::vector<unsigned char> lying = MakeDatagramPayload(53, "", "abc");
  UdpOptions options{0, 4};  // claims one byte more than the record holds
  std::memcpy(lying.data() + UDP_OPTIONS_OFFSET, &options, sizeof(options));
  Feed(UDP_INBOUND_DATA, ID, lying.data(), lying.size());
  std::vector<unsigned char> truncated = MakeDatagramPayload(53, "", "");
  // One byte short of the datagram header.
  Feed(UDP_INBOUND_DATA, ID, truncated.data(), UDP_PAYLOAD_HEADER_SIZE - 1);
  std::vector<unsigned char> oversized =
      MakeDatagramPayload(53, "", std::string(UDP_CHUNK_ROOM - UDP_PAYLOAD_HEADER_SIZE + 1, 'x'));
  Feed(UDP_INBOUND_DATA, ID, oversized.data(), oversized.size());
  std::vector<unsigned char> largest =
      MakeDatagramPayload(53, "", std::string(UDP_CHUNK_ROOM - UDP_PAYLOAD_HEADER_SIZE, 'y'));
  Feed(UDP_INBOUND_DATA, ID, largest.data(), largest.size());
  RunHandlerJobs();
  std::vector<Call> inbound = Recorded().CallsOf(Slot::UDP_INBOUND, ID);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].data.size(), UDP_CHUNK_ROOM - UDP_PAYLOAD_HEADER_SIZE);
}

TEST_F(DispatchTest, BatchEndsAtAPartialRecord) {
  std::vector<unsigned char> batch;
  UdpSocketInfo socket{};
  for (EndpointId id : {1, 2}) {
    std::vector<unsigned char> record = MakeRecord(UDP_OPENED, id, &socket, sizeof(socket));
    batch.insert(batch.end(), record.begin(), record.end());
  }
  std::vector<unsigned char> cut = MakeRecord(UDP_OPENED, 3, &socket, sizeof(socket));
  batch.insert(batch.end(), cut.begin(), cut.end());
  // The third record's payload runs past the byte count: not dispatched.
  DispatchBatch(batch.data(), batch.size() - 1);
  RunHandlerJobs();
  EXPECT_EQ(Recorded().Calls().size(), 2u);
  EXPECT_TRUE(Recorded().CallsOf(Slot::UDP_OPENED, 3).empty());
  // A trailing part shorter than a header is left alone too.
  DispatchBatch(cut.data(), sizeof(DriverRecord) - 1);
  // No job is queued for the header-sized remainder.
  EXPECT_EQ(RunHandlerJobs(), 0);
}

struct SuspendCase {
  uint32_t code;
  uint32_t bytes;
  bool suspended;
};

// Data from the driver is held back once an endpoint has queued its limit,
// and let go once the callbacks have drained it.
TEST_F(DispatchTest, SuspendAtTheLimitAndResumeWhenDrained) {
  // In each pair one byte below the limit does nothing and exactly the limit suspends. Inbound and
  // outbound data have separate limits.
  const SuspendCase cases[] = {
      {TCP_INBOUND_DATA, SUSPEND_LIMIT_BYTES - 1, false},
      {TCP_INBOUND_DATA, SUSPEND_LIMIT_BYTES, true},
      {TCP_OUTBOUND_DATA, OUTBOUND_INDICATED_LIMIT_BYTES - 1, false},
      {TCP_OUTBOUND_DATA, OUTBOUND_INDICATED_LIMIT_BYTES, true},
  };
  TrackEveryConnect();
  std::string chunk(TCP_CHUNK_ROOM, 'q');
  EndpointId id = 200;
  for (const SuspendCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.bytes);
    ++id;
    io.ClearWrites();
    TcpConnectionInfo info = MakeTcpInfo(80);
    Feed(TCP_CONNECT_REQUEST, id, &info, sizeof(info));
    RunAllJobs();
    for (uint32_t fed = 0; fed < c.bytes;) {
      // Parts are at most TCP_CHUNK_ROOM bytes; the last may be shorter.
      uint32_t part = std::min<uint32_t>(TCP_CHUNK_ROOM, c.bytes - fed);
      Feed(c.code, id, chunk.data(), part);
      fed += part;
    }
    // The suspend is written while feeding, before any callback has run.
    EXPECT_EQ(io.WritesWithCode(TCP_SUSPEND).size(), c.suspended ? 1u : 0u);
    RunHandlerJobs();
    // Running the callbacks drains the queue, so a suspended endpoint is resumed.
    EXPECT_EQ(io.WritesWithCode(TCP_RESUME).size(), c.suspended ? 1u : 0u);
  }
}

// The resume check allows exactly the limit: a callback that hands all the
// data straight back leaves 0x800000 bytes queued for injection.
TEST_F(DispatchTest, CountOfExactlyTheLimitPermitsResumption) {
  ConnectTracked(ID);
  // Each inbound chunk is injected straight back, so the injection queue grows by exactly the data
  // fed.
  Recorded().hooks.after = [](const Call& call) {
    if (call.slot == Slot::TCP_INBOUND) {
      EXPECT_EQ(InjectTcpInbound(call.id, call.data.data(), static_cast<int>(call.data.size())),
                SUCCESS);
    }
  };
  std::string chunk(TCP_CHUNK_ROOM, 'r');
  for (uint32_t fed = 0; fed < SUSPEND_LIMIT_BYTES; fed += TCP_CHUNK_ROOM) {
    Feed(TCP_INBOUND_DATA, ID, chunk.data(), chunk.size());
  }
  ASSERT_EQ(io.WritesWithCode(TCP_SUSPEND).size(), 1u);
  RunHandlerJobs();
  EXPECT_EQ(TcpEndpoints().Find(ID)->inboundInjection.bytes, SUSPEND_LIMIT_BYTES);
  EXPECT_EQ(io.WritesWithCode(TCP_RESUME).size(), 1u);
}

TEST_F(DispatchTest, RefusedSuspendIsAskedAgain) {
  ConnectTracked(ID);
  // The first suspend write is refused, so more data after writes succeed again must send the
  // request once more.
  io.FailWritesOfCode(TCP_SUSPEND, FAIL);
  std::string chunk(OUTBOUND_INDICATED_LIMIT_BYTES, 'o');
  Feed(TCP_OUTBOUND_DATA, ID, chunk.data(), chunk.size());
  io.FailWritesOfCode(TCP_SUSPEND, SUCCESS);
  Feed(TCP_OUTBOUND_DATA, ID, "more", 4);
  Feed(TCP_OUTBOUND_DATA, ID, "more", 4);
  EXPECT_EQ(io.WritesWithCode(TCP_SUSPEND).size(), 2u);
}

}  // namespace
}  // namespace pfapi_test
