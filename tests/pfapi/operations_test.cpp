/*
 * Tests the public API operations against a recording test driver: status names, repeated start,
 * rule records, TCP and UDP injection, option records, close, process paths, and behaviour after a
 * stop, a restart or a failed start. OperationsTest starts the driver through ApiTest with the
 * recording handler table. Its helpers open endpoints by feeding driver records and running jobs,
 * and each test then inspects the records the driver was asked to write. StartFailureTest attaches
 * the test driver without starting, so every test there controls how the start goes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "pfapi/block_pool.h"
#include "pfapi/pfapi.h"
#include "platform/last_error.h"
#include "tests/pfapi/recording_handlers.h"

namespace pfapi_test {
namespace {

using namespace pfapi;

constexpr EndpointId TCP_ID = 77;
constexpr EndpointId UDP_ID = 88;

class OperationsTest : public ApiTest {
 protected:
  // FILTER_FLAG_TRACK is ORed into the reply so that the endpoint is kept after the connect. The
  // connect reply's write is cleared so that tests see only their own writes.
  void OpenTcp(EndpointId id) {
    Recorded().hooks.tcpConnect = [](EndpointId, TcpConnectionInfo* info) {
      info->flags |= FILTER_FLAG_TRACK;
    };
    TcpConnectionInfo info = MakeTcpInfo(80);
    Feed(TCP_CONNECT_REQUEST, id, &info, sizeof(info));
    RunAllJobs();
    io.ClearWrites();
  }

  // Only the address family is set; UDP_OPENED leaves no write to clear.
  void OpenUdp(EndpointId id) {
    UdpSocketInfo info{};
    info.family = AF_INET;
    Feed(UDP_OPENED, id, &info, sizeof(info));
    RunAllJobs();
  }

  // Payload sizes in write order; a 0 is an end-of-stream marker.
  std::vector<uint32_t> WrittenLengths(uint32_t code) {
    std::vector<uint32_t> lengths;
    for (const WrittenRecord& written : io.WritesWithCode(code)) {
      lengths.push_back(static_cast<uint32_t>(written.payload.size()));
    }
    return lengths;
  }
};

TEST_F(OperationsTest, StatusNamesAreTheOnesThePrintsUse) {
  EXPECT_STREQ(StatusName(SUCCESS), "SUCCESS");
  EXPECT_STREQ(StatusName(INVALID_ENDPOINT_ID), "INVALID_ENDPOINT_ID");
  EXPECT_STREQ(StatusName(REBOOT_REQUIRED), "REBOOT_REQUIRED");
  // A code with no name maps to "UNKNOWN".
  EXPECT_STREQ(StatusName(-99), "UNKNOWN");
}

// A second StartDriver while running reports SUCCESS but keeps the first device name and handler
// table. The ADD_FAILURE slot fails the test if the second table is ever called.
TEST_F(OperationsTest, SecondStartSucceedsAndKeepsTheFirstTable) {
  EventHandlerTable other = RecordingTable();
  other.OnUdpOpened = [](EndpointId, UdpSocketInfo*) { ADD_FAILURE() << "second table used"; };
  EXPECT_EQ(StartDriver("other", &other), SUCCESS);
  EXPECT_EQ(io.openedName, "test");
  OpenUdp(UDP_ID);
  EXPECT_EQ(Recorded().CallsOf(Slot::UDP_OPENED, UDP_ID).size(), 1u);
}

// InstallRule with false writes ADD_RULE_TAIL and with true writes ADD_RULE_HEAD. Rule records
// carry endpoint id 0 and begin with the FilterRule bytes, and CLEAR_RULES has an empty payload.
TEST_F(OperationsTest, RulesGoToTheDriverAsRecords) {
  FilterRule rule{};
  rule.protocol = 6;
  rule.flags = 0x10;
  EXPECT_EQ(InstallRule(&rule, false), SUCCESS);
  EXPECT_EQ(InstallRule(&rule, true), SUCCESS);
  EXPECT_EQ(ClearRules(), SUCCESS);
  std::vector<WrittenRecord> writes = io.Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].code, ADD_RULE_TAIL);
  EXPECT_EQ(writes[1].code, ADD_RULE_HEAD);
  EXPECT_EQ(writes[2].code, CLEAR_RULES);
  EXPECT_EQ(writes[0].id, 0u);
  ASSERT_EQ(writes[0].payload.size(), 83u);
  EXPECT_EQ(std::memcmp(writes[0].payload.data(), &rule, sizeof(rule)), 0);
  EXPECT_TRUE(writes[2].payload.empty());

  // The driver's failure status comes back from ClearRules unchanged.
  io.FailWritesOfCode(CLEAR_RULES, IO_ERROR);
  EXPECT_EQ(ClearRules(), IO_ERROR);
}

// Both directions chunk alike: 8192-byte chunks filled before a new one is
// started, and an end-of-stream marker that data never joins.
TEST_F(OperationsTest, TcpInjectionIsChunkedAndFlushed) {
  // Worked example: 20000 bytes fill 8192 + 8192, leaving 3616. The 100 bytes top that chunk up to
  // 3716, the empty call adds a 0-length marker, and "tail" starts a fresh 4-byte chunk instead of
  // joining the marker.
  OpenTcp(TCP_ID);
  struct Direction {
    Status (*inject)(EndpointId, const char*, int);
    uint32_t code;
  };
  for (Direction direction : {Direction{InjectTcpInbound, TCP_INBOUND_DATA},
                              Direction{InjectTcpOutbound, TCP_OUTBOUND_DATA}}) {
    SCOPED_TRACE(direction.code);
    io.ClearWrites();
    std::string big(20000, 'a');
    std::string small(100, 'b');
    EXPECT_EQ(direction.inject(TCP_ID, big.data(), 20000), SUCCESS);
    EXPECT_EQ(direction.inject(TCP_ID, small.data(), 100), SUCCESS);
    EXPECT_EQ(direction.inject(TCP_ID, nullptr, 0), SUCCESS);
    EXPECT_EQ(direction.inject(TCP_ID, "tail", 4), SUCCESS);
    RunFlushJobs();
    EXPECT_EQ(WrittenLengths(direction.code), (std::vector<uint32_t>{8192, 8192, 3716, 0, 4}));
    std::string written;
    for (const WrittenRecord& record : io.WritesWithCode(direction.code)) {
      EXPECT_EQ(record.id, TCP_ID);
      written.append(record.payload.begin(), record.payload.end());
    }
    // The chunks join back into exactly the injected bytes, in order.
    EXPECT_EQ(written, big + small + "tail");
  }
  // The queues drained, so the callbacks hear that more may be injected.
  RunHandlerJobs();
  EXPECT_EQ(Recorded().CallsOf(Slot::TCP_INBOUND_READY, TCP_ID).size(), 1u);
  EXPECT_EQ(Recorded().CallsOf(Slot::TCP_OUTBOUND_READY, TCP_ID).size(), 1u);
}

// A chunk the driver refuses stays queued. The driver's next TCP_INBOUND_READY record causes
// another flush, which writes the same 3 bytes exactly once.
TEST_F(OperationsTest, TcpChunkRefusedByTheDriverWaitsForTheNextFlush) {
  OpenTcp(TCP_ID);
  io.FailWritesOfCode(TCP_INBOUND_DATA, FAIL);
  EXPECT_EQ(InjectTcpInbound(TCP_ID, "abc", 3), SUCCESS);
  RunFlushJobs();
  io.FailWritesOfCode(TCP_INBOUND_DATA, SUCCESS);
  io.ClearWrites();
  Feed(TCP_INBOUND_READY, TCP_ID);
  RunFlushJobs();
  ASSERT_EQ(io.WritesWithCode(TCP_INBOUND_DATA).size(), 1u);
  EXPECT_EQ(io.WritesWithCode(TCP_INBOUND_DATA)[0].payload.size(), 3u);
}

// An unknown id gives INVALID_ENDPOINT_ID. A null pointer with a nonzero length, or a negative
// length, gives FAIL, and nothing is queued.
TEST_F(OperationsTest, TcpInjectionRejectsBadArguments) {
  OpenTcp(TCP_ID);
  EXPECT_EQ(InjectTcpInbound(TCP_ID + 1, "x", 1), INVALID_ENDPOINT_ID);
  EXPECT_EQ(InjectTcpOutbound(TCP_ID, nullptr, 5), FAIL);
  EXPECT_EQ(InjectTcpOutbound(TCP_ID, "x", -1), FAIL);
  RunFlushJobs();
  EXPECT_TRUE(io.Writes().empty());
}

// Allocations fail after the first one succeeds, so only the first 8192-byte chunk gets a block.
// The call returns FAIL, yet that chunk stays queued and is flushed.
TEST_F(OperationsTest, FailedAllocationKeepsTheChunksAlreadyQueued) {
  OpenTcp(TCP_ID);
  std::string big(20000, 'z');
  Pool().FailAllocationsAfter(1);
  EXPECT_EQ(InjectTcpOutbound(TCP_ID, big.data(), 20000), FAIL);
  // SIZE_MAX lifts the allocation limit again for the flush.
  Pool().FailAllocationsAfter(SIZE_MAX);
  RunFlushJobs();
  EXPECT_EQ(WrittenLengths(TCP_OUTBOUND_DATA), (std::vector<uint32_t>{8192}));
}

// MAX_DATAGRAM_LENGTH bytes is accepted and one byte more is refused. A null address or null data
// is refused, and an unknown id is reported as INVALID_ENDPOINT_ID.
TEST_F(OperationsTest, DatagramLimitAndArguments) {
  OpenUdp(UDP_ID);
  std::vector<char> data(MAX_DATAGRAM_LENGTH + 1, 'd');
  std::vector<unsigned char> address = MakeDatagramPayload(53, "", "");
  EXPECT_EQ(InjectUdpOutbound(UDP_ID, address.data(), data.data(), MAX_DATAGRAM_LENGTH, nullptr),
            SUCCESS);
  EXPECT_EQ(InjectUdpOutbound(UDP_ID, address.data(), data.data(), MAX_DATAGRAM_LENGTH + 1, nullptr),
            FAIL);
  EXPECT_EQ(InjectUdpOutbound(UDP_ID, nullptr, data.data(), 1, nullptr), FAIL);
  EXPECT_EQ(InjectUdpOutbound(UDP_ID, address.data(), nullptr, 1, nullptr), FAIL);
  EXPECT_EQ(InjectUdpInbound(UDP_ID + 1, address.data(), data.data(), 1, nullptr),
            INVALID_ENDPOINT_ID);
}

TEST_F(OperationsTest, InjectedDatagramIsLaidOutAsARecord) {
  OpenUdp(UDP_ID);
  // An IPv4 address is read for 16 bytes only; the rest of the field is zero.
  unsigned char address[28];
  // The 0xEE filler past the 16-byte sockaddr_in must not reach the record; the expected bytes
  // there stay zero.
  std::memset(address, 0xEE, sizeof(address));
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(5353);
  std::memcpy(address, &remote, sizeof(remote));
  // The options header is followed by three option bytes, and the whole block is copied into the
  // record.
  unsigned char optionBlock[sizeof(UdpOptions) + 3];
  UdpOptions header{9, 3};
  std::memcpy(optionBlock, &header, sizeof(header));
  std::memcpy(optionBlock + sizeof(header), "opt", 3);
  EXPECT_EQ(InjectUdpOutbound(UDP_ID, address, "hello", 5,
                              reinterpret_cast<const UdpOptions*>(optionBlock)),
            SUCCESS);
  RunFlushJobs();
  std::vector<WrittenRecord> writes = io.WritesWithCode(UDP_OUTBOUND_DATA);
  ASSERT_EQ(writes.size(), 1u);
  // Expected layout: a 28-byte address field, the options block, then the 5 data bytes.
  std::vector<unsigned char> expected(28 + sizeof(optionBlock) + 5, 0);
  std::memcpy(expected.data(), &remote, sizeof(remote));
  std::memcpy(expected.data() + 28, optionBlock, sizeof(optionBlock));
  std::memcpy(expected.data() + 28 + sizeof(optionBlock), "hello", 5);
  EXPECT_EQ(writes[0].payload, expected);
}

// The driver takes one injected inbound datagram per readiness record.
TEST_F(OperationsTest, SecondInboundDatagramWaitsForTheDriversReadiness) {
  // The first datagram is written at once. The second waits for the driver's UDP_INBOUND_READY,
  // and the ready callback fires only after that waiting datagram has been written.
  OpenUdp(UDP_ID);
  std::vector<unsigned char> address = MakeDatagramPayload(53, "", "");
  EXPECT_EQ(InjectUdpInbound(UDP_ID, address.data(), "one", 3, nullptr), SUCCESS);
  EXPECT_EQ(InjectUdpInbound(UDP_ID, address.data(), "two", 3, nullptr), SUCCESS);
  RunAllJobs();
  ASSERT_EQ(io.WritesWithCode(UDP_INBOUND_DATA).size(), 1u);
  EXPECT_TRUE(Recorded().CallsOf(Slot::UDP_INBOUND_READY, UDP_ID).empty());

  Feed(UDP_INBOUND_READY, UDP_ID);
  RunAllJobs();
  std::vector<WrittenRecord> writes = io.WritesWithCode(UDP_INBOUND_DATA);
  ASSERT_EQ(writes.size(), 2u);
  // The datagram's data sits at the end of its record.
  EXPECT_EQ(std::string(writes[1].payload.end() - 3, writes[1].payload.end()), "two");
  EXPECT_EQ(Recorded().CallsOf(Slot::UDP_INBOUND_READY, UDP_ID).size(), 1u);

  // With nothing outstanding, the next injection is flushed at once again.
  Feed(UDP_INBOUND_READY, UDP_ID);
  RunAllJobs();
  EXPECT_EQ(InjectUdpInbound(UDP_ID, address.data(), "three", 5, nullptr), SUCCESS);
  RunAllJobs();
  EXPECT_EQ(io.WritesWithCode(UDP_INBOUND_DATA).size(), 3u);
}

// The value length must be 4; 3 and a null value are refused, and an unknown id gives
// INVALID_ENDPOINT_ID.
TEST_F(OperationsTest, SetTcpOptionWritesTheOptionRecord) {
  OpenTcp(TCP_ID);
  uint32_t one = 1;
  EXPECT_EQ(SetTcpOption(TCP_ID, 1, &one, 3), FAIL);
  EXPECT_EQ(SetTcpOption(TCP_ID, 1, nullptr, 4), FAIL);
  EXPECT_EQ(SetTcpOption(TCP_ID + 1, 1, &one, 4), INVALID_ENDPOINT_ID);
  EXPECT_EQ(SetTcpOption(TCP_ID, 1, &one, 4), SUCCESS);
  std::vector<WrittenRecord> writes = io.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].code, SET_TCP_OPTION);
  EXPECT_EQ(writes[0].id, TCP_ID);
  const uint32_t expected[] = {0x401, 0, 0x200, 0x300, 1, 4, 1};
  // The first 28 bytes are compared as seven 32-bit words, and the last three bytes must be zero.
  ASSERT_EQ(writes[0].payload.size(), 4u + 27u);
  EXPECT_EQ(std::memcmp(writes[0].payload.data(), expected, sizeof(expected)), 0);
  EXPECT_EQ(std::vector<unsigned char>(writes[0].payload.end() - 3, writes[0].payload.end()),
            std::vector<unsigned char>(3, 0));
}

// An unknown id is still passed to the driver and reports SUCCESS. For a known endpoint, an empty
// outbound chunk, the end-of-stream marker, is also flushed.
TEST_F(OperationsTest, CloseTcpConnectionEndsTheOutboundStream) {
  OpenTcp(TCP_ID);
  EXPECT_EQ(CloseTcpConnection(TCP_ID), SUCCESS);
  EXPECT_EQ(CloseTcpConnection(999), SUCCESS);
  EXPECT_EQ(io.CloseTcpCalls(), (std::vector<EndpointId>{TCP_ID, 999}));
  RunFlushJobs();
  EXPECT_EQ(WrittenLengths(TCP_OUTBOUND_DATA), (std::vector<uint32_t>{0}));
}

// A capacity one below PROCESS_PATH_MIN_CAPACITY fails and sets ERROR_NOT_ENOUGH_MEMORY, and a
// null buffer fails. The path for process 31 comes from the test driver.
TEST_F(OperationsTest, ProcessPathNeedsRoomForAFullPath) {
  std::vector<wchar_t> buffer(PROCESS_PATH_MIN_CAPACITY);
  platform::SetLastError(0);
  EXPECT_FALSE(GetProcessPath(1, buffer.data(), PROCESS_PATH_MIN_CAPACITY - 1));
  EXPECT_EQ(platform::LastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(GetProcessPath(1, nullptr, PROCESS_PATH_MIN_CAPACITY));
  ASSERT_TRUE(GetProcessPath(31, buffer.data(), PROCESS_PATH_MIN_CAPACITY));
  EXPECT_EQ(std::wstring(buffer.data()), L"C:\\proc\\31");
}

// After a stop, most operations return NOT_INITIALIZED, but CloseTcpConnection returns FAIL and
// GetProcessPath returns false. None of them writes anything.
TEST_F(OperationsTest, EveryOperationFailsAfterStop) {
  OpenTcp(TCP_ID);
  OpenUdp(UDP_ID);
  StopDriver();
  FilterRule rule{};
  uint32_t one = 1;
  std::vector<unsigned char> address = MakeDatagramPayload(53, "", "");
  wchar_t path[PROCESS_PATH_MIN_CAPACITY];
  EXPECT_EQ(InstallRule(&rule, false), NOT_INITIALIZED);
  EXPECT_EQ(ClearRules(), NOT_INITIALIZED);
  EXPECT_EQ(InjectTcpInbound(TCP_ID, "x", 1), NOT_INITIALIZED);
  EXPECT_EQ(InjectTcpOutbound(TCP_ID, "x", 1), NOT_INITIALIZED);
  EXPECT_EQ(InjectUdpInbound(UDP_ID, address.data(), "x", 1, nullptr), NOT_INITIALIZED);
  EXPECT_EQ(InjectUdpOutbound(UDP_ID, address.data(), "x", 1, nullptr), NOT_INITIALIZED);
  EXPECT_EQ(SetTcpOption(TCP_ID, 1, &one, 4), NOT_INITIALIZED);
  EXPECT_EQ(CloseTcpConnection(TCP_ID), FAIL);
  EXPECT_FALSE(GetProcessPath(1, path, PROCESS_PATH_MIN_CAPACITY));
  EXPECT_TRUE(io.Writes().empty());
  // Records arriving after the stop reach nobody.
  FeedBytes(TCP_INBOUND_DATA, TCP_ID, "late");
  // No handler job runs for the late record.
  EXPECT_EQ(RunHandlerJobs(), 0);
}

// A record that was queued before the stop is dropped, and the endpoint opened in the earlier run
// is unknown after the restart.
TEST_F(OperationsTest, RestartFindsNoEndpointOfTheEarlierRun) {
  OpenTcp(TCP_ID);
  FeedBytes(TCP_INBOUND_DATA, TCP_ID, "queued but never delivered");
  StopDriver();
  ASSERT_EQ(StartDriver("test", &RecordingTable()), SUCCESS);
  EXPECT_EQ(RunHandlerJobs(), 0);
  EXPECT_EQ(InjectTcpInbound(TCP_ID, "x", 1), INVALID_ENDPOINT_ID);
  EXPECT_TRUE(Recorded().CallsOf(Slot::TCP_INBOUND, TCP_ID).empty());
}

// Unlike ApiTest, this fixture does not start the driver; TearDown stops it and detaches the test
// driver.
class StartFailureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    StopDriver();
    SetDriverIo(nullptr);
  }
  TestDriverIo io;
};

// An open failure status is returned as it is. A reader that fails to start gives FAIL and closes
// the device again; the API stays stopped in every case.
TEST_F(StartFailureTest, FailedStartLeavesTheApiStopped) {
  SetDriverIo(&io);
  for (Status openStatus : {FAIL, REBOOT_REQUIRED}) {
    io.openStatus = openStatus;
    EXPECT_EQ(StartDriver("test", &RecordingTable()), openStatus);
    EXPECT_EQ(ClearRules(), NOT_INITIALIZED);
  }
  io.openStatus = SUCCESS;
  io.readerStatus = FAIL;
  EXPECT_EQ(StartDriver("test", &RecordingTable()), FAIL);
  EXPECT_FALSE(io.IsOpen());
  EXPECT_EQ(ClearRules(), NOT_INITIALIZED);
}

// A table with an empty slot, or no table at all, is refused before the device is opened, so no
// name is recorded.
TEST_F(StartFailureTest, TableWithAnEmptySlotIsRefusedBeforeOpening) {
  SetDriverIo(&io);
  EventHandlerTable table = RecordingTable();
  table.OnUdpOutboundReady = nullptr;
  EXPECT_EQ(StartDriver("test", &table), FAIL);
  EXPECT_EQ(StartDriver("test", nullptr), FAIL);
  EXPECT_TRUE(io.openedName.empty());
}

}  // namespace
}  // namespace pfapi_test
