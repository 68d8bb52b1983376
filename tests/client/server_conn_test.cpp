// TCP connections carried by the reference tunnel server to target hosts on
// loopback: the bytes must come out exactly as they went in, both ways.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "kuvo/client/client_conn.h"
#include "tests/client/client_harness.h"
#include "tests/client/peers.h"

namespace {

using namespace std::chrono_literals;

// Echoes until end of file, then ends its own sending side.
void Echo(int fd) {
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    if (!peers::SendAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

class ServerConn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tunnel_.started()) << "tarnvale-server did not start";
  }

  // Carries the application's connections to target through the tunnel server.
  void Route(harness::Client& client, const peers::Listener& target) {
    client.Answer(tunnel_.address(), target.address());
  }

  peers::TunnelServer tunnel_;
};

TEST_F(ServerConn, BytesBothWaysAreExact) {
  peers::Listener target(Echo);
  harness::Client client;
  Route(client, target);
  for (size_t size : {size_t{1}, size_t{100000}, size_t{12} << 20}) {
    const std::string data = peers::RandomBytes(size, static_cast<unsigned>(size));
    int app = peers::Connect(client.listen4());
    ASSERT_GE(app, 0);
    std::thread writer([&] {
      EXPECT_TRUE(peers::SendAll(app, data));
      shutdown(app, SHUT_WR);
    });
    bool eof = false;
    std::string back = peers::ReadToEnd(app, &eof);
    writer.join();
    EXPECT_TRUE(eof) << size;
    EXPECT_EQ(size, back.size());
    EXPECT_TRUE(back == data) << size;
    close(app);
  }
}

// The application ends its sending side after its request; the reply, which
// the target sends only after seeing that end, must arrive whole.
TEST_F(ServerConn, ReplyAfterTheApplicationsHalfCloseArrivesWhole) {
  const std::string reply = peers::RandomBytes(6u << 20, 11);
  std::promise<std::string> request;
  peers::Listener target([&](int fd) {
    bool eof = false;
    request.set_value(peers::ReadToEnd(fd, &eof));
    if (eof) peers::SendAll(fd, reply);
  });
  harness::Client client;
  Route(client, target);

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(peers::SendAll(app, "GET /big"));
  shutdown(app, SHUT_WR);
  bool eof = false;
  std::string got = peers::ReadToEnd(app, &eof);
  EXPECT_EQ("GET /big", request.get_future().get());
  EXPECT_TRUE(eof);
  EXPECT_EQ(reply.size(), got.size());
  EXPECT_TRUE(got == reply);
  close(app);
}

TEST_F(ServerConn, HalfClosedConnectionDoesNotLiveForever) {
  kuvo_client_conn__set_half_closed_idle_ms(300);
  std::promise<void> test_done;
  std::shared_future<void> done = test_done.get_future().share();
  peers::Listener target([&](int fd) {
    bool eof;
    peers::ReadToEnd(fd, &eof);
    done.wait_for(30s);  // holds its sending side open and says nothing
  });
  harness::Client client;
  Route(client, target);

  int app = peers::Connect(client.listen4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(peers::SendAll(app, "request"));
  shutdown(app, SHUT_WR);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peers::ReadsToEof(app));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  close(app);
  test_done.set_value();
  kuvo_client_conn__set_half_closed_idle_ms(KUVO_CLIENT_CONN_HALF_CLOSED_IDLE_MS);
}

TEST_F(ServerConn, StopEndsLiveConnections) {
  peers::Listener target(Echo);
  harness::Client client;
  Route(client, target);
  std::vector<int> apps;
  for (int i = 0; i < 3; i++) {
    int app = peers::Connect(i == 1 ? client.listen6() : client.listen4());
    ASSERT_GE(app, 0);
    ASSERT_TRUE(peers::SendAll(app, "hi"));
    ASSERT_EQ("hi", peers::ReadExactly(app, 2));
    apps.push_back(app);
  }
  // One more in the middle of a transfer.
  int busy = peers::Connect(client.listen4());
  ASSERT_GE(busy, 0);
  std::thread writer([&] { peers::SendAll(busy, peers::RandomBytes(32u << 20, 3)); });

  client.Stop();
  for (int app : apps) {
    bool eof = false;
    peers::ReadToEnd(app, &eof);
    EXPECT_TRUE(eof || errno == ECONNRESET);
    close(app);
  }
  shutdown(busy, SHUT_RDWR);
  writer.join();
  close(busy);
  client.Close();
}

}  // namespace
