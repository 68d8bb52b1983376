// TCP connections against small in-test servers that stage what the
// reference server would not do: stay silent, send a long answer, stop
// reading, or never be reached at all.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "kuvo/client/client_conn.h"
#include "kuvo/sarv/credentials.h"
#include "tests/client/client_harness.h"
#include "tests/client/peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peers::kHelloSize;

// Reads the hello, sends a one-byte answer, then echoes until end of file.
void AnswerAndEcho(int fd) {
  // A short hello ends the handler at once, closing the connection before anything is echoed.
  if (!peers::AnswerHello(fd)) return;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    if (!peers::SendAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

TEST(ClientConn, HelloCarriesCredentialsAndSealedTarget) {
  std::promise<std::string> hello;
  peers::Listener server([&](int fd) {
    // The hello is captured before the answer is sent, so the promise is filled even if the
    // client's later traffic fails.
    hello.set_value(peers::ReadExactly(fd, kHelloSize));
    peers::SendAll(fd, "A");
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) peers::SendAll(fd, std::string(buf, n));
  });
  harness::Client client;
  sockaddr_storage target = harness::Ipv4("192.0.2.7", 443);
  // The target goes in as a full socket address; its port and IPv4 bytes are compared with the
  // decoded second block below.
  client.Answer(server.address(), reinterpret_cast<sockaddr*>(&target));

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(peers::SendAll(app, "through"));
  EXPECT_EQ("through", peers::ReadExactly(app, 7));
  close(app);

  std::string h = hello.get_future().get();
  ASSERT_EQ(kHelloSize, h.size());
  const uint8_t* b = reinterpret_cast<const uint8_t*>(h.data());
  sarv_credentials creds;
  ASSERT_GE(sarv_credentials_load(&creds), 0);
  EXPECT_EQ(2, b[0]);
  EXPECT_EQ(0, memcmp(b + 1, creds.a, sizeof(creds.a)));
  uint64_t field_b = 0;
  // Bytes 25 to 32 are read least significant first, so a 1 at offset 25 followed by seven zero
  // bytes gives field_b = 1.
  for (int i = 0; i < 8; i++) field_b |= uint64_t{b[25 + i]} << (8 * i);
  EXPECT_EQ(creds.b, field_b);
  EXPECT_EQ(0, memcmp(b + 33, creds.c, sizeof(creds.c)));
  EXPECT_EQ(0, memcmp(b + 57, creds.d, sizeof(creds.d)));

  // Both blocks open with the credential key K: no channel keys, and the target.
  uint8_t plain[96];
  sarv_codec codec;
  sarv_codec_init(&codec, creds.k);
  // The 297-byte hello holds a leading byte 2, the credential fields from offset 1, a 96-byte
  // block at 153 that decodes to 78 bytes, and a 48-byte block at 249 that decodes to 30 bytes;
  // 249 + 48 = 297.
  ASSERT_EQ(78, sarv_decode(&codec, b + 153, 96, plain, sizeof(plain)));
  EXPECT_EQ(0, plain[0]);
  // The codec is set up again with the same key, so the second block is decoded from the starting
  // state and not from where the first decode left it.
  sarv_codec_init(&codec, creds.k);
  ASSERT_EQ(30, sarv_decode(&codec, b + 249, 48, plain, sizeof(plain)));
  const sockaddr_in* t = reinterpret_cast<const sockaddr_in*>(&target);
  EXPECT_EQ(1, plain[0]);
  // Port and address are compared in the byte order sockaddr_in stores them, with the port first.
  EXPECT_EQ(0, memcmp(plain + 1, &t->sin_port, 2));
  EXPECT_EQ(0, memcmp(plain + 3, &t->sin_addr, 4));
}

TEST(ClientConn, NoTargetClosesBeforeAnyUpstreamConnect) {
  peers::Listener server(AnswerAndEcho);
  harness::Client client;
  // A null target makes the default policy answer with a zeroed target address.
  client.Answer(server.address(), nullptr);
  int closes_before = harness::Client::closes();

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  EXPECT_TRUE(peers::ReadsToEof(app));
  close(app);
  EXPECT_EQ(1, client.lookups());
  // The close notification can come after the application sees end of file, so it is polled for
  // rather than checked once.
  EXPECT_TRUE(harness::WaitFor([&] { return harness::Client::closes() == closes_before + 1; }));
  EXPECT_EQ(0, server.accepted());
}

TEST(ClientConn, RefusedServerEndsTheConnection) {
  sockaddr_storage server;
  {
    peers::Listener gone([](int) {});
    // Once this listener is destroyed its port refuses connections, so the client's upstream
    // connect fails.
    memcpy(&server, gone.address(), sizeof(sockaddr_in));
  }  // nothing listens on its port any more
  harness::Client client;
  client.Answer(reinterpret_cast<sockaddr*>(&server), "192.0.2.7", 80);

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  EXPECT_TRUE(peers::ReadsToEof(app));
  close(app);
}

TEST(ClientConn, SilentServerIsLeftAboutOneSecondAfterTheHello) {
  std::promise<Clock::time_point> hello_at;
  peers::Listener server([&](int fd) {
    peers::ReadExactly(fd, kHelloSize);
    hello_at.set_value(Clock::now());
    bool eof;
    peers::ReadToEnd(fd, &eof);  // until the client gives up
  });
  harness::Client client;
  client.Answer(server.address(), "192.0.2.7", 80);

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  bool eof = false;
  peers::ReadToEnd(app, &eof);
  Clock::time_point closed_at = Clock::now();
  EXPECT_TRUE(eof);
  close(app);
  auto waited = closed_at - hello_at.get_future().get();
  // Both bounds are loose: at least 500 ms shows the client waited, and under 10 s shows it gave
  // up.
  EXPECT_GE(waited, 500ms);  // the server's clock starts a little after the client's
  EXPECT_LT(waited, 10s);
}

TEST(ClientConn, FirstUpstreamReadIsDiscardedWhole) {
  peers::Listener server([](int fd) {
    peers::ReadExactly(fd, kHelloSize);
    // If the client passed any of these 1000 bytes on, the application would read 'x' instead of
    // 'pong'.
    peers::SendAll(fd, std::string(1000, 'x'));  // more than an answer needs
    if (peers::ReadExactly(fd, 4) == "ping") peers::SendAll(fd, "pong");
    bool eof;
    peers::ReadToEnd(fd, &eof);
  });
  harness::Client client;
  client.Answer(server.address(), "192.0.2.7", 80);

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(peers::SendAll(app, "ping"));
  EXPECT_EQ("pong", peers::ReadExactly(app, 4));
  close(app);
}

// The server takes nothing until told to: the application's socket must stop
// being drained (instead of the client buffering without bound), and every
// byte must arrive once the server reads again.
TEST(ClientConn, SlowServerPausesTheApplicationAndResumes) {
  // 48 << 20 is 50331648 bytes; the loop reports a stall only after one second passes with no room
  // to send.
  constexpr size_t kTotal = 48u << 20;
  const std::string data = peers::RandomBytes(kTotal, 7);
  std::promise<void> start_reading;
  std::promise<std::string> received;
  peers::Listener server([&](int fd) {
    peers::AnswerHello(fd);
    start_reading.get_future().wait();
    bool eof;
    received.set_value(peers::ReadToEnd(fd, &eof));
  });
  harness::Client client;
  client.Answer(server.address(), "192.0.2.7", 80);

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool stalled = false;
  while (sent < kTotal && !stalled) {
    ssize_t n = send(app, data.data() + sent, std::min<size_t>(65536, kTotal - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // Any error other than EAGAIN ends the loop with stalled still false, which fails the
    // expectation below.
    if (errno != EAGAIN) break;
    pollfd pfd{app, POLLOUT, 0};
    // A one-second poll that finds no writable room counts as the stall; a client that kept
    // draining would let the loop send all of kTotal.
    stalled = poll(&pfd, 1, 1000) == 0;
  }
  EXPECT_TRUE(stalled) << "the client kept reading " << sent << " bytes the server did not take";

  start_reading.set_value();
  // Back to blocking, so SendAll waits for room instead of failing on EAGAIN while the server
  // catches up.
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) & ~O_NONBLOCK);
  ASSERT_TRUE(peers::SendAll(app, data.substr(sent)));
  // Ending the sending side lets the server's ReadToEnd see end of file and fill the promise.
  shutdown(app, SHUT_WR);
  std::string got = received.get_future().get();
  EXPECT_EQ(kTotal, got.size());
  EXPECT_TRUE(got == data);
  close(app);
}

TEST(ClientConn, ClosingTwiceNotifiesOnceAndLateSettingsAreReleased) {
  harness::Client client;
  client.SetPolicy([](kuvo_client_conn_t* conn, kuvo_client_conn_settings_t* settings) {
    kuvo_client_conn_close(conn);
    kuvo_client_conn_close(conn);
    settings->target = harness::Ipv4("192.0.2.7", 80);
    kuvo_client_conn_set_settings(conn, settings);
  });
  int closes_before = harness::Client::closes();
  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  EXPECT_TRUE(peers::ReadsToEof(app));
  close(app);
  // The count is read only after Close, so a notification that arrives late is still counted.
  client.Close();
  EXPECT_EQ(closes_before + 1, harness::Client::closes());
}

// A settings answer that comes from another thread after stop has closed the
// connection: the connection waits for it, then lets go of both.
TEST(ClientConn, SettingsAnsweredAfterStopAreReleased) {
  peers::Listener server(AnswerAndEcho);
  harness::Client client;
  std::promise<std::pair<kuvo_client_conn_t*, kuvo_client_conn_settings_t*>> asked;
  client.SetPolicy([&](kuvo_client_conn_t* conn, kuvo_client_conn_settings_t* settings) {
    asked.set_value({conn, settings});
  });
  int closes_before = harness::Client::closes();
  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  auto [conn, settings] = asked.get_future().get();

  // Stop runs on its own thread because it waits for the outstanding settings answer, which this
  // thread gives only after the close has been seen.
  std::thread stopper([&] { client.Stop(); });
  ASSERT_TRUE(harness::WaitFor([&] { return harness::Client::closes() == closes_before + 1; }));
  memcpy(&settings->server, server.address(), sizeof(sockaddr_in));
  settings->target = harness::Ipv4("192.0.2.7", 80);
  kuvo_client_conn_set_settings(conn, settings);
  stopper.join();

  // No accepted connection shows that the late settings were released without any upstream
  // connect.
  EXPECT_EQ(0, server.accepted());
  close(app);
}

}  // namespace
