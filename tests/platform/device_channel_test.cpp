/*
 * Tests the emulated device channel, in which a device is an abstract Unix socket reached through
 * a "\\.\" path. The tests cover name mapping, admission of a single client, framing of control
 * requests and replies, the shared-buffer handshake with its overlapped read and write channels,
 * and the effect of a driver hang-up. The ServedDevice fixture listens on a name unique to each
 * test and plays the driver side itself. Because DeviceClient::Open waits for the server's
 * verdict, opens run on a helper thread while the test thread calls AcceptDeviceClient.
 */
#include "platform/device_channel.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/event.h"

namespace platform {
namespace {

// The process id keeps concurrent test runs apart, since abstract socket names are shared
// system-wide; UniqueName("missing") in process 1234 gives "h6test-missing-1234".
std::string UniqueName(const char* what) {
  return std::string("h6test-") + what + "-" + std::to_string(getpid());
}

// The C++ literal is the four characters \\.\, so DevicePath("x") gives \\.\x.
std::string DevicePath(const std::string& socketName) { return "\\\\.\\" + socketName; }

// DeviceSocketName yields an empty name when the prefix is missing, when nothing follows it, or
// when the name is too long; a 200-character name is rejected.
TEST(DeviceChannelTest, DevicePathsNameAbstractSockets) {
  EXPECT_EQ("CtrlPFtarnvale", ControlDeviceName("tarnvale"));
  EXPECT_EQ("CtrlPFtarnvale.sim", SimulationPortName("tarnvale"));
  EXPECT_EQ("CtrlPFx", DeviceSocketName("\\\\.\\CtrlPFx"));
  EXPECT_EQ("", DeviceSocketName("CtrlPFx"));
  EXPECT_EQ("", DeviceSocketName("\\\\.\\"));
  EXPECT_EQ("", DeviceSocketName("\\\\.\\" + std::string(200, 'a')));
}

// With nothing listening, Open returns null and reports -ENOENT through its out parameter.
TEST(DeviceChannelTest, OpeningAMissingDeviceIsNoSuchDevice) {
  int error = 0;
  EXPECT_EQ(nullptr, DeviceClient::Open(DevicePath(UniqueName("missing")), &error));
  EXPECT_EQ(-ENOENT, error);
}

// A driver-side fixture: a listening device served by the test thread itself,
// so every exchange below runs the real socket protocol step by step.
class ServedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name makes each test's socket distinct, so a socket left behind by one test cannot
    // answer another.
    name_ = UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    listen_ = ListenDevice(name_);
    ASSERT_GE(listen_, 0);
  }
  void TearDown() override {
    if (served_ >= 0) close(served_);
    close(listen_);
  }

  // Opens the device on a helper thread while this thread accepts.
  std::unique_ptr<DeviceClient> OpenAdmitted() {
    std::unique_ptr<DeviceClient> client;
    // error starts nonzero, so the check below proves that Open actually wrote 0.
    int error = 1;
    std::thread opener([&] { client = DeviceClient::Open(DevicePath(name_), &error); });
    // The accept must run concurrently with Open, since each side blocks until the other has
    // answered.
    served_ = AcceptDeviceClient(listen_, true);
    opener.join();
    EXPECT_GE(served_, 0);
    EXPECT_EQ(0, error);
    return client;
  }

  std::string name_;
  int listen_ = -1;
  int served_ = -1;
};

TEST_F(ServedDevice, SecondClientIsRefusedAsBusy) {
  auto first = OpenAdmitted();
  ASSERT_NE(nullptr, first);
  int error = 0;
  std::unique_ptr<DeviceClient> second;
  std::thread opener([&] { second = DeviceClient::Open(DevicePath(name_), &error); });
  // With false the accept refuses the caller, and the second opener receives the same -EBUSY as
  // its error.
  EXPECT_EQ(-EBUSY, AcceptDeviceClient(listen_, false));
  opener.join();
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(-EBUSY, error);
}

// Only root or our own uid may hold the device; anyone else is told so.
TEST_F(ServedDevice, AStrangerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t child = fork();
  if (child == 0) {
    // Exit code 100 marks a setuid failure, so it cannot be confused with the errno checked below.
    if (setuid(65534) != 0) _exit(100);
    int error = 0;
    auto client = DeviceClient::Open(DevicePath(name_), &error);
    // The child exits with the positive errno so the parent can read it from the exit status; for
    // a refused open, -error is EACCES.
    _exit(client == nullptr ? -error : 0);
  }
  ASSERT_GT(child, 0);
  // Admission checks the connecting peer's uid and answers the stranger with -EACCES.
  EXPECT_EQ(-EACCES, AcceptDeviceClient(listen_, true));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(EACCES, WEXITSTATUS(status));
}

TEST_F(ServedDevice, ControlCarriesInputOutputAndErrors) {
  auto client = OpenAdmitted();
  ASSERT_NE(nullptr, client);
  std::thread driver([&] {
    ControlRequest request;
    ASSERT_EQ(0, ReceiveControlRequest(served_, &request));
    EXPECT_EQ(0x220198u, request.code);
    // The capacity is the size of the client's output buffer (520), and the input is the 4-byte
    // pid.
    EXPECT_EQ(520u, request.outputCapacity);
    ASSERT_EQ(4u, request.input.size());
    const char path[] = "reply";
    // 521 bytes exceed the 520-byte capacity, so the reply is refused on the driver side; the
    // client sees only the valid reply that follows.
    EXPECT_EQ(-EINVAL, SendControlReply(served_, request, 0, path, 521));  // over capacity
    EXPECT_EQ(0, SendControlReply(served_, request, 0, path, sizeof path));
    ASSERT_EQ(0, ReceiveControlRequest(served_, &request));
    // An error status reaches the client as Control's return value, and the output length comes
    // back as 0 even though the reply carries data.
    EXPECT_EQ(0, SendControlReply(served_, request, -ESRCH, path, sizeof path));
  });
  uint32_t pid = 42;
  char output[520];
  uint32_t length = 0;
  EXPECT_EQ(0, client->Control(0x220198, &pid, sizeof pid, output, sizeof output, &length));
  // 6 is sizeof path, counting the trailing NUL.
  EXPECT_EQ(6u, length);
  EXPECT_STREQ("reply", output);
  EXPECT_EQ(-ESRCH, client->Control(0x220198, &pid, sizeof pid, output, sizeof output, &length));
  EXPECT_EQ(0u, length);
  driver.join();
}

TEST_F(ServedDevice, MalformedRequestsAreRefused) {
  auto client = OpenAdmitted();
  ASSERT_NE(nullptr, client);
  ControlRequest request;
  // A header announcing more input than the packet holds.
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so each write below arrives as exactly one packet for
  // ReceiveControlRequest.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
  ControlRequestHeader lying{1, 100, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof lying), write(pair[1], &lying, sizeof lying));
  EXPECT_EQ(-EPROTO, ReceiveControlRequest(pair[0], &request));
  // A packet shorter than a header.
  ASSERT_EQ(2, write(pair[1], "ab", 2));
  EXPECT_EQ(-EPROTO, ReceiveControlRequest(pair[0], &request));
  // Input above the limit is refused by the client before it is sent.
  std::string big(MAX_CONTROL_INPUT + 1, 'x');
  uint32_t length;
  // The oversized input is rejected before anything reaches served_.
  EXPECT_EQ(-EINVAL, client->Control(1, big.data(), big.size(), nullptr, 0, &length));
  close(pair[1]);
  // Closing the writing end makes the next receive see end of stream, which is reported as
  // -ECONNRESET.
  EXPECT_EQ(-ECONNRESET, ReceiveControlRequest(pair[0], &request));
  close(pair[0]);
}

TEST_F(ServedDevice, SharedBufferHandshakeMapsBuffersAndHandsOverChannels) {
  auto client = OpenAdmitted();
  ASSERT_NE(nullptr, client);
  int error = 0;
  // The two sizes become the client's inboundSize and outboundSize, as the checks below confirm.
  auto driverSide = DriverSharedBuffers::Create(4096, 8192, &error);
  ASSERT_NE(nullptr, driverSide) << error;
  std::thread driver([&] {
    ControlRequest request;
    ASSERT_EQ(0, ReceiveControlRequest(served_, &request));
    EXPECT_EQ(SHARED_BUFFERS_CODE, request.code);
    // The reply hands the client the buffer mappings and the channel descriptors it uses from here
    // on.
    EXPECT_EQ(0, driverSide->SendReply(served_, request));
  });
  std::unique_ptr<SharedBuffers> buffers;
  ASSERT_EQ(0, client->RequestSharedBuffers(&buffers));
  driver.join();
  ASSERT_NE(nullptr, buffers);
  EXPECT_EQ(4096u, buffers->inboundSize());
  EXPECT_EQ(8192u, buffers->outboundSize());
  EXPECT_NE(0u, buffers->reply().inboundToken);

  // Inbound: the driver writes a batch while it holds the read request.
  OverlappedChannel& reads = buffers->readChannel();
  // IssueRead queues a read request that the driver must receive before it can complete it by
  // sequence number.
  ASSERT_EQ(0, reads.IssueRead());
  ReadRequest readRequest;
  ASSERT_EQ(0, ReceiveReadRequest(driverSide->readChannel(), &readRequest));
  std::memcpy(driverSide->inbound(), "batch", 5);
  ASSERT_EQ(0, CompleteRead(driverSide->readChannel(), readRequest.sequence, 5));
  ASSERT_EQ(0, WaitAny({Waitable::Readable(reads.fd())}, 5000));
  uint64_t value = 0;
  // A result of 1 means a current completion was taken, and the value is its byte count.
  EXPECT_EQ(1, reads.TakeCompletion(&value));
  EXPECT_EQ(5u, value);
  // The bytes written through the driver's mapping are visible through the client's mapping.
  EXPECT_EQ(0, std::memcmp(buffers->inbound(), "batch", 5));

  // Outbound: a cancelled write's late completion is stale and discarded.
  OverlappedChannel& writes = buffers->writeChannel();
  std::memcpy(buffers->outbound(), "record", 6);
  ASSERT_EQ(0, writes.IssueWrite(6));
  writes.Cancel();
  // Reissuing after Cancel produces a second request whose sequence is one higher, so the two can
  // be told apart.
  ASSERT_EQ(0, writes.IssueWrite(6));
  WriteRequest first, second;
  ASSERT_EQ(0, ReceiveWriteRequest(driverSide->writeChannel(), &first));
  ASSERT_EQ(0, ReceiveWriteRequest(driverSide->writeChannel(), &second));
  EXPECT_EQ(first.sequence + 1, second.sequence);
  EXPECT_EQ(6u, second.length);
  EXPECT_EQ(0, std::memcmp(driverSide->outbound(), "record", 6));
  ASSERT_EQ(0, CompleteWrite(driverSide->writeChannel(), first.sequence, 6));
  ASSERT_EQ(0, WaitAny({Waitable::Readable(writes.fd())}, 5000));
  // Completing the cancelled sequence still wakes the descriptor, but TakeCompletion discards it
  // and returns 0.
  EXPECT_EQ(0, writes.TakeCompletion(&value));  // stale only: keep waiting
  ASSERT_EQ(0, CompleteWrite(driverSide->writeChannel(), second.sequence, 6));
  ASSERT_EQ(0, WaitAny({Waitable::Readable(writes.fd())}, 5000));
  EXPECT_EQ(1, writes.TakeCompletion(&value));
  EXPECT_EQ(6u, value);

  // The driver leaving shows as a failed completion.
  driverSide.reset();
  ASSERT_EQ(0, WaitAny({Waitable::Readable(reads.fd())}, 5000));
  EXPECT_EQ(-ECONNRESET, reads.TakeCompletion(&value));
}

TEST_F(ServedDevice, ShortSharedBufferReplyIsAProtocolError) {
  auto client = OpenAdmitted();
  ASSERT_NE(nullptr, client);
  std::thread driver([&] {
    ControlRequest request;
    ASSERT_EQ(0, ReceiveControlRequest(served_, &request));
    uint64_t sixteen[2] = {1, 4096};
    // Sixteen bytes, two uint64 values, are shorter than the shared-buffer reply the client
    // expects, so RequestSharedBuffers fails with -EPROTO and leaves buffers null.
    EXPECT_EQ(0, SendControlReply(served_, request, 0, sixteen, sizeof sixteen));
  });
  std::unique_ptr<SharedBuffers> buffers;
  EXPECT_EQ(-EPROTO, client->RequestSharedBuffers(&buffers));
  EXPECT_EQ(nullptr, buffers);
  driver.join();
}

TEST_F(ServedDevice, DriverHangUpFailsControls) {
  auto client = OpenAdmitted();
  ASSERT_NE(nullptr, client);
  close(served_);
  // Setting -1 stops TearDown from closing the same descriptor a second time.
  served_ = -1;
  uint32_t length;
  int result = client->Control(0x22019C, nullptr, 0, nullptr, 0, &length);
  // The hang-up can surface either when the request is sent or when the reply is read, so both
  // error codes are accepted.
  EXPECT_TRUE(result == -ECONNRESET || result == -EPIPE) << result;
}

}  // namespace
}  // namespace platform
