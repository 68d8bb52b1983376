// The tunnel client's doors: listeners, settings lookups, run, stop and
// close, and the hand-over of datagrams from other threads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "kuvo/client/client.h"
#include "kuvo/sarv/credentials.h"
#include "tests/client/client_harness.h"
#include "tests/client/peers.h"

namespace {

// For IPv6 only the port and address are compared, not flow info or scope id; an IPv4 pair is
// compared byte for byte over the whole sockaddr_in, padding included.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  size_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (a.ss_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return memcmp(&a, &b, len) == 0;
}

sockaddr_storage LocalName(int fd) {
  sockaddr_storage out{};
  socklen_t len = sizeof(out);
  getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len);
  return out;
}

TEST(Client, BothListenersAskOnceWithThePeerAddress) {
  harness::Client client;
  client.Answer(nullptr, nullptr);  // no target: each connection closes after its lookup

  EXPECT_EQ(AF_INET, client.listen4()->sa_family);
  EXPECT_EQ(AF_INET6, client.listen6()->sa_family);
  int app4 = peers::Connect(client.listen4());
  int app6 = peers::Connect(client.listen6());
  ASSERT_GE(app4, 0);
  ASSERT_GE(app6, 0);
  bool eof = false;
  peers::ReadToEnd(app4, &eof);
  EXPECT_TRUE(eof);
  peers::ReadToEnd(app6, &eof);
  EXPECT_TRUE(eof);

  std::vector<sockaddr_storage> peers = client.peers();
  ASSERT_EQ(2u, peers.size());
  // The peer recorded at lookup is the application socket's own local address.
  EXPECT_TRUE(SameEndpoint(LocalName(app4), peers[0]));
  EXPECT_TRUE(SameEndpoint(LocalName(app6), peers[1]));
  close(app4);
  close(app6);
}

TEST(Client, ConnectionAfterStopGetsNoLookup) {
  harness::Client client;
  client.Stop();
  client.Stop();  // a second stop does nothing
  int app = peers::Connect(client.listen4());  // the system still accepts into the backlog
  ASSERT_GE(app, 0);
  client.Close();
  // Closing right after stop must not reach a lookup for the connection waiting in the backlog.
  EXPECT_EQ(0, client.lookups());
  bool eof = false;
  peers::ReadToEnd(app, &eof);  // ends (end of file or reset) once the listener is gone
  close(app);
}

TEST(Client, RunWithUnparseableCredentialsFailsAndStartsNothing) {
  const uint8_t short_record[10] = {0};
  // A 10-byte record cannot be parsed as credentials, so run fails.
  sarv_credentials_install(short_record, sizeof(short_record));
  harness::Client client(/*run=*/false);
  EXPECT_EQ(UV_EACCES, kuvo_client_run(client.get()));
  // run reports UV_EACCES, and afterwards the client's stopped field reads 1.
  EXPECT_EQ(1, client.get()->stopped);
  // Resets the installed record so later tests load their credentials normally.
  sarv_credentials_reset();
  client.Close();  // nothing to stop or join
}

TEST(Client, CloseWithoutStopEndsConnectionsAndFillsTheRecord) {
  peers::Listener server([](int fd) {
    peers::AnswerHello(fd);
    bool eof;
    peers::ReadToEnd(fd, &eof);
  });
  harness::Client client;
  client.Answer(server.address(), "192.0.2.7", 80);
  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  // Waiting for the server's accept means an upstream connection is live when Close runs, so Close
  // has a connection to end.
  ASSERT_TRUE(harness::WaitFor([&] { return server.accepted() == 1; }));

  client.Close();
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(client.get());
  // Every byte of the client record reads 0xFF after Close; the message names the first byte that
  // does not.
  for (size_t i = 0; i < sizeof(kuvo_client_t); i++) ASSERT_EQ(0xFF, raw[i]) << "byte " << i;
  EXPECT_TRUE(peers::ReadsToEof(app));
  close(app);
}

TEST(Client, DatagramsFromManyThreadsAreHandedOverAndReleased) {
  harness::Client client;
  sockaddr_storage server = harness::Ipv4("127.0.0.1", 9);
  sockaddr_storage flow = harness::Ipv4("192.0.2.53", 53);
  const sockaddr* s = reinterpret_cast<sockaddr*>(&server);
  const sockaddr* f = reinterpret_cast<sockaddr*>(&flow);
  const std::string payload(512, 'q');
  const std::string user(64, 'u');

  std::vector<std::thread> producers;
  // Two threads send 500 items each, odd i as DNS and even i as UDP, so 1000 items of 512 payload
  // bytes and 64 user bytes are handed over.
  for (int t = 0; t < 2; t++) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        auto send = (i % 2) ? kuvo_client_send_dns : kuvo_client_send_udp;
        EXPECT_EQ(0, send(client.get(), uint64_t(t), s, f, payload.data(), payload.size(),
                          user.data(), user.size()));
      }
    });
  }
  for (auto& p : producers) p.join();

  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  const std::string too_big(KUVO_DATABUF_SIZE + 1, 'x');
  const std::string too_much_user(KUVO_CLIENT_USER_DATA_MAX + 1, 'u');
  // An AF_UNIX server address is refused with UV_EINVAL.
  EXPECT_EQ(UV_EINVAL, kuvo_client_send_udp(client.get(), 1, reinterpret_cast<sockaddr*>(&unix_family),
                                            f, "x", 1, nullptr, 0));
  // A null flow address is refused too.
  EXPECT_EQ(UV_EINVAL, kuvo_client_send_dns(client.get(), 1, s, nullptr, "x", 1, nullptr, 0));
  // Payload and user data one byte over their limits are each refused.
  EXPECT_EQ(UV_EINVAL, kuvo_client_send_udp(client.get(), 1, s, f, too_big.data(), too_big.size(),
                                            nullptr, 0));
  EXPECT_EQ(UV_EINVAL, kuvo_client_send_udp(client.get(), 1, s, f, "x", 1, too_much_user.data(),
                                            too_much_user.size()));
  // A zero-length payload is accepted and returns 0.
  EXPECT_EQ(0, kuvo_client_send_udp(client.get(), 1, s, f, payload.data(), 0,
                                    nullptr, 0));
  // Items still queued at close are delivered by the final drain and released.
  client.Close();
}

}  // namespace
