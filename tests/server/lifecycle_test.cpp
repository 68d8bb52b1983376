/*
 * Runs tarnvale-server as a child process through ServerProcess and RunServer and checks whole
 * runs. It covers help text, refused command lines, a busy listen port, signal shutdown with open
 * TCP and UDP conversations, idle expiry, random input and each --fault mode. Peers from
 * tunnel_peer.h talk to the server over loopback. Hellos are sealed with the same deployment
 * credentials the server loads. Every ServerProcess destructor also fails the test unless the
 * server then stops with status 0.
 */
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/server/tunnel_peer.h"

namespace server_test {
namespace {

const sockaddr* AsSockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, sarv_init()); }

  // A ping hello carries keys but no target. The server answers it over UDP with the four bytes
  // "pong" unless a --fault option changes that.
  Bytes Ping() {
    sarv_keys keys;
    sarv_keys_init(&keys, 0);
    return MakeHello(SARV_HELLO_TYPE_PING, credentials_, keys);
  }

  Bytes TcpHello(const sockaddr_in& target) {
    sarv_keys keys;
    sarv_keys_init(&keys, 0);
    return MakeHello(SARV_HELLO_TYPE_TARGET, credentials_, keys, AsSockaddr(target));
  }

  sarv_credentials credentials_ = DeploymentCredentials();
};

TEST_F(LifecycleTest, HelpListsOptionsAndFaults) {
  std::string out;
  ASSERT_EQ(0, RunServer({"--help"}, &out));
  for (const char* text : {"--credentials", "--listen", "--route", "--dns-host", "--dns-upstream",
                           "--fault", "no-answer", "no-pong", "late-pong", "big-pong", "bad-packets"}) {
    EXPECT_NE(std::string::npos, out.find(text)) << text;
  }
}

TEST_F(LifecycleTest, BadCommandLinesAreRefused) {
  // A five-byte credential file, far from the 192 bytes the server requires.
  std::string short_record = "/tmp/tarnvale-short-record";
  FILE* file = fopen(short_record.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  fwrite("short", 1, 5, file);
  fclose(file);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}, 2, "--credentials FILE is required"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE}, 2, "--listen"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--listen", "localhost:80"}, 2, "bad value for --listen"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--listen", "::1:80"}, 2, "bad value for --listen"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--listen", "127.0.0.1:65536"}, 2, "bad value"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--route", "1.2.3.4:5"}, 2, "bad value for --route"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--dns-host", "name"}, 2, "bad value for --dns-host"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--fault", "explode"}, 2, "bad value for --fault"},
      {{"--credentials", TARNVALE_CREDENTIALS_FILE, "--listen"}, 2, "needs a value"},
      {{"--verbose"}, 2, "unknown option: --verbose"},
      {{"--credentials", short_record, "--listen", "127.0.0.1:0"}, 1, "not hold exactly 192 bytes"},
      {{"--credentials", "/nonexistent/record", "--listen", "127.0.0.1:0"}, 1, "cannot open"},
  };
  // Status 2 marks usage errors and status 1 errors met while starting (reading the credential
  // file). Each case's message must appear in the combined output. A bare IPv6 address without
  // brackets and port 65536, one past the largest, are refused just like a host name.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.status, RunServer(c.args, &out)) << c.message;
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
  remove(short_record.c_str());
}

TEST_F(LifecycleTest, BusyPortIsRefusedAfterTheFreeOnesWereOpened) {
  // The first server holds a loopback port. The second run is given a free port and then that busy
  // one, and must exit 1 naming the busy endpoint.
  ServerProcess first({});
  ASSERT_TRUE(first.started());
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(first.address().sin_port));
  std::string out;
  EXPECT_EQ(1, RunServer({"--credentials", TARNVALE_CREDENTIALS_FILE, "--listen", "127.0.0.1:0",
                          "--listen", busy},
                         &out));
  EXPECT_NE(std::string::npos, out.find("cannot bind " + busy)) << out;
}

TEST_F(LifecycleTest, SignalsStopTheServerCleanlyWithConversationsOpen) {
  // Each signal gets a fresh server with an open TCP relay and an open UDP channel. The server
  // must exit 0, end the TCP client's stream and log each conversation as closed by shutdown.
  for (int signum : {SIGINT, SIGTERM}) {
    TcpEchoServer echo;
    UdpEchoServer udp_echo;
    ServerProcess server({});
    ASSERT_TRUE(server.started());
    TcpPeer tcp(server.address());
    ASSERT_TRUE(tcp.SendAll(TcpHello(echo.address())));
    Bytes answer;
    ASSERT_TRUE(tcp.ReceiveSome(&answer));
    ChannelPeer channel(server.address(), credentials_);
    channel.SendHello(SARV_HELLO_TYPE_TARGET, AsSockaddr(udp_echo.address()));
    ASSERT_TRUE(channel.ReceiveOpened(&answer));

    // StopWith reaps the process here, so the ServerProcess destructor finds nothing left to stop.
    EXPECT_EQ(0, server.StopWith(signum));
    EXPECT_TRUE(tcp.ReceiveEnd());
    std::string log = server.Log();
    EXPECT_NE(std::string::npos, log.find("stopping on signal " + std::to_string(signum))) << log;
    EXPECT_NE(std::string::npos, log.find("bytes down, closed (shutdown)")) << log;
    EXPECT_NE(std::string::npos, log.find("0 dropped, closed (shutdown)")) << log;
  }
}

TEST_F(LifecycleTest, IdleConnectionsExpire) {
  TcpEchoServer echo;
  ServerProcess server({"--idle-ms", "200"});
  ASSERT_TRUE(server.started());
  TcpPeer tcp(server.address());
  ASSERT_TRUE(tcp.SendAll(TcpHello(echo.address())));
  Bytes answer;
  // With 200 ms of allowed idle time and nothing sent either way, the server ends the relay on its
  // own and logs zero bytes both ways.
  ASSERT_TRUE(tcp.ReceiveSome(&answer));
  EXPECT_TRUE(tcp.ReceiveEnd());
  EXPECT_TRUE(server.WaitForLog("0 bytes up, 0 bytes down, closed (idle)"));
}

TEST_F(LifecycleTest, GarbageNeverStopsTheServer) {
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  UdpPeer peer;
  Bytes datagram;
  // 300 datagrams, of lengths 0 to 299: the first is empty, and the rest are random except for a
  // first byte that cycles through 0..5.
  for (int i = 0; i < 300; i++) {
    datagram.assign(i, 0);
    if (i > 0) {
      randombytes_buf(datagram.data(), datagram.size());
      datagram[0] = static_cast<uint8_t>(i % 6);  // hello types among them
    }
    peer.SendTo(server.address(), datagram);
    // A ping now and then keeps the garbage within what the socket buffers
    // hold, and shows the server still answering.
    if (i % 25 == 24) {
      peer.SendTo(server.address(), Ping());
      Bytes pong;
      ASSERT_TRUE(peer.Receive(&pong)) << i;
      EXPECT_EQ((Bytes{'p', 'o', 'n', 'g'}), pong);
    }
  }
  // Then 20 TCP connections send 1, 38, 75 and so on up to 704 random bytes (1 + 19 * 37), each
  // headed by the target type byte. Each connection is closed when its TcpPeer leaves scope.
  for (int i = 0; i < 20; i++) {
    TcpPeer tcp(server.address());
    datagram.assign(1 + i * 37, 0);
    randombytes_buf(datagram.data(), datagram.size());
    datagram[0] = SARV_HELLO_TYPE_TARGET;
    tcp.SendAll(datagram);
  }
  // A last ping shows the server still answering after the TCP garbage.
  peer.SendTo(server.address(), Ping());
  Bytes pong;
  ASSERT_TRUE(peer.Receive(&pong));
  EXPECT_EQ((Bytes{'p', 'o', 'n', 'g'}), pong);
}

TEST_F(LifecycleTest, PingFaults) {
  struct Case {
    const char* fault;
    size_t size;  // 0: no pong, only the log line
    const char* log;
  } cases[] = {
      {"big-pong", 200, "oversized pong sent (fault big-pong)"},
      {"late-pong", 4, "pong sent"},
      {"no-pong", 0, "not answered (fault no-pong)"},
  };
  for (const Case& c : cases) {
    ServerProcess server({"--fault", c.fault});
    ASSERT_TRUE(server.started());
    UdpPeer peer;
    auto sent = std::chrono::steady_clock::now();
    peer.SendTo(server.address(), Ping());
    EXPECT_TRUE(server.WaitForLog(c.log)) << c.fault;
    // With no pong expected, a receive would only time out, so this case ends at the log line.
    // late-pong must arrive at least 1500 ms after the ping.
    if (c.size == 0) continue;
    Bytes pong;
    ASSERT_TRUE(peer.Receive(&pong)) << c.fault;
    EXPECT_EQ(c.size, pong.size()) << c.fault;
    if (std::string(c.fault) == "late-pong") {
      EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
    }
  }
}

TEST_F(LifecycleTest, NoAnswerFaultHoldsHellosUnanswered) {
  TcpEchoServer echo;
  UdpEchoServer udp_echo;
  ServerProcess server({"--fault", "no-answer"});
  ASSERT_TRUE(server.started());

  TcpPeer tcp(server.address());
  ASSERT_TRUE(tcp.SendAll(TcpHello(echo.address())));
  // The server sends no answer, so closing our side is what ends the TCP conversation. The server
  // then closes without having written anything.
  tcp.ShutdownWrite();
  EXPECT_TRUE(tcp.ReceiveEnd());  // closed when we left, nothing sent before
  EXPECT_TRUE(server.WaitForLog("closed (client left before an answer)"));

  // The channel exists, unanswered: a datagram on it is still relayed.
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_TARGET, AsSockaddr(udp_echo.address()));
  // A one-byte payload travels to the UDP echo server and comes back sealed.
  channel.SendSealed({5});
  Bytes reply;
  ASSERT_TRUE(channel.ReceiveOpened(&reply));
  EXPECT_EQ((Bytes{5}), reply);
}

TEST_F(LifecycleTest, BadPacketsFaultSealsUnderAWrongKey) {
  UdpEchoServer udp_echo;
  ServerProcess server({"--fault", "bad-packets"});
  ASSERT_TRUE(server.started());
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_TARGET, AsSockaddr(udp_echo.address()));
  Bytes reply;
  int error = 0;
  // ReceiveOpened still returns true for a datagram that arrives but fails to open, and reports
  // SARV_EILSEQ through error. Both the reply to the hello and the echoed payload are sealed under
  // a key the client does not hold.
  ASSERT_TRUE(channel.ReceiveOpened(&reply, &error));
  EXPECT_EQ(SARV_EILSEQ, error);
  channel.SendSealed({5});
  ASSERT_TRUE(channel.ReceiveOpened(&reply, &error));
  EXPECT_EQ(SARV_EILSEQ, error);
}

}  // namespace
}  // namespace server_test
