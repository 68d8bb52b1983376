// The driver process driven through its control device and simulation port.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/driver/driver_harness.h"

namespace driver_test {
namespace {

using driver::SimAddress;
using driver::SimClient;
using driver::SimConnectRequest;
using driver::SimNotification;

constexpr char CHROME[] = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
// Flag bits as used both in rules and in connection info replies.
constexpr uint32_t CONNECT_REQUEST = 0x10;
constexpr uint32_t TRACK = 0x02;

SimConnectRequest ConnectTo(const char* ip, uint16_t port, const std::string& path = CHROME) {
  SimConnectRequest request;
  request.path = path;
  request.local = SimAddress(std::strchr(ip, ':') ? "::1" : "10.0.0.5", 50000);
  request.remote = SimAddress(ip, port);
  return request;
}

// A copy of a field of a packed record: the assertion macros bind
// references, which a packed field's alignment does not allow.
template <typename T>
T Value(T field) {
  return field;
}

// Native byte order, as the driver reads a 4-byte process id.
std::vector<unsigned char> U32(uint32_t value) {
  std::vector<unsigned char> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Decodes little-endian units up to the zero terminator. Anything outside ASCII becomes '?', so
// the comparisons below are exact only for ASCII paths.
std::string Utf16(const std::vector<unsigned char>& bytes) {
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t unit = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

// Each test gets a fresh driver under its own name, terminated and checked for exit status zero in
// teardown.
class DriverTest : public ::testing::Test {
 protected:
  DriverProcess driver_;
};

TEST_F(DriverTest, HandshakeCheckAndOneClientAtATime) {
  {
    TestApi api(driver_);
    ASSERT_TRUE(driver_.WaitForLog("holds the device"));
    // Inbound is 1 MiB, and outbound must fit a 131072-byte payload plus 16 + 36 more bytes.
    EXPECT_EQ(api.buffers().inboundSize(), 1024u * 1024u);
    EXPECT_GE(api.buffers().outboundSize(), 131072u + 16 + 36);
    std::vector<unsigned char> output;
    EXPECT_EQ(api.Control(pfapi::IOCTL_CHECK_DRIVER, {}, 4, &output), 0);
    EXPECT_EQ(output.size(), 4u);

    int error = 0;
    // While the first client holds the device, a second open fails with -EBUSY; the first TestApi
    // is destroyed at the end of this scope, which releases it.
    EXPECT_FALSE(platform::DeviceClient::Open(driver_.devicePath(), &error));
    EXPECT_EQ(error, -EBUSY);
    EXPECT_TRUE(driver_.WaitForLog("refused a second client"));
  }
  // Once the holder leaves, the next client gets the device.
  TestApi next(driver_);
  EXPECT_TRUE(driver_.WaitForLog("holds the device"));
  std::vector<unsigned char> output;
  EXPECT_EQ(next.Control(pfapi::IOCTL_CHECK_DRIVER, {}, 4, &output), 0);
}

// Each malformed request is refused with a log line and the driver goes on
// serving the same client.
TEST_F(DriverTest, MalformedRecordsAreRefusedAndLogged) {
  TestApi api(driver_);
  pfapi::DriverRecord header{pfapi::CLEAR_RULES, 0, 5};  // declares 5, carries none
  std::vector<unsigned char> lying(sizeof(header));
  std::memcpy(lying.data(), &header, sizeof(header));
  pfapi::FilterRule rule = Rule(6, 0, nullptr, nullptr, CONNECT_REQUEST);
  std::vector<unsigned char> shortRule = RecordOf(pfapi::ADD_RULE_TAIL, 0, rule);
  shortRule.pop_back();
  // The last byte is removed and the declared length lowered to match, so the header stays
  // consistent but the rule payload is 82 bytes instead of 83.
  reinterpret_cast<pfapi::DriverRecord*>(shortRule.data())->length -= 1;
  unsigned char datagram[40] = {};
  const uint32_t overrunningOptions = 100;
  // Bytes 32..35 of a datagram payload give the options length. 100 option bytes cannot fit in the
  // 4 bytes left after the 36-byte prefix.
  std::memcpy(datagram + 32, &overrunningOptions, 4);
  unsigned char option[28] = {};  // a header that is not 0x401 / 0x200 / 0x300

  const struct {
    const char* what;
    std::vector<unsigned char> record;
    const char* log;
  } cases[] = {
      {"shorter than a header", {1, 2, 3}, "shorter than its header"},
      {"length lies", lying, "declares 5 payload bytes"},
      {"rule of 82 bytes", shortRule, "payload of the wrong size"},
      {"code only the driver sends", RecordBytes(pfapi::TCP_ESTABLISHED, 1, nullptr, 0),
       "record code the API does not send"},
      {"unknown code", RecordBytes(99, 0, nullptr, 0), "record code the API does not send"},
      {"options past the record", RecordBytes(pfapi::UDP_OUTBOUND_DATA, 1, datagram, 40),
       "options run past"},
      {"option header", RecordBytes(pfapi::SET_TCP_OPTION, 1, option, 28), "unknown request header"},
      {"suspend with payload", RecordBytes(pfapi::TCP_SUSPEND, 1, datagram, 1),
       "payload of the wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused record completes with 0 bytes taken rather than with an error, so the same client
    // can go on writing.
    EXPECT_EQ(api.Write(c.record), 0);
    EXPECT_TRUE(driver_.WaitForLog(c.log));
  }

  // A write longer than the outbound buffer is refused before it is read.
  platform::OverlappedChannel& channel = api.buffers().writeChannel();
  // Issuing a write one byte past the buffer succeeds; the refusal shows up as a completion of 0
  // bytes, polled every millisecond.
  ASSERT_EQ(channel.IssueWrite(api.buffers().outboundSize() + 1), 0);
  EXPECT_TRUE(driver_.WaitForLog("exceed the"));
  uint64_t taken = 1;
  while (channel.TakeCompletion(&taken) == 0) usleep(1000);
  EXPECT_EQ(taken, 0u);

  const struct {
    const char* what;
    uint32_t code;
    std::vector<unsigned char> input;
    uint32_t capacity;
    int result;
    const char* log;
  } controls[] = {
      {"unknown control", 0x220200, {}, 4, -EINVAL, "unknown device control"},
      {"short process id", pfapi::IOCTL_GET_PROCESS_PATH, {1, 2, 3}, 520, -EINVAL, "4-byte process id"},
      {"short endpoint id", pfapi::IOCTL_CLOSE_TCP, {1}, 0, -EINVAL, "8-byte endpoint id"},
      {"local address sizes", pfapi::IOCTL_GET_LOCAL_ADDRESS, std::vector<unsigned char>(44), 10,
       -EINVAL, "wrong sizes"},
      {"check without room", pfapi::IOCTL_CHECK_DRIVER, {}, 2, -EINVAL, "less than 4 bytes"},
      {"second buffers", platform::SHARED_BUFFERS_CODE, {}, 32, -EBUSY, "second shared-buffer"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> output;
    EXPECT_EQ(api.Control(c.code, c.input, c.capacity, &output), c.result);
    EXPECT_TRUE(driver_.WaitForLog(c.log));
  }

  // Still serving: a sound rule is taken and the check answers.
  EXPECT_EQ(api.InstallRule(rule), static_cast<int64_t>(sizeof(pfapi::DriverRecord) + 83));
  std::vector<unsigned char> output;
  EXPECT_EQ(api.Control(pfapi::IOCTL_CHECK_DRIVER, {}, 4, &output), 0);
}


TEST_F(DriverTest, MalformedControlPacketIsAnsweredAndServingGoesOn) {
  // A raw connection lets malformed control packets be sent that the device client would never
  // build.
  const int fd = ConnectRaw(platform::ControlDeviceName(driver_.name()));
  ASSERT_GE(fd, 0);
  const unsigned char garbage[5] = {1, 2, 3, 4, 5};
  // Five bytes are too few for a request header, yet a reply header with -EINVAL still comes back
  // on the same connection.
  ASSERT_EQ(send(fd, garbage, sizeof(garbage), 0), 5);
  platform::ControlReplyHeader reply{};
  EXPECT_EQ(recv(fd, &reply, sizeof(reply), 0), static_cast<ssize_t>(sizeof(reply)));
  EXPECT_EQ(Value(reply.result), -EINVAL);
  EXPECT_TRUE(driver_.WaitForLog("malformed device control refused"));

  const platform::ControlRequestHeader check{pfapi::IOCTL_CHECK_DRIVER, 0, 4};
  ASSERT_EQ(send(fd, &check, sizeof(check), 0), static_cast<ssize_t>(sizeof(check)));
  unsigned char answer[sizeof(reply) + 4];
  // Header and the 4 output bytes arrive as one message, so the connection is still usable after
  // the refusal.
  EXPECT_EQ(recv(fd, answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  std::memcpy(&reply, answer, sizeof(reply));
  EXPECT_EQ(Value(reply.result), 0);
  EXPECT_EQ(Value(reply.outputLength), 4u);
  close(fd);
}

enum class Fate { HELD, PASSED, FAILED };

// Posts a connect and finds out whether the driver held it for the API (the
// API then lets it go on unchanged) or let it pass: whichever of the two
// definite answers comes first.
Fate ConnectFate(TestApi& api, SimClient& sim, const SimConnectRequest& request) {
  // Each turn waits 10 ms for a driver record and 10 ms for the simulation reply, so 1000 turns
  // bound the wait to about 20 seconds. Records with other codes are discarded.
  const uint32_t tag = sim.PostTcpConnect(request);
  for (int turn = 0; turn < 1000; ++turn) {
    Record record;
    if (api.Next(&record, 10) && record.code == pfapi::TCP_CONNECT_REQUEST) {
      // Echoing the connect request back unchanged is the API's answer; the simulated connect then
      // reports SIM_ANSWERED.
      if (api.Write(RecordBytes(record.code, record.endpointId, record.payload.data(),
                                record.payload.size())) <= 0) {
        return Fate::FAILED;
      }
      return sim.AwaitTcpConnect(tag).outcome == driver::SIM_ANSWERED ? Fate::HELD : Fate::FAILED;
    }
    const driver::SimConnectReply reply = sim.AwaitTcpConnect(tag, 10);
    // Any reply other than a timeout settles the fate: a passed connect with result 0, otherwise a
    // failure.
    if (reply.result != -ETIMEDOUT) {
      return reply.result == 0 && reply.outcome == driver::SIM_PASSED ? Fate::PASSED : Fate::FAILED;
    }
  }
  return Fate::FAILED;
}

TEST_F(DriverTest, RulesDecideInListOrder) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  const pfapi::FilterRule tcp = Rule(6, 0, nullptr, nullptr, CONNECT_REQUEST);
  const pfapi::FilterRule testNet = Rule(0, AF_INET, "192.0.2.0", "255.255.255.0", 0);
  const pfapi::FilterRule otherNet = Rule(0, AF_INET, "198.51.100.0", "255.255.255.0", 0);
  const pfapi::FilterRule udpOnly = Rule(17, 0, nullptr, nullptr, 0);
  const pfapi::FilterRule ipv6Only = Rule(0, AF_INET6, nullptr, nullptr, 0);
  enum Op { NONE, TAIL, HEAD, CLEAR };
  const struct {
    Op op;
    const pfapi::FilterRule* rule;
    const char* target;
    Fate fate;
  } steps[] = {
      {NONE, nullptr, "192.0.2.10", Fate::PASSED},
      {TAIL, &tcp, "192.0.2.10", Fate::HELD},
      {HEAD, &testNet, "192.0.2.10", Fate::PASSED},
      {NONE, nullptr, "198.51.100.1", Fate::HELD},
      {TAIL, &otherNet, "198.51.100.1", Fate::HELD},   // behind the TCP rule
      {HEAD, &udpOnly, "198.51.100.1", Fate::HELD},    // another protocol
      {HEAD, &ipv6Only, "198.51.100.1", Fate::HELD},   // another family
      {NONE, nullptr, "2001:db8::1", Fate::PASSED},
      {CLEAR, nullptr, "198.51.100.1", Fate::PASSED},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.target);
    if (step.op == TAIL || step.op == HEAD) {
      EXPECT_GT(api.InstallRule(*step.rule, step.op == HEAD), 0);
    } else if (step.op == CLEAR) {
      EXPECT_GT(api.Write(RecordBytes(pfapi::CLEAR_RULES, 0, nullptr, 0)), 0);
    }
    EXPECT_EQ(ConnectFate(api, *sim, ConnectTo(step.target, 443)), step.fate);
  }
}

TEST_F(DriverTest, HeldConnectRequestIsAnsweredWithTheRewrittenRecord) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  ASSERT_GT(api.InstallRule(Rule(6, 0, nullptr, nullptr, CONNECT_REQUEST)), 0);
  const uint32_t tag = sim->PostTcpConnect(ConnectTo("192.0.2.10", 443));

  Record request;
  ASSERT_TRUE(api.NextWithCode(pfapi::TCP_CONNECT_REQUEST, &request));
  // As copies at most sizeof the struct, zero-filling whatever the payload lacks.
  pfapi::TcpConnectionInfo info = request.As<pfapi::TcpConnectionInfo>();
  EXPECT_EQ(Value(info.flags), CONNECT_REQUEST);
  EXPECT_EQ(Value(info.family), AF_INET);
  EXPECT_EQ(Value(info.remote.port), htons(443));
  const pfapi::SocketAddress requested = SimAddress("192.0.2.10", 443);
  EXPECT_EQ(std::memcmp(&info.remote, &requested, 16), 0);

  // The claimed path comes back in kernel form, so that the drive map turns
  // it into the path the client claimed.
  std::vector<unsigned char> path;
  // A 520-byte capacity holds 260 UTF-16 units including the terminator.
  ASSERT_EQ(api.Control(pfapi::IOCTL_GET_PROCESS_PATH, U32(info.processId), 520, &path), 0);
  EXPECT_EQ(Utf16(path),
            "\\Device\\HarddiskVolume1\\Program Files\\Google\\Chrome\\Application\\chrome.exe");

  // An option set before the reply reaches the connection's client.
  unsigned char option[24 + 4 + 3] = {};
  const pfapi::TcpOptionRequest header{pfapi::TCP_OPTION_KIND, 0, pfapi::TCP_OPTION_LEVEL,
                                       pfapi::TCP_OPTION_COMMAND, 1, 4};
  std::memcpy(option, &header, sizeof(header));
  option[24] = 1;
  EXPECT_GT(api.Write(RecordBytes(pfapi::SET_TCP_OPTION, request.endpointId, option, sizeof(option))), 0);

  // The rewritten remote address and process id in the answer are what the simulated client gets
  // back.
  info.remote = SimAddress("127.0.0.1", 4567);
  info.processId = 4242;
  EXPECT_GT(api.Write(RecordOf(pfapi::TCP_CONNECT_REQUEST, request.endpointId, info)), 0);
  const driver::SimConnectReply reply = sim->AwaitTcpConnect(tag);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.outcome, driver::SIM_ANSWERED);
  // The answer keeps CONNECT_REQUEST without TRACK, so the connection is not tracked.
  EXPECT_FALSE(reply.tracked);
  EXPECT_EQ(reply.endpointId, request.endpointId);
  EXPECT_EQ(std::memcmp(&reply.info.remote, &info.remote, sizeof(info.remote)), 0);
  EXPECT_EQ(Value(reply.info.processId), 4242u);

  SimNotification notification;
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_EQ(notification.type, driver::SIM_TCP_OPTION);
  EXPECT_EQ(notification.option, 1u);
  EXPECT_EQ(notification.data, std::string("\x01\0\0\0", 4));
}

TEST_F(DriverTest, ConnectReplyOutcomes) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  ASSERT_GT(api.InstallRule(Rule(6, 0, nullptr, nullptr, CONNECT_REQUEST)), 0);
  const uint32_t ownPid = static_cast<uint32_t>(getpid());
  const struct {
    const char* what;
    bool reply;
    uint32_t flags;
    uint32_t processId;  // 0: leave as reported
    uint32_t outcome;
    bool tracked;
  } cases[] = {
      {"blocked", true, 0x01, 0, driver::SIM_BLOCKED, false},
      {"tracked", true, CONNECT_REQUEST | TRACK, 0, driver::SIM_ANSWERED, true},
      {"marked as the API's own", true, TRACK, ownPid, driver::SIM_ANSWERED, false},
      {"no reply", false, 0, 0, driver::SIM_UNANSWERED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimConnectRequest connect = ConnectTo("192.0.2.10", 443);
    connect.timeoutMs = 200;
    const uint32_t tag = sim->PostTcpConnect(connect);
    Record request;
    ASSERT_TRUE(api.NextWithCode(pfapi::TCP_CONNECT_REQUEST, &request));
    pfapi::TcpConnectionInfo info = request.As<pfapi::TcpConnectionInfo>();
    if (c.reply) {
      info.flags = c.flags;
      if (c.processId != 0) info.processId = c.processId;
      EXPECT_GT(api.Write(RecordOf(pfapi::TCP_CONNECT_REQUEST, request.endpointId, info)), 0);
    }
    const driver::SimConnectReply reply = sim->AwaitTcpConnect(tag);
    EXPECT_EQ(reply.outcome, c.outcome);
    EXPECT_EQ(reply.tracked, c.tracked);
    if (c.tracked) {
      Record established;
      ASSERT_TRUE(api.NextWithCode(pfapi::TCP_ESTABLISHED, &established));
      EXPECT_EQ(established.endpointId, request.endpointId);
      EXPECT_EQ(Value(established.As<pfapi::TcpConnectionInfo>().flags), c.flags);
    }
  }
}

// A tracked connection: data both ways, injection both ways with readiness,
// suspension holding data, a flush echo, and the close.
TEST_F(DriverTest, TrackedConnectionCarriesDataThroughTheApi) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  // A TRACK-only rule lets the connect pass without a request record, but the connection is still
  // tracked.
  ASSERT_GT(api.InstallRule(Rule(6, 0, nullptr, nullptr, TRACK)), 0);
  const driver::SimConnectReply connected = sim->TcpConnect(ConnectTo("192.0.2.10", 80));
  ASSERT_EQ(connected.outcome, driver::SIM_PASSED);
  ASSERT_TRUE(connected.tracked);
  const pfapi::EndpointId id = connected.endpointId;
  Record record;
  ASSERT_TRUE(api.NextWithCode(pfapi::TCP_ESTABLISHED, &record));
  EXPECT_EQ(record.endpointId, id);

  pfapi::LocalAddressRequest local{0, id, 28, {}};
  std::vector<unsigned char> input(sizeof(local));
  std::memcpy(input.data(), &local, sizeof(local));
  std::vector<unsigned char> output;
  ASSERT_EQ(api.Control(pfapi::IOCTL_GET_LOCAL_ADDRESS, input, 44, &output), 0);
  ASSERT_EQ(output.size(), 44u);
  // The local address is expected at offset 16 of the 44-byte control output.
  EXPECT_EQ(std::memcmp(output.data() + 16, &connected.info.local, 16), 0);

  EXPECT_EQ(sim->TcpData(id, driver::SIM_OUTBOUND, "hello").outcome, driver::SIM_REPORTED);
  ASSERT_TRUE(api.NextWithCode(pfapi::TCP_OUTBOUND_DATA, &record));
  EXPECT_EQ(record.Text(), "hello");
  // Larger posts arrive in pieces that fit the API's 8192-byte chunks.
  const std::string big(20000, 'x');
  EXPECT_EQ(sim->TcpData(id, driver::SIM_INBOUND, big).outcome, driver::SIM_REPORTED);
  std::string received;
  // 20000 bytes split into 8192 + 8192 + 3616.
  for (size_t expected : {8192u, 8192u, 3616u}) {
    ASSERT_TRUE(api.NextWithCode(pfapi::TCP_INBOUND_DATA, &record));
    EXPECT_EQ(record.payload.size(), expected);
    received += record.Text();
  }
  EXPECT_EQ(received, big);

  const struct {
    uint32_t code;
    const char* data;
    uint8_t direction;
    uint32_t readiness;
  } injections[] = {
      {pfapi::TCP_OUTBOUND_DATA, "to the peer", driver::SIM_OUTBOUND, pfapi::TCP_OUTBOUND_READY},
      {pfapi::TCP_INBOUND_DATA, "to the app", driver::SIM_INBOUND, pfapi::TCP_INBOUND_READY},
      {pfapi::TCP_INBOUND_DATA, "", driver::SIM_INBOUND, pfapi::TCP_INBOUND_READY},
  };
  SimNotification notification;
  for (const auto& injection : injections) {
    SCOPED_TRACE(injection.data);
    EXPECT_GT(api.Write(RecordBytes(injection.code, id, injection.data, std::strlen(injection.data))), 0);
    ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
    EXPECT_EQ(notification.type, driver::SIM_TCP_DELIVERED);
    EXPECT_EQ(notification.direction, injection.direction);
    EXPECT_TRUE(notification.injected);
    EXPECT_EQ(notification.data, injection.data);
    // Next, not NextWithCode: the readiness record must be the very next record.
    ASSERT_TRUE(api.Next(&record));
    EXPECT_EQ(record.code, injection.readiness);
    EXPECT_EQ(record.endpointId, id);
  }

  EXPECT_GT(api.Write(RecordBytes(pfapi::TCP_SUSPEND, id, nullptr, 0)), 0);
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_EQ(notification.type, driver::SIM_FLOW);
  EXPECT_TRUE(notification.suspended);
  // While suspended, outbound data is held rather than reported; resuming releases it as a
  // TCP_OUTBOUND_DATA record.
  EXPECT_EQ(sim->TcpData(id, driver::SIM_OUTBOUND, "held").outcome, driver::SIM_HELD);
  EXPECT_GT(api.Write(RecordBytes(pfapi::TCP_RESUME, id, nullptr, 0)), 0);
  ASSERT_TRUE(api.NextWithCode(pfapi::TCP_OUTBOUND_DATA, &record));
  EXPECT_EQ(record.Text(), "held");
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_FALSE(notification.suspended);

  EXPECT_EQ(sim->TcpFlush(id).outcome, driver::SIM_REPORTED);
  ASSERT_TRUE(api.NextWithCode(pfapi::TCP_FLUSH_REQUEST, &record));
  // Writing the flush request back completes the flush, which the client sees as SIM_TCP_FLUSHED.
  EXPECT_GT(api.Write(RecordBytes(pfapi::TCP_FLUSH_REQUEST, id, nullptr, 0)), 0);
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_EQ(notification.type, driver::SIM_TCP_FLUSHED);

  EXPECT_EQ(sim->TcpClose(id).outcome, driver::SIM_REPORTED);
  ASSERT_TRUE(api.NextWithCode(pfapi::TCP_CLOSED, &record));
  EXPECT_EQ(record.endpointId, id);
  // Injection into a closed connection is refused, not delivered.
  EXPECT_EQ(api.Write(RecordBytes(pfapi::TCP_INBOUND_DATA, id, "late", 4)), 0);
}

// No rules are installed. The API closes the connection by endpoint id, and a second close of the
// same id gets -ENOENT.
TEST_F(DriverTest, ApiClosesAConnection) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  const driver::SimConnectReply connected = sim->TcpConnect(ConnectTo("192.0.2.10", 80));
  std::vector<unsigned char> id(8), output;
  std::memcpy(id.data(), &connected.endpointId, 8);
  ASSERT_EQ(api.Control(pfapi::IOCTL_CLOSE_TCP, id, 0, &output), 0);
  SimNotification notification;
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_EQ(notification.type, driver::SIM_TCP_CLOSED);
  EXPECT_EQ(notification.endpointId, connected.endpointId);
  EXPECT_EQ(notification.reason, driver::SIM_CLOSED_BY_API);
  EXPECT_EQ(api.Control(pfapi::IOCTL_CLOSE_TCP, id, 0, &output), -ENOENT);
}

TEST_F(DriverTest, DatagramsBothWaysWithInjection) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  // The loopback rule goes in first with flags 0, so loopback datagrams match it and pass
  // unreported. The UDP tracking rule applies to everything else.
  ASSERT_GT(api.InstallRule(Rule(0, AF_INET, "127.0.0.0", "255.0.0.0", 0)), 0);
  ASSERT_GT(api.InstallRule(Rule(17, 0, nullptr, nullptr, TRACK)), 0);
  const driver::SimAckReply opened = sim->UdpOpen(0, "/usr/bin/dig", SimAddress("10.0.0.5", 40000));
  ASSERT_EQ(opened.result, 0);
  EXPECT_EQ(opened.outcome, driver::SIM_REPORTED);
  const pfapi::EndpointId id = opened.endpointId;
  Record record;
  ASSERT_TRUE(api.NextWithCode(pfapi::UDP_OPENED, &record));
  const pfapi::UdpSocketInfo info = record.As<pfapi::UdpSocketInfo>();
  EXPECT_EQ(Value(info.family), AF_INET);
  // UdpOpen with process id 0 leads to a synthetic id, expected at or above 0x40000000.
  EXPECT_GE(Value(info.processId), 0x40000000u);

  const pfapi::SocketAddress server = SimAddress("192.0.2.53", 53);
  const struct {
    uint8_t direction;
    uint32_t code;
  } posts[] = {{driver::SIM_OUTBOUND, pfapi::UDP_OUTBOUND_DATA},
               {driver::SIM_INBOUND, pfapi::UDP_INBOUND_DATA}};
  for (const auto& post : posts) {
    EXPECT_EQ(sim->UdpData(id, post.direction, server, "query", 7, "opt").outcome,
              driver::SIM_REPORTED);
    ASSERT_TRUE(api.NextWithCode(post.code, &record));
    // Payload layout: a 28-byte address block (its first 16 bytes compared), a u32 options header
    // (7), a u32 options length (3), then options before data: 28 + 8 + 3 + 5 = 44.
    ASSERT_EQ(record.payload.size(), 28u + 8 + 3 + 5);
    EXPECT_EQ(std::memcmp(record.payload.data(), &server, 16), 0);
    EXPECT_EQ(record.endpointId, id);
    uint32_t header[2];
    std::memcpy(header, record.payload.data() + 28, 8);
    EXPECT_EQ(header[0], 7u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(std::string(record.payload.begin() + 36, record.payload.end()), "optquery");
  }

  // Loopback traffic is taken by the first rule and passes unreported.
  EXPECT_EQ(sim->UdpData(id, driver::SIM_OUTBOUND, SimAddress("127.0.0.1", 53), "local").outcome,
            driver::SIM_DELIVERED);
  SimNotification notification;
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_EQ(notification.type, driver::SIM_UDP_DELIVERED);
  EXPECT_FALSE(notification.injected);
  EXPECT_EQ(notification.data, "local");

  const struct {
    uint32_t code;
    uint8_t direction;
    uint32_t readiness;
  } injections[] = {{pfapi::UDP_OUTBOUND_DATA, driver::SIM_OUTBOUND, pfapi::UDP_OUTBOUND_READY},
                    {pfapi::UDP_INBOUND_DATA, driver::SIM_INBOUND, pfapi::UDP_INBOUND_READY}};
  for (const auto& injection : injections) {
    std::vector<unsigned char> payload(28 + 8 + 2 + 6);
    std::memcpy(payload.data(), &server, 16);
    // Options header 9 and options length 2, so "opanswer" splits into options "op" and data
    // "answer".
    const uint32_t header[2] = {9, 2};
    std::memcpy(payload.data() + 28, header, 8);
    std::memcpy(payload.data() + 36, "opanswer", 8);
    EXPECT_GT(api.Write(RecordBytes(injection.code, id, payload.data(), payload.size())), 0);
    ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
    EXPECT_EQ(notification.type, driver::SIM_UDP_DELIVERED);
    EXPECT_EQ(notification.direction, injection.direction);
    EXPECT_TRUE(notification.injected);
    EXPECT_EQ(std::memcmp(&notification.remote, &server, 16), 0);
    EXPECT_EQ(notification.optionsHeader, 9u);
    EXPECT_EQ(notification.options, "op");
    EXPECT_EQ(notification.data, "answer");
    ASSERT_TRUE(api.Next(&record));
    EXPECT_EQ(record.code, injection.readiness);
  }

  // Suspended, the socket's datagrams wait for the resumption.
  EXPECT_GT(api.Write(RecordBytes(pfapi::UDP_SUSPEND, id, nullptr, 0)), 0);
  ASSERT_TRUE(sim->NextNotification(&notification, WAIT_MS));
  EXPECT_EQ(notification.type, driver::SIM_FLOW);
  EXPECT_EQ(notification.protocol, 17);
  EXPECT_TRUE(notification.suspended);
  EXPECT_EQ(sim->UdpData(id, driver::SIM_OUTBOUND, server, "later").outcome, driver::SIM_HELD);
  EXPECT_GT(api.Write(RecordBytes(pfapi::UDP_RESUME, id, nullptr, 0)), 0);
  ASSERT_TRUE(api.NextWithCode(pfapi::UDP_OUTBOUND_DATA, &record));
  EXPECT_EQ(std::string(record.payload.begin() + 36, record.payload.end()), "later");

  EXPECT_EQ(sim->UdpClose(id).outcome, driver::SIM_REPORTED);
  ASSERT_TRUE(api.NextWithCode(pfapi::UDP_CLOSED, &record));
  EXPECT_EQ(record.endpointId, id);
}

TEST_F(DriverTest, TheApisOwnTrafficIsNeverReported) {
  TestApi api(driver_);
  std::unique_ptr<SimClient> sim = driver_.Sim();
  ASSERT_GT(api.InstallRule(Rule(6, 0, nullptr, nullptr, CONNECT_REQUEST | TRACK)), 0);
  ASSERT_GT(api.InstallRule(Rule(17, 0, nullptr, nullptr, TRACK)), 0);
  // Connections and UDP opens from the test's own pid pass unreported even though every rule here
  // would match them.
  SimConnectRequest own = ConnectTo("192.0.2.10", 443, "");
  own.processId = static_cast<uint32_t>(getpid());
  const driver::SimConnectReply reply = sim->TcpConnect(own);
  EXPECT_EQ(reply.outcome, driver::SIM_PASSED);
  EXPECT_FALSE(reply.tracked);
  EXPECT_EQ(sim->UdpOpen(own.processId, "", SimAddress("10.0.0.5", 1)).outcome,
            driver::SIM_DELIVERED);
  // Anyone else's is.
  EXPECT_EQ(ConnectFate(api, *sim, ConnectTo("192.0.2.10", 443)), Fate::HELD);
}

TEST_F(DriverTest, ClientLeavingAnswersHeldRequestsAndDropsItsRules) {
  std::unique_ptr<SimClient> sim = driver_.Sim();
  uint32_t tag = 0;
  {
    TestApi api(driver_);
    ASSERT_GT(api.InstallRule(Rule(6, 0, nullptr, nullptr, CONNECT_REQUEST)), 0);
    tag = sim->PostTcpConnect(ConnectTo("192.0.2.10", 443));
    Record request;
    ASSERT_TRUE(api.NextWithCode(pfapi::TCP_CONNECT_REQUEST, &request));
  }
  // Destroying the client with a request pending gets that request answered as unanswered. The
  // driver then shows no client and no rules, so a new client's connect passes.
  EXPECT_EQ(sim->AwaitTcpConnect(tag).outcome, driver::SIM_UNANSWERED);
  driver::SimStatus status{};
  ASSERT_EQ(sim->Status(&status), 0);
  EXPECT_EQ(status.clientProcessId, 0u);
  EXPECT_EQ(status.ruleCount, 0u);
  TestApi next(driver_);
  EXPECT_EQ(ConnectFate(next, *sim, ConnectTo("192.0.2.10", 443)), Fate::PASSED);
}

TEST_F(DriverTest, ProcessPathOfARealProcess) {
  TestApi api(driver_);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self));
  ASSERT_GT(length, 0);
  // readlink does not terminate the string, so the returned length bounds it; slashes become
  // backslashes to match the kernel form.
  std::string expected = "\\Device\\HarddiskVolume1" + std::string(self, length);
  std::replace(expected.begin(), expected.end(), '/', '\\');
  std::vector<unsigned char> path;
  ASSERT_EQ(api.Control(pfapi::IOCTL_GET_PROCESS_PATH, U32(getpid()), 520, &path), 0);
  EXPECT_EQ(Utf16(path), expected);
  // The output is two bytes per character plus a two-byte terminator.
  EXPECT_EQ(path.size(), (expected.size() + 1) * 2);  // zero-terminated
  // An 8-byte capacity cannot hold the path, giving -ENAMETOOLONG; 0x3FFFFFFF names no process,
  // giving -ESRCH.
  EXPECT_EQ(api.Control(pfapi::IOCTL_GET_PROCESS_PATH, U32(getpid()), 8, &path), -ENAMETOOLONG);
  EXPECT_EQ(api.Control(pfapi::IOCTL_GET_PROCESS_PATH, U32(0x3FFFFFFF), 520, &path), -ESRCH);
}

TEST_F(DriverTest, SimulationPortRefusesMalformedRequests) {
  std::unique_ptr<SimClient> sim = driver_.Sim();
  const auto message = [](uint32_t type, std::vector<unsigned char> body) {
    // Every message carries tag 77, so each refusal is matched by AwaitReply through that tag.
    const driver::SimHeader header{type, 77};
    std::vector<unsigned char> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  driver::SimTcpConnect mixed{0, 0, SimAddress("10.0.0.1", 1), SimAddress("::1", 2)};
  std::vector<unsigned char> mixedBody(sizeof(mixed));
  std::memcpy(mixedBody.data(), &mixed, sizeof(mixed));
  mixedBody.push_back('x');
  driver::SimTcpConnect sound{0, 0, SimAddress("10.0.0.1", 1), SimAddress("10.0.0.2", 2)};
  std::vector<unsigned char> longPath(sizeof(sound));
  std::memcpy(longPath.data(), &sound, sizeof(sound));
  longPath.resize(sizeof(sound) + 4097, 'p');
  std::vector<unsigned char> badDirection(sizeof(driver::SimTcpData), 0);
  // Byte 8 of the data body is the direction, and 7 is not a known value.
  badDirection[8] = 7;
  // One byte over the 65536 limit, as the path above is one byte over 4096.
  std::vector<unsigned char> tooMuchData(sizeof(driver::SimTcpData) + 65537, 0);
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* log;
  } cases[] = {
      {"unknown type", message(55, {}), "unknown message type 55"},
      {"families differ", message(driver::SIM_TCP_CONNECT, mixedBody), "two addresses of one family"},
      {"path too long", message(driver::SIM_TCP_CONNECT, longPath), "longer than 4096"},
      {"direction", message(driver::SIM_TCP_DATA, badDirection), "unknown direction"},
      {"data too long", message(driver::SIM_TCP_DATA, tooMuchData), "more than 65536"},
      {"close with extra bytes", message(driver::SIM_TCP_CLOSE, std::vector<unsigned char>(9)),
       "wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sim->SendRaw(c.bytes), 0);
    std::vector<unsigned char> body;
    EXPECT_EQ(sim->AwaitReply(77, driver::SIM_ACK, &body, WAIT_MS), 0);
    driver::SimAck ack{};
    ASSERT_EQ(body.size(), sizeof(ack));
    std::memcpy(&ack, body.data(), sizeof(ack));
    EXPECT_EQ(ack.result, -EINVAL);
    EXPECT_TRUE(driver_.WaitForLog(c.log));
  }
  driver::SimStatus status{};
  EXPECT_EQ(sim->Status(&status), 0);
  // After all the refusals the port still answers; data for an endpoint that does not exist gets
  // -ENOENT.
  EXPECT_EQ(sim->TcpData(12345, driver::SIM_OUTBOUND, "x").result, -ENOENT);
}

TEST(DriverLifetimeTest, EndsOnSigtermAndRefusesATakenName) {
  DriverProcess first;
  pid_t pid = fork();
  if (pid == 0) {
    // A second driver on a name already taken must exit with status 1 while the first one keeps
    // running.
    execl(DRIVER_PATH, DRIVER_PATH, first.name().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(first.Terminate(), 0);
}

TEST(DriverLifetimeTest, AsAServiceEndsOnceIdle) {
  // Run as a service with a 1500 ms idle limit, the driver ends on its own with status 0 once the
  // client leaves. Its last log lines remain readable from the pipe afterwards.
  DriverProcess driver({"--service", "--idle-exit-ms", "1500"});
  {
    TestApi api(driver);
    ASSERT_TRUE(driver.WaitForLog("holds the device"));
  }
  EXPECT_EQ(driver.WaitForExit(WAIT_MS), 0);
  EXPECT_TRUE(driver.WaitForLog("no client for 1500 ms"));
}
}  // namespace
}  // namespace driver_test
