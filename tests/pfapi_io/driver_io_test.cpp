// The driver I/O layer against a driver side speaking the channel protocol
// from inside the test, so that each batch, write and device control can be
// staged exactly.
#include "pfapi/driver_io.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pfapi/pfapi.h"
#include "platform/drives.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "tests/pfapi_io/channel_peer.h"
#include "tests/pfapi_io/test_handlers.h"

namespace pfapi_test {
namespace {

using namespace pfapi;

// Upper bound for each wait on the API's reader or workers.
constexpr int WAIT_MS = 10000;

// Every record built here has the same size, which the batch arithmetic in the first test relies
// on.
std::vector<unsigned char> UdpOpened(EndpointId id) {
  UdpSocketInfo info{};
  info.processId = 1000;
  info.family = AF_INET;
  info.local.family = AF_INET;
  return RecordBytes(UDP_OPENED, id, PayloadOf(info));
}

void Append(std::vector<unsigned char>* batch, const std::vector<unsigned char>& record) {
  batch->insert(batch->end(), record.begin(), record.end());
}

// True once at least count UDP_OPENED callbacks have been observed.
bool OpenedCount(size_t count) {
  return WaitObserved([count](const Observed& o) { return o.udpOpened.size() >= count; }, WAIT_MS);
}

class DriverIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears registry, drive and observation state, so results from earlier tests do not carry
    // over.
    platform::ResetRegistry();
    platform::ResetDrivesForTesting();
    ResetObserved();
  }

  void Start(uint64_t inboundSize = 4096, uint64_t outboundSize = 4096) {
    // The peer is created first so the control device is listening when StartDriver opens it.
    peer_ = std::make_unique<ChannelPeer>(name_, inboundSize, outboundSize);
    ASSERT_EQ(SUCCESS, StartDriver(name_.c_str(), TestHandlers()));
  }

  void TearDown() override {
    StopDriver();
    peer_.reset();
    HoldUdpOpened(false);
  }

  uint64_t NextRead() {
    uint64_t sequence = 0;
    EXPECT_TRUE(peer_->NextReadRequest(&sequence, WAIT_MS));
    return sequence;
  }

  // The process id in the device name keeps concurrent test runs from sharing a device.
  std::string name_ = "h6io" + std::to_string(getpid());
  std::unique_ptr<ChannelPeer> peer_;
};

TEST_F(DriverIoTest, BatchesAreParsedWithinTheByteCountAndTheBuffer) {
  Start();
  // A byte count beyond the inbound buffer is clipped to it: a buffer filled
  // exactly with records is parsed to its end and no further.
  std::vector<unsigned char> full;
  EndpointId id = 1;
  while (full.size() + 2 * UdpOpened(id).size() <= 4096) Append(&full, UdpOpened(id++));
  const size_t fillerPayload = 4096 - full.size() - sizeof(DriverRecord);
  Append(&full, RecordBytes(99, 0, std::vector<unsigned char>(fillerPayload)));
  ASSERT_EQ(4096u, full.size());
  const size_t inFull = id - 1;
  // The claimed 1 MiB far exceeds 4096 bytes, so the reader must stop at the buffer's end.
  peer_->CompleteRead(NextRead(), full, 1 << 20);
  ASSERT_TRUE(OpenedCount(inFull));

  // Ten bytes hold no record; the reader reads again.
  peer_->CompleteRead(NextRead(), std::vector<unsigned char>(10, 0xEE));
  // A record whose payload runs past the byte count ends the batch unread.
  std::vector<unsigned char> cut;
  Append(&cut, UdpOpened(500));
  Append(&cut, UdpOpened(501));
  // Claiming one byte less than the batch leaves 501's payload past the count.
  peer_->CompleteRead(NextRead(), cut, cut.size() - 1);
  peer_->CompleteRead(NextRead(), UdpOpened(502));
  ASSERT_TRUE(OpenedCount(inFull + 2));

  std::vector<EndpointId> opened = Snapshot().udpOpened;
  ASSERT_EQ(inFull + 2, opened.size());
  EXPECT_EQ(500u, opened[inFull]);
  // The callbacks arrive in dispatch order, with 502 directly after 500.
  EXPECT_EQ(502u, opened[inFull + 1]);  // 501 never dispatched
}

TEST_F(DriverIoTest, IpPacketsGoBackAsTheyCameUnlessMarkedToDrop) {
  Start();
  // Builds IP_PACKET_OPTIONS_SIZE bytes of 0x11 with the drop byte set, followed by the text.
  auto packet = [](uint8_t dropByte, const char* bytes) {
    std::vector<unsigned char> payload(IP_PACKET_OPTIONS_SIZE, 0x11);
    payload[IP_PACKET_DROP_BYTE] = dropByte;
    payload.insert(payload.end(), bytes, bytes + std::strlen(bytes));
    return payload;
  };
  std::vector<unsigned char> batch;
  Append(&batch, RecordBytes(IP_PACKET_INBOUND, 7, packet(0xFE, "first")));
  // Per the expectations below, the records marked 0xFE and 0x00 come back and the one marked 0x01
  // does not.
  Append(&batch, RecordBytes(IP_PACKET_OUTBOUND, 8, packet(0x01, "dropped")));
  // Five bytes are shorter than the options block, and per the expectations this record is not
  // written back.
  Append(&batch, RecordBytes(IP_PACKET_OUTBOUND, 9, std::vector<unsigned char>(5)));  // too short
  Append(&batch, RecordBytes(IP_PACKET_OUTBOUND, 10, packet(0x00, "second")));
  peer_->CompleteRead(NextRead(), batch);

  ASSERT_TRUE(peer_->WaitForWrites(2, WAIT_MS));
  // A new read request shows that the batch was finished before the writes are counted.
  NextRead();  // the batch is over: nothing else from it follows
  std::vector<TakenWrite> writes = peer_->Writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(IP_PACKET_INBOUND, writes[0].code);
  // Written-back packets carry endpoint 0 even though the records carried 7 and 10.
  EXPECT_EQ(0u, writes[0].endpointId);
  EXPECT_EQ(packet(0xFE, "first"), writes[0].payload);
  EXPECT_EQ(IP_PACKET_OUTBOUND, writes[1].code);
  EXPECT_EQ(0u, writes[1].endpointId);
  EXPECT_EQ(packet(0x00, "second"), writes[1].payload);
}

TEST_F(DriverIoTest, EstablishedConnectionsGetTheirLocalAddressFromTheDriver) {
  SocketAddress local{};
  local.family = AF_INET;
  local.port = htons(40000);
  const unsigned char loopback[4] = {127, 0, 0, 9};
  std::memcpy(local.rest, loopback, sizeof loopback);
  Start();
  peer_->SetControlHandler([&](const platform::ControlRequest& request, std::vector<unsigned char>* out) {
    // The close control is accepted with an empty output.
    if (request.code == IOCTL_CLOSE_TCP) return 0;
    LocalAddressRequest asked{};
    if (request.code != IOCTL_GET_LOCAL_ADDRESS || request.input.size() != sizeof asked) return -EINVAL;
    std::memcpy(&asked, request.input.data(), sizeof asked);
    // Anything but this exact request returns -EINVAL, and the established callback would then
    // lack this local address.
    if (asked.zero != 0 || asked.endpointId != 77 || asked.addressLength != 28) return -EINVAL;
    asked.address = local;
    *out = PayloadOf(asked);
    return 0;
  });

  TcpConnectionInfo info{};
  // The record's local address is zero, so the matching address can only come from the driver's
  // reply.
  info.flags = FILTER_FLAG_TRACK;
  info.family = AF_INET;
  peer_->CompleteRead(NextRead(), RecordBytes(TCP_ESTABLISHED, 77, PayloadOf(info)));
  ASSERT_TRUE(WaitObserved([](const Observed& o) { return !o.established.empty(); }, WAIT_MS));
  EXPECT_EQ(0, std::memcmp(&local, &Snapshot().established[0].local, sizeof local));

  EXPECT_EQ(SUCCESS, CloseTcpConnection(77));
  std::vector<platform::ControlRequest> controls = peer_->Controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(IOCTL_CLOSE_TCP, controls.back().code);
  // The close control's input is exactly the endpoint id's bytes.
  EXPECT_EQ(PayloadOf(EndpointId{77}), controls.back().input);
}

TEST_F(DriverIoTest, AWriteWhileStoppingFailsAndTouchesNothing) {
  Start();
  // Holding writes makes InstallRule block inside its write.
  peer_->HoldWrites(true);
  FilterRule rule{};
  rule.protocol = 6;
  Status blocked = SUCCESS;
  std::thread writer([&] { blocked = InstallRule(&rule, false); });
  // Waiting for the write ensures StopReader happens while that write is still pending.
  ASSERT_TRUE(peer_->WaitForWrites(1, WAIT_MS));
  DeviceDriverIo().StopReader();  // the stop event, with the device still open
  writer.join();
  EXPECT_EQ(FAIL, blocked);

  EXPECT_EQ(FAIL, InstallRule(&rule, true));
  EXPECT_EQ(FAIL, ClearRules());
  // Only the first, held write ever reached the driver. The later calls failed without sending
  // one.
  EXPECT_EQ(1u, peer_->Writes().size());  // the driver saw no further request
}

TEST_F(DriverIoTest, WriteBoundsAndAClosedDevice) {
  Start(4096, 256);
  // In a 256-byte outbound buffer, 240 payload bytes plus the header is the most that fits. One
  // byte more gives IO_ERROR.
  std::vector<unsigned char> tooLong = RecordBytes(SET_TCP_OPTION, 1, std::vector<unsigned char>(241));
  EXPECT_EQ(IO_ERROR, DeviceDriverIo().WriteRecord(reinterpret_cast<DriverRecord*>(tooLong.data())));
  std::vector<unsigned char> fits = RecordBytes(SET_TCP_OPTION, 1, std::vector<unsigned char>(240));
  EXPECT_EQ(SUCCESS, DeviceDriverIo().WriteRecord(reinterpret_cast<DriverRecord*>(fits.data())));
  StopDriver();
  // After StopDriver the answer is NOT_INITIALIZED rather than an I/O error.
  EXPECT_EQ(NOT_INITIALIZED, DeviceDriverIo().WriteRecord(reinterpret_cast<DriverRecord*>(fits.data())));
  EXPECT_EQ(NOT_INITIALIZED, ClearRules());
}

TEST_F(DriverIoTest, ADriverThatDiesShowsAsErrorsAndStopStillReturns) {
  Start();
  // Waiting for the first read request shows the reader is running before the driver dies.
  NextRead();
  FilterRule rule{};
  ASSERT_EQ(SUCCESS, InstallRule(&rule, false));
  peer_->Die();
  // Any non-success status is accepted here.
  EXPECT_NE(SUCCESS, InstallRule(&rule, false));
  EXPECT_NE(SUCCESS, ClearRules());
  wchar_t path[260];
  EXPECT_FALSE(GetProcessPath(1, path, 260));
  StopDriver();
  // The second call shows StopDriver returned and left the API stopped.
  EXPECT_EQ(NOT_INITIALIZED, ClearRules());
}

// The reader stops reading while the handler queue holds more than 8000
// entries and goes on once the worker drains it.
TEST_F(DriverIoTest, ReadingPausesWhileTheHandlerQueueIsFull) {
  // A 1 MiB inbound buffer lets all 8002 records arrive in one batch.
  Start(1 << 20, 4096);
  // Holding the worker in its first job keeps the handler queue above 8000 entries.
  HoldUdpOpened(true);
  std::vector<unsigned char> batch;
  for (EndpointId id = 1; id <= 8002; ++id) Append(&batch, UdpOpened(id));
  peer_->CompleteRead(NextRead(), batch);
  ASSERT_TRUE(OpenedCount(1));  // the worker is now held inside its first job
  uint64_t sequence;
  // No read request is expected within 300 ms while the queue is full.
  EXPECT_FALSE(peer_->NextReadRequest(&sequence, 300));
  HoldUdpOpened(false);
  EXPECT_TRUE(peer_->NextReadRequest(&sequence, WAIT_MS));
  EXPECT_TRUE(OpenedCount(8002));
}

// Whatever a driver puts in the inbound buffer, the reader neither crashes
// nor stalls: records of every code with lying lengths, and byte counts up to
// twice the buffer.
TEST_F(DriverIoTest, GarbageBatchesAreSurvived) {
  Start(8192, 4096);
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<unsigned char> batch;
    while (batch.size() < 8192 - 64) {
      // Codes range over 0..31. Lengths are mostly below 70, and one in three below 200. Payloads
      // are clipped so the batch stays within the 8192-byte buffer.
      const uint32_t code = random() % 32;
      const uint32_t length = random() % 3 == 0 ? random() % 200 : random() % 70;
      std::vector<unsigned char> payload(std::min<size_t>(length, 8192 - 16 - batch.size()));
      for (unsigned char& byte : payload) byte = static_cast<unsigned char>(random());
      std::vector<unsigned char> record = RecordBytes(code, random() % 4, payload);
      // For one record in eight, the length field at offset 12 is overwritten with the unclipped
      // length.
      if (random() % 8 == 0) std::memcpy(record.data() + 12, &length, sizeof length);  // lie
      Append(&batch, record);
    }
    // The claimed byte count is random in 0..16383, up to twice the buffer.
    peer_->CompleteRead(NextRead(), batch, random() % (2 * 8192));
  }
  // Still reading, and the queues still deliver.
  peer_->CompleteRead(NextRead(), UdpOpened(777777));
  EXPECT_TRUE(WaitObserved([](const Observed& o) {
    return std::find(o.udpOpened.begin(), o.udpOpened.end(), 777777u) != o.udpOpened.end();
  }, WAIT_MS));
}

// Encodes text as little-endian UTF-16 bytes, with an optional two-byte terminator.
std::vector<unsigned char> Utf16(const std::u16string& text, bool terminate = true) {
  std::vector<unsigned char> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>(unit >> 8));
  }
  if (terminate) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

TEST_F(DriverIoTest, ProcessPathsAreRewrittenToDriveLetters) {
  struct Case {
    const char* what;
    std::vector<unsigned char> reply;  // empty: the driver fails the request
    bool found;
    std::wstring path;
  };
  // 240 units, which together with the prefix and the six more units exceed 260.
  const std::u16string longName(240, u'x');
  const Case cases[] = {
      {"system volume", Utf16(u"\\Device\\HarddiskVolume1\\usr\\bin\\curl"), true, L"C:\\usr\\bin\\curl"},
      {"unknown device kept", Utf16(u"\\Device\\Mup\\host\\share\\tool"), true, L"\\Device\\Mup\\host\\share\\tool"},
      {"prefix must end at a separator", Utf16(u"\\Device\\HarddiskVolume10\\x"), true, L"\\Device\\HarddiskVolume10\\x"},
      {"lone surrogate", Utf16(u"\\Device\\HarddiskVolume1\\a\xD800" u"b"), true, L"C:\\a\uFFFDb"},
      {"no terminator, too long for 260", Utf16(u"\\Device\\Other\\" + longName + u"yyyyyy", false), false, L""},
      {"empty reply", Utf16(u""), false, L""},
      {"driver failure", {}, false, L""},
  };
  Start();
  peer_->SetControlHandler([&](const platform::ControlRequest& request, std::vector<unsigned char>* out) {
    uint32_t pid;
    if (request.code != IOCTL_GET_PROCESS_PATH || request.input.size() != sizeof pid) return -EINVAL;
    std::memcpy(&pid, request.input.data(), sizeof pid);
    // The pid is the case index, so each loop iteration gets its own case's reply.
    const std::vector<unsigned char>& reply = cases[pid].reply;
    // An empty case, or a reply larger than the caller's capacity, fails the control.
    if (reply.empty() || reply.size() > request.outputCapacity) return -ENAMETOOLONG;
    *out = reply;
    return 0;
  });
  for (uint32_t pid = 0; pid < sizeof cases / sizeof cases[0]; ++pid) {
    SCOPED_TRACE(cases[pid].what);
    wchar_t buffer[260];
    EXPECT_EQ(cases[pid].found, GetProcessPath(pid, buffer, 260));
    if (cases[pid].found) {
      EXPECT_EQ(cases[pid].path, std::wstring(buffer));
    }
  }

  // A drive mapped after the map was built is found by one rebuild.
  platform::MapDriveForTesting(L'D', L"\\Device\\HarddiskVolume2", platform::DRIVE_FIXED);
  // Every request now gets a path on the newly mapped volume.
  peer_->SetControlHandler([&](const platform::ControlRequest&, std::vector<unsigned char>* out) {
    *out = Utf16(u"\\Device\\HarddiskVolume2\\tools\\probe");
    return 0;
  });
  wchar_t buffer[260];
  ASSERT_TRUE(GetProcessPath(1, buffer, 260));
  EXPECT_EQ(std::wstring(L"D:\\tools\\probe"), buffer);

  // Clearing the error first shows that the error checked below comes from this call.
  platform::SetLastError(0);
  // Per the expectation, a capacity of 259 fails even for this short path and reports
  // ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_FALSE(GetProcessPath(1, buffer, 259));
  EXPECT_EQ(platform::ERROR_NOT_ENOUGH_MEMORY, platform::LastError());
}

}  // namespace
}  // namespace pfapi_test
