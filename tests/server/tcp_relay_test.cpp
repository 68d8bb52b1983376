/*
 * Tests the TCP path of tarnvale-server: a client sends a target hello, receives a one-byte
 * answer, and its stream is then relayed to the named target. Each test starts a server through
 * ServerProcess, with the fixture's TCP echo server as the usual target. The tests check data in
 * both directions, bytes sent in the same write as the hello, --route mappings, refused connects
 * and rejected hellos, mostly through the server's log lines.
 */
#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/server/tunnel_peer.h"

namespace server_test {
namespace {

const sockaddr* AsSockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, sarv_init()); }

  Bytes TcpHello(const sockaddr_in& target) {
    sarv_keys keys;
    sarv_keys_init(&keys, 0);
    return MakeHello(SARV_HELLO_TYPE_TARGET, credentials_, keys, AsSockaddr(target));
  }

  // Sends the hello for target and reads the server's answer.
  void OpenThrough(TcpPeer* peer, const sockaddr_in& target) {
    // The answer's content is not checked here, only that one arrived before any relayed data.
    ASSERT_GE(peer->fd(), 0);
    ASSERT_TRUE(peer->SendAll(TcpHello(target)));
    Bytes answer;
    ASSERT_TRUE(peer->ReceiveSome(&answer));
    ASSERT_FALSE(answer.empty());
  }

  sarv_credentials credentials_ = DeploymentCredentials();
  // A new echo server per test, so one test's connections never reach another's.
  TcpEchoServer echo_;
};

TEST_F(TcpRelayTest, RelaysBothWaysAndPassesTheEndOn) {
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  TcpPeer peer(server.address());
  OpenThrough(&peer, echo_.address());

  Bytes message = {'r', 'e', 'l', 'a', 'y', 'e', 'd'};
  ASSERT_TRUE(peer.SendAll(message));
  Bytes echoed;
  ASSERT_TRUE(peer.ReceiveExactly(message.size(), &echoed));
  EXPECT_EQ(message, echoed);

  // Our end of stream reaches the echo server, whose end comes back.
  peer.ShutdownWrite();
  Bytes rest;
  ASSERT_TRUE(peer.ReceiveSome(&rest));
  // An empty read is how ReceiveSome reports end of stream. Both 7-byte counts then appear in the
  // close log line.
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(server.WaitForLog("7 bytes up, 7 bytes down, closed (both sides ended)"));
}

TEST_F(TcpRelayTest, LargeTransferArrivesIntact) {
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  TcpPeer peer(server.address());
  OpenThrough(&peer, echo_.address());

  Bytes sent(24 * 1024 * 1024 + 17);
  randombytes_buf(sent.data(), sent.size());
  bool sent_all = false;
  // Writing on another thread lets the echo flow back while sending. On one thread, the echoed
  // bytes would fill the socket buffers and block both sides. sent_all is read only after join.
  std::thread writer([&] {
    sent_all = peer.SendAll(sent);
    peer.ShutdownWrite();
  });
  Bytes received;
  bool received_all = peer.ReceiveExactly(sent.size(), &received);
  writer.join();
  ASSERT_TRUE(sent_all);
  ASSERT_TRUE(received_all);
  EXPECT_TRUE(sent == received);
  Bytes rest;
  ASSERT_TRUE(peer.ReceiveSome(&rest));
  EXPECT_TRUE(rest.empty());
}

TEST_F(TcpRelayTest, BytesRightBehindTheHelloAreKept) {
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  TcpPeer peer(server.address());
  ASSERT_GE(peer.fd(), 0);
  Bytes hello_and_data = TcpHello(echo_.address());
  hello_and_data.insert(hello_and_data.end(), {'e', 'a', 'r', 'l', 'y'});
  ASSERT_TRUE(peer.SendAll(hello_and_data));

  // The one-byte answer comes first, then the echo of what followed the hello.
  Bytes received;
  // 1 + 5 bytes: received[0] is the answer byte, followed by the echo of the five bytes sent in
  // the same write as the hello.
  ASSERT_TRUE(peer.ReceiveExactly(1 + 5, &received));
  EXPECT_EQ((Bytes{'e', 'a', 'r', 'l', 'y'}), Bytes(received.begin() + 1, received.end()));
}

TEST_F(TcpRelayTest, RouteStandsALoopbackHostInForTheTarget) {
  std::string echo = "127.0.0.1:" + std::to_string(ntohs(echo_.address().sin_port));
  // Each --route maps a target endpoint to the loopback echo server. The log line names the
  // hello's target, then the echo endpoint after "via".
  ServerProcess server({"--route", "203.0.113.9:7=" + echo, "--route", "[2001:db8::9]:443=" + echo});
  ASSERT_TRUE(server.started());
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::9", &v6.sin6_addr);
  sockaddr_in v4 = Ipv4("203.0.113.9", 7);
  struct Case {
    const sockaddr* target;
    const char* log;
  } cases[] = {
      {reinterpret_cast<const sockaddr*>(&v4), "-> 203.0.113.9:7 via "},
      {reinterpret_cast<const sockaddr*>(&v6), "-> [2001:db8::9]:443 via "},
  };
  for (const Case& c : cases) {
    TcpPeer peer(server.address());
    sarv_keys keys;
    sarv_keys_init(&keys, 0);
    ASSERT_TRUE(peer.SendAll(MakeHello(SARV_HELLO_TYPE_TARGET, credentials_, keys, c.target)));
    Bytes received;
    ASSERT_TRUE(peer.ReceiveSome(&received, 1));  // the answer
    ASSERT_TRUE(peer.SendAll({'x'}));
    ASSERT_TRUE(peer.ReceiveExactly(1, &received));
    EXPECT_EQ((Bytes{'x'}), received);
    peer.ShutdownWrite();
    EXPECT_TRUE(server.WaitForLog(c.log + echo + ": 1 bytes up, 1 bytes down")) << c.log;
  }
}

TEST_F(TcpRelayTest, UnreachableTargetClosesTheClient) {
  // A port that was free a moment ago: nothing listens there.
  sockaddr_in closed;
  {
    TcpEchoServer gone;
    closed = gone.address();
  }
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  TcpPeer peer(server.address());
  // The answer still comes, since OpenThrough requires one, and then the stream ends once the
  // connect to the target is refused.
  OpenThrough(&peer, closed);
  EXPECT_TRUE(peer.ReceiveEnd());
  EXPECT_TRUE(server.WaitForLog("closed (connect failed: connection refused)"));
}

TEST_F(TcpRelayTest, BadHellosAreDroppedWithoutAnAnswer) {
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  Bytes good = TcpHello(echo_.address());
  sarv_credentials other_key = credentials_;
  other_key.k[0] ^= 1;
  sarv_keys no_keys;
  sarv_keys_init(&no_keys, 0);
  sockaddr_in target = echo_.address();
  struct Case {
    const char* reason;
    Bytes hello;
  } cases[] = {
      {"credential fields differ", [&] { Bytes h = good; h[1] ^= 1; return h; }()},           // A
      {"credential fields differ", [&] { Bytes h = good; h[32] ^= 1; return h; }()},          // B
      {"credential fields differ", [&] { Bytes h = good; h[40] ^= 1; return h; }()},          // C
      {"credential fields differ", [&] { Bytes h = good; h[152] ^= 1; return h; }()},         // D
      {"keys block does not open", MakeHello(2, other_key, no_keys, AsSockaddr(target))},     // K
      {"keys block does not open", [&] { Bytes h = good; h[200] ^= 1; return h; }()},
      {"target block does not open", [&] { Bytes h = good; h[296] ^= 1; return h; }()},
      {"not a type-2 hello", MakeHello(SARV_HELLO_TYPE_PING, credentials_, no_keys)},
      {"not a type-2 hello", Bytes(297, 0x1A)},
  };
  // Offsets on the wire: A spans 1..24, B 25..32, C 33..56 and D 57..152; the keys block spans
  // 153..248 and the target block 249..296. The other_key hello copies the fields correctly but
  // seals its keys under a K with one bit flipped. A run of 0x1A fails on its type byte.
  std::map<std::string, int> rejected;
  for (const Case& c : cases) {
    TcpPeer peer(server.address());
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(peer.SendAll(c.hello));
    EXPECT_TRUE(peer.ReceiveEnd()) << c.reason;
    std::string line = std::string("hello rejected (") + c.reason + ")";
    // Counting per reason makes WaitForLog wait for this reason's nth log line, rather than match
    // the line left by an earlier case.
    EXPECT_TRUE(server.WaitForLog(line, ++rejected[line])) << c.reason;
  }
  // Still serving.
  TcpPeer peer(server.address());
  // After nine rejected hellos, a valid one must still be answered.
  OpenThrough(&peer, echo_.address());
}

}  // namespace
}  // namespace server_test
