/*
 * Starts a ServerProcess for each test and drives it over loopback UDP with ChannelPeer and
 * UdpPeer. The tests check that a channel relays sealed datagrams to an echo target and back,
 * follows a --route mapping, and counts undecodable datagrams as dropped. Further tests check that
 * DNS queries are answered from --dns-host entries or forwarded to --dns-upstream, that a ping
 * hello gets one pong, and that malformed or mismatched hellos get no answer. Target channels wait
 * for the empty answer to their hello before sending sealed traffic, and short --idle-ms values
 * let expiry lines reach the log while the test waits.
 */
#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kuvo/common/dns.h"
#include "tests/server/server_process.h"
#include "tests/server/tunnel_peer.h"

namespace server_test {
namespace {

const sockaddr* AsSockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// A query for name: id 0x1234, recursion desired, one question of class IN.
Bytes DnsQuery(const std::string& name, uint16_t type) {
  // Header fields are big-endian. The fixed id lets the tests check that the answer carries it
  // back.
  Bytes query = {0x12, 0x34,   // id
                 0x01, 0x00,   // flags: RD
                 0x00, 0x01,   // QDCOUNT
                 0x00, 0x00,   // ANCOUNT
                 0x00, 0x00,   // NSCOUNT
                 0x00, 0x00};  // ARCOUNT
  size_t start = 0;
  // Each dot-separated part becomes a length byte followed by its characters. Example "a.bc":
  // label 1 "a" and start 2; no dot follows, so label 2 "bc" and start 5, which is past size 4 and
  // ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    query.push_back(static_cast<uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  query.push_back(0);  // root label
  // The query type goes out big-endian, followed by class 1 (IN).
  query.insert(query.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00, 0x01});
  return query;
}

struct DnsResult {
  // Starts at 0xFF so that a result whose header was never read is not taken for rcode 0 (no
  // error).
  uint8_t rcode = 0xFF;
  uint16_t answers = 0;
  std::vector<std::string> addresses;
};

// Walk callback that ignores everything but the address; any family other than AF_INET is
// formatted as IPv6.
void CollectAddress(void* arg, const char*, const char*, uint16_t, uint16_t, uint32_t,
                    const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
  }
  static_cast<DnsResult*>(arg)->addresses.push_back(text);
}

// The header parse must consume a full header, and the rcode and answer count come from it. The
// walk hands each answer's address to CollectAddress, and failed receives the step where the walk
// stopped.
DnsResult ReadDnsAnswer(const Bytes& answer) {
  DnsResult result;
  kuvo_dns_header_t header;
  EXPECT_EQ(KUVO_DNS_HEADER_SIZE, kuvo_dns_header_parse(answer.data(), answer.size(), &header));
  kuvo_dns_header_get(&header, &result.rcode, &result.answers);
  kuvo_dns_walk_step_t failed = KUVO_DNS_WALK_NONE;
  EXPECT_EQ(0, kuvo_dns_answer_walk(answer.data(), answer.size(), CollectAddress, &result, &failed));
  return result;
}

class UdpTest : public ::testing::Test {
 protected:
  // sarv_init must succeed before any codec is used; credentials_ is loaded when the fixture is
  // built, before SetUp runs.
  void SetUp() override { ASSERT_EQ(0, sarv_init()); }

  sarv_credentials credentials_ = DeploymentCredentials();
};

TEST_F(UdpTest, ChannelRelaysSealedDatagramsBothWays) {
  UdpEchoServer echo;
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_TARGET, AsSockaddr(echo.address()));

  // The answer to the hello is an empty packet under the downstream key.
  Bytes answer;
  ASSERT_TRUE(channel.ReceiveOpened(&answer));
  EXPECT_TRUE(answer.empty());

  // Each payload is filled with its size cut to one byte (1 gives 1, 512 gives 0, 60000 gives 96),
  // so a reply mixed up with another one shows. The 60000-byte payload plus the codec overhead
  // still has to fit in one datagram.
  for (size_t size : {size_t{1}, size_t{512}, size_t{60000}}) {
    Bytes payload(size, static_cast<uint8_t>(size));
    channel.SendSealed(payload);
    Bytes reply;
    ASSERT_TRUE(channel.ReceiveOpened(&reply)) << size;
    EXPECT_EQ(payload, reply) << size;
  }
}

TEST_F(UdpTest, ChannelFollowsARoute) {
  UdpEchoServer echo;
  std::string echo_port = std::to_string(ntohs(echo.address().sin_port));
  // The route maps an address that is never contacted to the local echo port, so an echo proves
  // the route was used. --idle-ms 200 lets the channel expire within the log wait.
  ServerProcess server({"--route", "198.51.100.4:53=127.0.0.1:" + echo_port, "--idle-ms", "200"});
  ASSERT_TRUE(server.started());
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_TARGET, AsSockaddr(Ipv4("198.51.100.4", 53)));
  Bytes reply;
  // This receive takes the empty answer to the hello.
  ASSERT_TRUE(channel.ReceiveOpened(&reply));
  channel.SendSealed({7, 7});
  ASSERT_TRUE(channel.ReceiveOpened(&reply));
  EXPECT_EQ((Bytes{7, 7}), reply);
  // Idle channels expire and log their line.
  EXPECT_TRUE(server.WaitForLog("-> 198.51.100.4:53 via 127.0.0.1:" + echo_port +
                                ": 1 datagrams up, 1 down, 0 dropped, closed (idle)"));
}

TEST_F(UdpTest, UndecodableDatagramsAreDroppedAndCounted) {
  UdpEchoServer echo;
  ServerProcess server({"--idle-ms", "200"});
  ASSERT_TRUE(server.started());
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_TARGET, AsSockaddr(echo.address()));
  Bytes reply;
  ASSERT_TRUE(channel.ReceiveOpened(&reply));
  // Both datagrams come from the channel's own socket, so they count against this channel.
  channel.socket().SendTo(server.address(), Bytes(40, 0x1A));  // looks sealed, does not open
  channel.socket().SendTo(server.address(), Bytes(3, 0x9A));   // too short
  // A good sealed datagram after the bad ones still relays, so dropping them does not end the
  // channel.
  channel.SendSealed({1});
  ASSERT_TRUE(channel.ReceiveOpened(&reply));
  EXPECT_EQ((Bytes{1}), reply);
  EXPECT_TRUE(server.WaitForLog("1 datagrams up, 1 down, 2 dropped, closed (idle)"));
}

TEST_F(UdpTest, DnsQueriesAreAnsweredFromHosts) {
  // The A and AAAA entries spell the same name in different case, and both queries below use yet
  // another case.
  ServerProcess server({"--dns-host", "Example.TEST=192.0.2.10", "--dns-host", "example.test=2001:db8::10",
                        "--dns-host", "v4only.test=192.0.2.11"});
  ASSERT_TRUE(server.started());
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_DNS);

  // An AAAA query for a name with only an A entry and an MX query both expect rcode 0 with no
  // addresses, and an unknown name expects NXDOMAIN.
  struct Case {
    const char* name;
    uint16_t type;
    uint8_t rcode;
    std::vector<std::string> addresses;
  } cases[] = {
      {"example.test", KUVO_DNS_TYPE_A, 0, {"192.0.2.10"}},
      {"EXAMPLE.test", KUVO_DNS_TYPE_AAAA, 0, {"2001:db8::10"}},
      {"v4only.test", KUVO_DNS_TYPE_AAAA, 0, {}},
      {"example.test", 15 /* MX */, 0, {}},
      {"unknown.test", KUVO_DNS_TYPE_A, 3 /* NXDOMAIN */, {}},
  };
  for (const Case& c : cases) {
    channel.SendSealed(DnsQuery(c.name, c.type));
    Bytes answer;
    ASSERT_TRUE(channel.ReceiveOpened(&answer)) << c.name;
    // 12 bytes is the DNS header, whose first two bytes must repeat the query's id.
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(0x12, answer[0]);
    EXPECT_EQ(0x34, answer[1]);
    DnsResult result = ReadDnsAnswer(answer);
    EXPECT_EQ(c.rcode, result.rcode) << c.name << " " << c.type;
    EXPECT_EQ(c.addresses, result.addresses) << c.name << " " << c.type;
  }
}

// A stand-in resolver: answers with the query itself, marked as a response.
Bytes MarkAsResponse(const Bytes& query) {
  // The top bit of byte 2 is the QR flag of a DNS header; the size check keeps the index in range.
  Bytes answer = query;
  if (answer.size() > 2) answer[2] |= 0x80;
  return answer;
}

TEST_F(UdpTest, DnsForwardsUnknownNamesUpstream) {
  UdpEchoServer resolver(MarkAsResponse);
  std::string resolver_port = std::to_string(ntohs(resolver.address().sin_port));
  ServerProcess server({"--dns-host", "local.test=192.0.2.1", "--dns-upstream", "127.0.0.1:" + resolver_port});
  ASSERT_TRUE(server.started());
  ChannelPeer channel(server.address(), credentials_);
  channel.SendHello(SARV_HELLO_TYPE_DNS);

  Bytes query = DnsQuery("elsewhere.test", KUVO_DNS_TYPE_A);
  channel.SendSealed(query);
  Bytes answer;
  ASSERT_TRUE(channel.ReceiveOpened(&answer));
  // Equal byte for byte, so the resolver's reply came back unchanged, original id included.
  EXPECT_EQ(MarkAsResponse(query), answer);

  // A --dns-host name is still answered locally when an upstream is set.
  channel.SendSealed(DnsQuery("local.test", KUVO_DNS_TYPE_A));
  ASSERT_TRUE(channel.ReceiveOpened(&answer));
  EXPECT_EQ(std::vector<std::string>{"192.0.2.1"}, ReadDnsAnswer(answer).addresses);
}

TEST_F(UdpTest, PingGetsOnePong) {
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  UdpPeer peer;
  sarv_keys keys;
  // 0 gives keys without channel keys, which a ping does not need.
  sarv_keys_init(&keys, 0);
  peer.SendTo(server.address(), MakeHello(SARV_HELLO_TYPE_PING, credentials_, keys));
  Bytes pong;
  ASSERT_TRUE(peer.Receive(&pong));
  // The pong is read on a plain socket and not opened with a codec.
  EXPECT_GE(pong.size(), 1u);
  EXPECT_LE(pong.size(), 128u);
  EXPECT_TRUE(server.WaitForLog("pong sent"));
}

TEST_F(UdpTest, BadHellosGetNoAnswer) {
  UdpEchoServer echo;
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  sarv_keys keys;
  sarv_keys_init(&keys, 1);
  sarv_keys no_keys;
  sarv_keys_init(&no_keys, 0);
  sarv_credentials other_key = credentials_;
  // Flipping one bit of the last k byte, or of a[0] below, makes each credential differ from the
  // deployment's in exactly one field.
  other_key.k[31] ^= 0x80;
  sarv_credentials other_a = credentials_;
  other_a.a[0] ^= 0x01;
  const sockaddr* target = AsSockaddr(echo.address());
  struct Case {
    const char* reason;
    Bytes hello;
  } cases[] = {
      {"credential fields differ", MakeHello(SARV_HELLO_TYPE_PING, other_a, keys)},
      {"credential fields differ", MakeHello(SARV_HELLO_TYPE_TARGET, other_a, keys, target)},
      {"keys block does not open", MakeHello(SARV_HELLO_TYPE_PING, other_key, keys)},
      {"keys block does not open", MakeHello(SARV_HELLO_TYPE_DNS, other_key, keys)},
      {"keys block does not open", MakeHello(SARV_HELLO_TYPE_TARGET, other_key, keys, target)},
      {"no channel keys", MakeHello(SARV_HELLO_TYPE_TARGET, credentials_, no_keys, target)},
      {"wrong hello size", [&] { Bytes h = MakeHello(SARV_HELLO_TYPE_PING, credentials_, keys); h.pop_back(); return h; }()},
      {"wrong hello size", Bytes(1, SARV_HELLO_TYPE_TARGET)},
  };
  // The same reason repeats across cases, so WaitForLog gets the running count of each line: 1 the
  // first time, then 2, and so on.
  std::map<std::string, int> rejected;
  for (const Case& c : cases) {
    // A good ping right behind the bad hello: the first datagram back must
    // be its pong, so the bad hello got nothing.
    UdpPeer peer;
    peer.SendTo(server.address(), c.hello);
    peer.SendTo(server.address(), MakeHello(SARV_HELLO_TYPE_PING, credentials_, no_keys));
    Bytes first;
    ASSERT_TRUE(peer.Receive(&first)) << c.reason;
    EXPECT_EQ((Bytes{'p', 'o', 'n', 'g'}), first) << c.reason;
    std::string line = std::string("hello rejected (") + c.reason + ")";
    EXPECT_TRUE(server.WaitForLog(line, ++rejected[line])) << c.reason;
  }
}

}  // namespace
}  // namespace server_test
