/*
 * Tests the client's UDP and DNS channels end to end. Each test initialises and runs a client
 * whose callbacks turn responses and address records into Events and add them to a Collector
 * through globals. The test sends datagrams with kuvo_client_send_udp and queries with
 * kuvo_client_send_dns, either to a FakeTunnelServer or to a spawned reference server. That server
 * records hellos and decrypted packets and can answer hellos on request. The tests then wait for
 * packets or events and check ordering, counters, channel reuse and idle timeouts. Gate lets a
 * test hold the loop thread inside a response callback at a chosen moment.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kuvo/client/client.h"
#include "tests/client_udp/dns_message.h"
#include "tests/client_udp/fake_tunnel_server.h"
#include "tests/server/server_process.h"

namespace {

using namespace std::chrono_literals;
using testing_udp::Bytes;
using testing_udp::Collector;
using testing_udp::FakeTunnelServer;
using testing_udp::PortOf;
using testing_udp::SeenHello;
using testing_udp::SeenPacket;
using testing_udp::UdpPeer;
using testing_udp::UdpPortBound;

// What the client reports on its loop thread, in order.
struct Event {
  // kRecord events fill query_name, record_name, type and ttl. kResponse events fill flow_id,
  // user_data and data.
  enum Kind { kRecord, kResponse } kind = kRecord;
  uint64_t flow_id = 0;
  sockaddr_storage address{};  // the flow address, or the record's address
  std::string user_data;
  Bytes data;
  std::string query_name;
  std::string record_name;
  uint16_t type = 0;
  uint32_t ttl = 0;
};

// Holds the loop thread inside a response callback until the test lets go.
class Gate {
 public:
  // Must be called before the response that should be held arrives. Only the first callback after
  // arming blocks, because PassOrWait disarms on its way out.
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  // Returns at once unless armed. Otherwise it marks entry, wakes WaitEntered and blocks the
  // calling loop thread until Release sets released_.
  void PassOrWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    armed_ = false;
  }
  // Returns false if no callback entered within 5 s.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, entered_ = false, released_ = false;
};

// The callbacks are plain function pointers with no context argument, so they reach the test
// fixture through these pointers. SetUp sets them and TearDown clears them.
Collector<Event>* g_events;
Gate* g_gate;

// Only AF_INET6 selects the larger size; every other family is copied and compared as sockaddr_in.
size_t AddressSize(const sockaddr* address) {
  return address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Accepts the offered settings unchanged.
void OnSettings(kuvo_client_conn_t* conn, kuvo_client_conn_settings_t* settings) {
  kuvo_client_conn_set_settings(conn, settings);
}

void OnResponse(uint64_t flow_id, const sockaddr* flow_address, const uint8_t* user_data,
                const uint8_t* data, uint64_t length) {
  // The gate is passed before the event is built, so a held callback has not yet recorded its
  // response.
  g_gate->PassOrWait();
  Event event;
  event.kind = Event::kResponse;
  event.flow_id = flow_id;
  memcpy(&event.address, flow_address, AddressSize(flow_address));
  // user_data is read as a NUL-terminated string. SendUdp and SendDns pass sizeof of a string
  // literal, which includes the terminator.
  event.user_data = reinterpret_cast<const char*>(user_data);
  event.data.assign(data, data + length);
  g_events->Add(event);
}

void OnRecord(const char* query_name, const char* record_name, uint16_t type, uint16_t klass,
              uint32_t ttl, const sockaddr* address) {
  Event event;
  event.kind = Event::kRecord;
  memcpy(&event.address, address, AddressSize(address));
  event.query_name = query_name;
  event.record_name = record_name;
  event.type = type;
  event.ttl = ttl;
  // Every record the tests produce has class IN, which is 1.
  EXPECT_EQ(klass, 1);
  g_events->Add(event);
}

// A colon in the text selects IPv6. The storage is zero-filled so that SameAddress's byte
// comparison sees zero padding on both sides.
sockaddr_storage Address(const char* ip, uint16_t port) {
  sockaddr_storage storage{};
  if (strchr(ip, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
  }
  return storage;
}

// Compares bytes over the length chosen by a's family. This relies on both sides being
// zero-initialised beyond the address fields.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  return memcmp(&a, &b, AddressSize(reinterpret_cast<const sockaddr*>(&a))) == 0;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

const sockaddr_storage kFlowAddress = Address("203.0.113.7", 4000);
const sockaddr_storage kResolver = Address("192.0.2.53", 53);

class ClientUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    g_gate = &gate_;
    // Only the settings, response and record slots are filled; the other two are null.
    kuvo_client_callbacks_t callbacks{OnSettings, nullptr, OnResponse, OnRecord, nullptr};
    ASSERT_EQ(kuvo_client_init(&client_, &callbacks), 0);
    ASSERT_EQ(kuvo_client_run(&client_), 0);
  }
  void TearDown() override {
    // The client is closed before the globals are reset, because its callbacks dereference them.
    kuvo_client_close(&client_);
    g_events = nullptr;
    g_gate = nullptr;
  }

  void SendUdp(uint64_t flow_id, const sockaddr* server, const Bytes& payload,
               const sockaddr_storage& flow_address = kFlowAddress) {
    const char user_data[] = "udp user data";
    ASSERT_EQ(kuvo_client_send_udp(&client_, flow_id, server,
                                   reinterpret_cast<const sockaddr*>(&flow_address),
                                   payload.data(), payload.size(), user_data, sizeof(user_data)),
              0);
  }
  void SendDns(uint64_t flow_id, const sockaddr* server, const Bytes& query) {
    const char user_data[] = "dns user data";
    ASSERT_EQ(kuvo_client_send_dns(&client_, flow_id, server,
                                   reinterpret_cast<const sockaddr*>(&kResolver), query.data(),
                                   query.size(), user_data, sizeof(user_data)),
              0);
  }

  kuvo_client_t client_;
  Collector<Event> events_;
  Gate gate_;
};

// A DNS query on another flow, sent after the two datagrams, is the barrier:
// had the datagrams left before the hello's answer, the server would have
// seen them before the query.
TEST_F(ClientUdpTest, UdpDatagramsWaitForTheHellosAnswerAndLeaveInOrderWhileDnsLeavesAtOnce) {
  // Hellos are not answered automatically, so the target channel of flow 1 stays waiting while the
  // DNS channel of flow 2 sends its query straight away.
  FakeTunnelServer server(/*answer_hellos=*/false);
  SendUdp(1, server.address(), Text("first"));
  SendUdp(1, server.address(), Text("second"));
  SendDns(2, server.address(), testing_dns::Query(7, "example.test"));

  std::vector<SeenPacket> packets = server.packets().WaitFor(1);
  std::vector<SeenHello> hellos = server.hellos().Values();
  ASSERT_EQ(hellos.size(), 2u);
  ASSERT_EQ(packets.size(), 1u);
  // hellos[1] is the DNS channel's hello, and the query is the first packet on it, with counter 1.
  EXPECT_EQ(packets[0].source_port, hellos[1].source_port);
  EXPECT_EQ(packets[0].counter, 1u);
  EXPECT_EQ(packets[0].plaintext, testing_dns::Query(7, "example.test"));

  // Type 2 carries fresh keys and the flow address as its target; type 3 has no target.
  EXPECT_EQ(hellos[0].bytes.size(), size_t{SARV_HELLO_TARGET_SIZE});
  EXPECT_EQ(hellos[0].bytes[0], SARV_HELLO_TYPE_TARGET);
  EXPECT_EQ(hellos[0].keys_flag, 1);
  // 0x0F, 0xA0 is port 4000 in big-endian order, followed by the four bytes of 203.0.113.7.
  const Bytes target = {SARV_TARGET_FAMILY_IPV4, 0x0F, 0xA0, 203, 0, 113, 7};
  ASSERT_GE(hellos[0].target.size(), target.size());
  EXPECT_EQ(Bytes(hellos[0].target.begin(), hellos[0].target.begin() + target.size()), target);
  EXPECT_EQ(hellos[1].bytes.size(), size_t{SARV_HELLO_SIZE});
  EXPECT_EQ(hellos[1].bytes[0], SARV_HELLO_TYPE_DNS);
  EXPECT_EQ(hellos[1].keys_flag, 1);

  // Answering hello 0 releases the two queued datagrams. Counters 1 and 2 on that channel show
  // they left in the order sent.
  server.AnswerHello(0);
  packets = server.packets().WaitFor(3);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].source_port, hellos[0].source_port);
  EXPECT_EQ(packets[1].counter, 1u);
  EXPECT_EQ(packets[1].plaintext, Text("first"));
  EXPECT_EQ(packets[2].counter, 2u);
  EXPECT_EQ(packets[2].plaintext, Text("second"));
}

TEST_F(ClientUdpTest, DatagramsOfAFlowKeepToItsChannelWhateverServerTheyName) {
  FakeTunnelServer first(/*answer_hellos=*/true);
  FakeTunnelServer second(/*answer_hellos=*/true);
  // "y" names the second server but still reaches the first with counter 2, on flow 8's existing
  // channel. Flow 9 opens its own channel at the second server.
  SendUdp(8, first.address(), Text("x"));
  SendUdp(8, second.address(), Text("y"));
  SendUdp(9, second.address(), Text("z"));
  // The fourth datagram gives flow 8 another flow address. The hello counts below require it to
  // open a new channel at the second server rather than reuse the first server's channel.
  SendUdp(8, second.address(), Text("w"), Address("203.0.113.8", 4000));

  std::vector<SeenPacket> at_first = first.packets().WaitFor(2);
  std::vector<SeenPacket> at_second = second.packets().WaitFor(2);
  ASSERT_EQ(at_first.size(), 2u);
  EXPECT_EQ(at_first[0].plaintext, Text("x"));
  EXPECT_EQ(at_first[1].plaintext, Text("y"));
  EXPECT_EQ(at_first[1].counter, 2u);
  ASSERT_EQ(at_second.size(), 2u);
  EXPECT_EQ(second.hellos().Values().size(), 2u);
  EXPECT_EQ(first.hellos().Values().size(), 1u);
}

struct DnsCase {
  const char* name;
  Bytes answer;
  std::vector<std::pair<std::string, std::string>> records;  // record name, address text
};

// Converts the address of the family held in address to text, for example "2001:db8::1". The port
// is ignored.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof(text));
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
              sizeof(text));
  }
  return text;
}

// Each answer comes back for the query whose id is its index; every answer is
// delivered whole, after exactly the records that could be read from it.
TEST_F(ClientUdpTest, DnsAnswersReportTheirAddressRecordsBeforeTheWholeAnswer) {
  using namespace testing_dns;
  // Case i is answered by the message built with id i. Only A and AAAA answers are expected as
  // records, so the CNAME in the first case yields none. The first case therefore expects 3
  // records followed by the response.
  std::vector<DnsCase> cases = {
      {"two A, a CNAME and an AAAA",
       Answer(0, 0, "example.test",
              {A("example.test", "192.0.2.1"), Cname("example.test", "alias.test"),
               A("alias.test", "192.0.2.2"), Aaaa("alias.test", "2001:db8::1")}),
       {{"example.test", "192.0.2.1"}, {"alias.test", "192.0.2.2"}, {"alias.test", "2001:db8::1"}}},
      {"name error", Answer(1, 3, "example.test", {A("example.test", "192.0.2.1")}), {}},
      {"unreadable question", UnreadableQuestion(2), {}},
      {"short header", Bytes{0, 3, 0x81, 0x80, 0}, {}},
      {"record data past the end", Truncate(Answer(4, 0, "example.test",
                                                   {A("example.test", "192.0.2.1")}), 2),
       {}},
  };
  FakeTunnelServer server(/*answer_hellos=*/false, [&](const Bytes& query) -> std::optional<Bytes> {
    // The responder picks the case by the low byte of the query id, which equals the index for
    // fewer than 256 cases.
    return cases.at(query.at(1)).answer;
  });

  size_t seen = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    SendDns(3, server.address(), Query(static_cast<uint16_t>(i), "example.test"));
    // Waits for this case's records plus its one response on top of the events already seen.
    std::vector<Event> events = events_.WaitFor(seen + cases[i].records.size() + 1);
    ASSERT_EQ(events.size(), seen + cases[i].records.size() + 1);
    for (size_t r = 0; r < cases[i].records.size(); r++) {
      const Event& record = events[seen + r];
      ASSERT_EQ(record.kind, Event::kRecord);
      EXPECT_EQ(record.query_name, "example.test");
      EXPECT_EQ(record.record_name, cases[i].records[r].first);
      EXPECT_EQ(AddressText(record.address), cases[i].records[r].second);
      // Type 28 is AAAA and type 1 is A.
      EXPECT_EQ(record.type, record.address.ss_family == AF_INET6 ? 28 : 1);
      EXPECT_EQ(record.ttl, 300u);
    }
    const Event& response = events.back();
    ASSERT_EQ(response.kind, Event::kResponse);
    EXPECT_EQ(response.flow_id, 3u);
    EXPECT_TRUE(SameAddress(response.address, kResolver));
    EXPECT_EQ(response.user_data, "dns user data");
    EXPECT_EQ(response.data, cases[i].answer);
    seen = events.size();
  }
  // One DNS channel carried every query, in order.
  EXPECT_EQ(server.hellos().Values().size(), 1u);
  // Five queries on one channel are numbered 1 to 5, so the last counter equals the number of
  // cases.
  EXPECT_EQ(server.packets().WaitFor(cases.size()).back().counter, cases.size());
}

// The wrong-key packet is sent first; the good one after it proves the
// channel still reads, and that only the good one was delivered.
TEST_F(ClientUdpTest, PacketUnderAWrongKeyIsDroppedAndTheChannelStays) {
  FakeTunnelServer server(/*answer_hellos=*/true);
  SendUdp(4, server.address(), Text("out"));
  // Waiting for the first packet ensures the channel and its keys exist at the server before it
  // sends anything downstream.
  ASSERT_EQ(server.packets().WaitFor(1).size(), 1u);

  // Index 0 is the channel of the first hello. The forged packet is sealed under random keys.
  server.SendUnderWrongKey(0, Text("forged"));
  server.SendSealed(0, Text("genuine"));
  std::vector<Event> events = events_.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, Text("genuine"));
  EXPECT_EQ(events[0].flow_id, 4u);
  EXPECT_TRUE(SameAddress(events[0].address, kFlowAddress));
  EXPECT_EQ(events[0].user_data, "udp user data");

  SendUdp(4, server.address(), Text("again"));
  std::vector<SeenPacket> packets = server.packets().WaitFor(2);
  ASSERT_EQ(packets.size(), 2u);
  // Counter 2 and a single hello show the same channel carried on after the forged packet.
  EXPECT_EQ(packets[1].counter, 2u);
  EXPECT_EQ(server.hellos().Values().size(), 1u);
}

// Both the server and the flow address may be IPv6: the channel's socket
// takes the server's family, and the target block carries family code 2.
TEST_F(ClientUdpTest, ChannelCarriesAnIpv6FlowToAnIpv6Server) {
  FakeTunnelServer server(/*answer_hellos=*/true,
                          [](const Bytes& plaintext) -> std::optional<Bytes> { return plaintext; },
                          AF_INET6);
  SendUdp(30, server.address(), Text("six"), Address("2001:db8::7", 5000));
  std::vector<Event> events = events_.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, Text("six"));
  EXPECT_TRUE(SameAddress(events[0].address, Address("2001:db8::7", 5000)));
  // Family code, then port 5000 (0x13, 0x88), then the first four bytes of 2001:db8::7.
  const Bytes target = {SARV_TARGET_FAMILY_IPV6, 0x13, 0x88, 0x20, 0x01, 0x0d, 0xb8};
  const Bytes seen = server.hellos().Values().at(0).target;
  ASSERT_GE(seen.size(), 19u);
  EXPECT_EQ(Bytes(seen.begin(), seen.begin() + target.size()), target);
  // The 16-byte address occupies target bytes 3 to 18, so byte 18 is its last byte, 0x07.
  EXPECT_EQ(seen[18], 0x07);
}

// Waits, with a cap, for the socket on port to be closed; returns how long
// after since that happened (or the cap).
std::chrono::milliseconds WaitForPortClosed(uint16_t port,
                                            std::chrono::steady_clock::time_point since,
                                            std::chrono::milliseconds cap) {
  // The deadline is measured from since, not from this call, so time already spent counts against
  // the cap.
  auto deadline = since + cap;
  while (UdpPortBound(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since);
}

TEST_F(ClientUdpTest, SilentServerClosesTheChannelAfterOneSecondAndDropsWhatWaited) {
  FakeTunnelServer server(/*answer_hellos=*/false);
  auto sent = std::chrono::steady_clock::now();
  SendUdp(5, server.address(), Text("lost"));
  std::vector<SeenHello> hellos = server.hellos().WaitFor(1);
  ASSERT_EQ(hellos.size(), 1u);
  ASSERT_TRUE(UdpPortBound(hellos[0].source_port));

  auto closed_after = WaitForPortClosed(hellos[0].source_port, sent, 5s);
  // The 50 ms margin allows for timer and polling slack around the one-second hello deadline.
  EXPECT_GE(closed_after, 950ms);
  ASSERT_LT(closed_after, 5s);

  // The flow opens a fresh channel; what waited on the old one is gone.
  SendUdp(5, server.address(), Text("next"));
  hellos = server.hellos().WaitFor(2);
  ASSERT_EQ(hellos.size(), 2u);
  server.AnswerHello(1);
  std::vector<SeenPacket> packets = server.packets().WaitFor(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].plaintext, Text("next"));
  // Counter 1 on a new source port shows a fresh channel, and the only packet seen is "next", so
  // "lost" never left.
  EXPECT_EQ(packets[0].counter, 1u);
  EXPECT_EQ(packets[0].source_port, hellos[1].source_port);
}

TEST_F(ClientUdpTest, ChannelClosesFifteenSecondsAfterItsLastDatagram) {
  FakeTunnelServer server(/*answer_hellos=*/true,
                          [](const Bytes& plaintext) -> std::optional<Bytes> { return plaintext; });
  SendUdp(6, server.address(), Text("echo me"));
  ASSERT_EQ(events_.WaitFor(1).size(), 1u);
  auto last_traffic = std::chrono::steady_clock::now();
  uint16_t port = server.hellos().Values().at(0).source_port;

  auto closed_after = WaitForPortClosed(port, last_traffic, 25s);
  // The 500 ms margin below 15 s allows for polling slack.
  EXPECT_GE(closed_after, 14500ms);
  EXPECT_LT(closed_after, 25s);
}

// The loop thread is held in a callback across the hello deadline of flow 10
// while its next datagram is queued, so that the datagram is taken in the
// same loop turn in which the deadline closes the channel.
TEST_F(ClientUdpTest, DatagramThatFindsAClosingChannelLeavesOnAFreshOne) {
  FakeTunnelServer server(/*answer_hellos=*/false,
                          [](const Bytes& query) -> std::optional<Bytes> { return query; });
  SendUdp(10, server.address(), Text("A"));
  ASSERT_EQ(server.hellos().WaitFor(1).size(), 1u);
  auto hello_seen = std::chrono::steady_clock::now();

  gate_.Arm();
  SendDns(11, server.address(), testing_dns::Query(1, "example.test"));
  ASSERT_TRUE(gate_.WaitEntered());
  // 1500 ms after the hello is past the one-second deadline of flow 10's unanswered channel.
  std::this_thread::sleep_until(hello_seen + 1500ms);  // the deadline passes while held
  SendUdp(10, server.address(), Text("B"));
  gate_.Release();

  std::vector<SeenHello> hellos = server.hellos().WaitFor(3);
  ASSERT_EQ(hellos.size(), 3u);
  // hellos[1] belongs to the DNS channel of flow 11, so the third hello is the new target channel
  // for "B".
  EXPECT_EQ(hellos[2].bytes[0], SARV_HELLO_TYPE_TARGET);
  EXPECT_NE(hellos[2].source_port, hellos[0].source_port);
  EXPECT_FALSE(UdpPortBound(hellos[0].source_port));
  server.AnswerHello(2);
  std::vector<SeenPacket> packets = server.packets().WaitFor(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].source_port, hellos[2].source_port);
  EXPECT_EQ(packets[1].plaintext, Text("B"));
  // packets[0] is the DNS query. "B" is the first packet on the fresh channel, and "A" is never
  // delivered.
  EXPECT_EQ(packets[1].counter, 1u);
}

// The reference server relays the flow to a loopback stand-in for its public
// address, which answers each datagram; the answers come back in order.
TEST_F(ClientUdpTest, UdpFlowTravelsThroughTheReferenceServerBothWays) {
  UdpPeer target(AF_INET, [](UdpPeer& peer, const Bytes& datagram, const sockaddr_storage& from) {
    // The target prefixes each datagram with "re:" and sends it back to its sender.
    Bytes reply = Text("re:");
    reply.insert(reply.end(), datagram.begin(), datagram.end());
    peer.SendTo(reply, from);
  });
  std::string target_port = std::to_string(ntohs(
      reinterpret_cast<const sockaddr_in*>(target.address())->sin_port));
  server_test::ServerProcess server({"--route", "203.0.113.7:4000=127.0.0.1:" + target_port});
  ASSERT_TRUE(server.started());
  const sockaddr* server_address = reinterpret_cast<const sockaddr*>(&server.address());

  SendUdp(20, server_address, Text("one"));
  SendUdp(20, server_address, Text("two"));
  std::vector<Event> events = events_.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, Text("re:one"));
  EXPECT_EQ(events[1].data, Text("re:two"));
  EXPECT_EQ(events[1].flow_id, 20u);
  EXPECT_TRUE(SameAddress(events[1].address, kFlowAddress));
  EXPECT_EQ(events[1].user_data, "udp user data");
  std::vector<Bytes> relayed = target.Datagrams();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0], Text("one"));
}

TEST_F(ClientUdpTest, DnsQueriesAreResolvedByTheReferenceServer) {
  // One name gets both an IPv4 and an IPv6 entry, so the query type chooses which one comes back.
  server_test::ServerProcess server({"--dns-host", "example.test=192.0.2.10", "--dns-host",
                                     "example.test=2001:db8::10"});
  ASSERT_TRUE(server.started());
  const sockaddr* server_address = reinterpret_cast<const sockaddr*>(&server.address());
  struct Case {
    const char* name;
    uint16_t type;
    const char* address;  // the one record expected, or none
  };
  const Case cases[] = {{"example.test", 1, "192.0.2.10"},
                        {"example.test", 28, "2001:db8::10"},
                        {"unknown.test", 1, nullptr}};
  size_t seen = 0;
  uint16_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    SendDns(21, server_address, testing_dns::Query(id, c.name, c.type));
    // A known name yields one record event before its response, and an unknown name yields the
    // response alone.
    size_t expected = seen + (c.address != nullptr ? 2 : 1);
    std::vector<Event> events = events_.WaitFor(expected);
    ASSERT_EQ(events.size(), expected);
    if (c.address != nullptr) {
      EXPECT_EQ(events[seen].kind, Event::kRecord);
      EXPECT_EQ(events[seen].query_name, c.name);
      EXPECT_EQ(events[seen].type, c.type);
      EXPECT_EQ(AddressText(events[seen].address), c.address);
    }
    const Event& response = events.back();
    ASSERT_EQ(response.kind, Event::kResponse);
    ASSERT_GE(response.data.size(), 4u);
    // The first two bytes are the id in big-endian order, and the low four bits of byte 3 are the
    // RCODE.
    EXPECT_EQ(response.data[0] << 8 | response.data[1], id);
    EXPECT_EQ(response.data[3] & 0x0F, c.address != nullptr ? 0 : 3);  // NXDOMAIN otherwise
    seen = events.size();
    id++;
  }
}

}  // namespace
