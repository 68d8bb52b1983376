#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kuvo/pinger/pinger.h"
#include "kuvo/sarv/credentials.h"
#include "kuvo/sarv/sarv.h"
#include "tests/pinger/udp_peer.h"
#include "tests/server/server_process.h"

namespace {

using testing_udp::Bytes;
using testing_udp::Collector;
using testing_udp::UdpPeer;

struct PingResult {
  uint64_t id;
  sockaddr_storage server;
  int32_t rtt_ms;
  void* user_data;
};

void OnPing(uint64_t id, const sockaddr* server, int32_t rtt_ms, void* user_data) {
  PingResult result{id, {}, rtt_ms, user_data};
  memcpy(&result.server, server,
         server->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  static_cast<Collector<PingResult>*>(user_data)->Add(result);
}

bool SameAddress(const sockaddr_storage& a, const sockaddr* b) {
  size_t size = b->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return memcmp(&a, b, size) == 0;
}

UdpPeer::Handler AnswerWith(size_t size, std::chrono::milliseconds delay = {}) {
  return [size, delay](UdpPeer& peer, const Bytes&, const sockaddr_storage& from) {
    std::this_thread::sleep_for(delay);  // stages a slow server
    peer.SendTo(Bytes(size, 0x55), from);
  };
}

class PingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kuvo_pinger_init(&pinger_), 0);
    ASSERT_EQ(kuvo_pinger_run(&pinger_), 0);
  }
  void TearDown() override { kuvo_pinger_close(&pinger_); }

  void Ping(uint64_t id, const UdpPeer& peer) {
    ASSERT_EQ(kuvo_pinger_ping(&pinger_, id, peer.address(), OnPing, &results_), 0);
  }

  kuvo_pinger_t pinger_;
  Collector<PingResult> results_;
};

class PingerFamilyTest : public PingerTest, public ::testing::WithParamInterface<int> {};

// The ping is the type-4 hello with the credential fields in clear and a
// keys block, sealed under the credential key, that says "no keys".
TEST_P(PingerFamilyTest, PongReportsRoundTripOfAWellFormedHello) {
  UdpPeer peer(GetParam(), AnswerWith(1, std::chrono::milliseconds(30)));
  Ping(42, peer);

  auto results = results_.WaitFor(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 42u);
  EXPECT_TRUE(SameAddress(results[0].server, peer.address()));
  EXPECT_EQ(results[0].user_data, &results_);
  EXPECT_GE(results[0].rtt_ms, 30);
  EXPECT_LT(results[0].rtt_ms, 1000);

  auto datagrams = peer.Datagrams();
  ASSERT_EQ(datagrams.size(), 1u);
  const Bytes& hello = datagrams[0];
  ASSERT_EQ(hello.size(), size_t{SARV_HELLO_SIZE});
  EXPECT_EQ(hello[0], SARV_HELLO_TYPE_PING);
  sarv_credentials credentials;
  ASSERT_GE(sarv_credentials_load(&credentials), 0);
  EXPECT_EQ(memcmp(&hello[SARV_HELLO_OFFSET_A], credentials.a, sizeof(credentials.a)), 0);
  EXPECT_EQ(memcmp(&hello[SARV_HELLO_OFFSET_D], credentials.d, sizeof(credentials.d)), 0);
  sarv_codec codec;
  sarv_codec_init(&codec, credentials.k);
  uint8_t plain[SARV_KEYS_BLOCK_SIZE];
  ASSERT_EQ(sarv_decode(&codec, &hello[SARV_HELLO_OFFSET_KEYS], SARV_KEYS_BLOCK_SIZE, plain,
                        sizeof(plain)),
            SARV_KEYS_PLAINTEXT_SIZE);
  EXPECT_EQ(plain[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PingerFamilyTest, ::testing::Values(AF_INET, AF_INET6));

// The pong is the first datagram of 1 to 128 bytes; a longer one is dropped
// as truncated and the ping then times out.
TEST_F(PingerTest, PongSizeDecidesBetweenTimeAndTimeout) {
  struct Case {
    size_t pong_size;
    bool reports_time;
  };
  const Case cases[] = {{1, true}, {128, true}, {129, false}};
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pong_size);
    UdpPeer peer(AF_INET, AnswerWith(c.pong_size));
    Ping(id, peer);
    auto results = results_.WaitFor(id);
    ASSERT_EQ(results.size(), id);
    EXPECT_EQ(results.back().id, id);
    if (c.reports_time) {
      EXPECT_GE(results.back().rtt_ms, 0);
    } else {
      EXPECT_EQ(results.back().rtt_ms, -1);
    }
    id++;
  }
}

TEST_F(PingerTest, SilentServerReportsMinusOneAfterTheTimeout) {
  UdpPeer peer;
  auto started = std::chrono::steady_clock::now();
  Ping(9, peer);
  auto results = results_.WaitFor(1);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rtt_ms, -1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_EQ(peer.Datagrams().size(), 1u);
}

// Both requests for id 7 are queued before the first pong can come back, so a
// channel for the second would show as a second datagram and a second report.
TEST_F(PingerTest, SecondPingOfAnIdInFlightIsIgnoredAndTheIdIsFreeAfterwards) {
  UdpPeer peer(AF_INET, AnswerWith(1, std::chrono::milliseconds(100)));
  Ping(7, peer);
  Ping(7, peer);
  ASSERT_EQ(results_.WaitFor(1).size(), 1u);

  Ping(7, peer);
  auto results = results_.WaitFor(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(peer.WaitForDatagrams(2).size(), 2u);
  EXPECT_GE(results[1].rtt_ms, 0);
  EXPECT_EQ(results_.Values().size(), 2u);
}

TEST_F(PingerTest, StopClosesOutstandingPingsWithoutCallback) {
  UdpPeer peer;
  Ping(1, peer);
  Ping(2, peer);
  ASSERT_EQ(peer.WaitForDatagrams(2).size(), 2u);
  kuvo_pinger_stop(&pinger_);
  EXPECT_TRUE(results_.Values().empty());
  EXPECT_EQ(pinger_.pings, nullptr);
}

TEST_F(PingerTest, PingOfAnAddressThatIsNeitherIpv4NorIpv6IsRefused) {
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_EQ(kuvo_pinger_ping(&pinger_, 1, reinterpret_cast<sockaddr*>(&unix_address), OnPing,
                             &results_),
            UV_EINVAL);
}

TEST(PingerLifecycle, UnparseableCredentialsFailTheRunAndCloseStillSucceeds) {
  kuvo_pinger_t pinger;
  ASSERT_EQ(kuvo_pinger_init(&pinger), 0);
  const uint8_t short_record[10] = {};
  sarv_credentials_install(short_record, sizeof(short_record));
  EXPECT_EQ(kuvo_pinger_run(&pinger), UV_EACCES);
  sarv_credentials_reset();
  EXPECT_EQ(pinger.stopped, 1);
  kuvo_pinger_close(&pinger);

  kuvo_pinger_t filled;
  memset(&filled, 0xFF, sizeof(filled));
  EXPECT_EQ(memcmp(&pinger, &filled, sizeof(pinger)), 0);
}

// The reference server answers the type-4 hello; its fault modes stand for a
// server that stays silent and one whose pong is too long. The servers start
// before the first ping, so that no descriptor of a closed ping socket is
// reused by this thread while the loop thread may still be closing it.
TEST_F(PingerTest, ReferenceServerIsTimedUnlessItsPongIsMissingOrTooLong) {
  struct Case {
    std::vector<std::string> args;
    bool reports_time;
  };
  const Case cases[] = {{{}, true}, {{"--fault", "no-pong"}, false}, {{"--fault", "big-pong"}, false}};
  std::vector<std::unique_ptr<server_test::ServerProcess>> servers;
  for (const Case& c : cases) {
    servers.push_back(std::make_unique<server_test::ServerProcess>(c.args));
    ASSERT_TRUE(servers.back()->started());
  }
  for (uint64_t id = 1; id <= servers.size(); id++) {
    const Case& c = cases[id - 1];
    SCOPED_TRACE(c.args.empty() ? "no fault" : c.args[1]);
    ASSERT_EQ(kuvo_pinger_ping(&pinger_, id,
                               reinterpret_cast<const sockaddr*>(&servers[id - 1]->address()),
                               OnPing, &results_),
              0);
    auto results = results_.WaitFor(id);
    ASSERT_EQ(results.size(), id);
    if (c.reports_time) {
      EXPECT_GE(results.back().rtt_ms, 0);
      EXPECT_LT(results.back().rtt_ms, 1000);
    } else {
      EXPECT_EQ(results.back().rtt_ms, -1);
    }
  }
  kuvo_pinger_stop(&pinger_);  // every ping socket is closed before the servers go
}

}  // namespace
