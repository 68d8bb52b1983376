/*
 * Wraps a kuvo client for tests. The constructor registers two static callbacks with this object
 * as their data, reads back both listening addresses and, by default, starts the client.
 * OnSettings records each lookup's peer and then answers either with the stored server and target
 * or through a policy set by the test. Close notifications only raise a process-wide counter. A
 * mutex guards the answers, the policy and the records, which lookups change while the test reads
 * them.
 */
#include "tests/client/client_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace harness {
namespace {
std::atomic<int> close_notifications{0};
}

sockaddr_storage Ipv4(const char* ip, int port) {
  sockaddr_storage out{};
  uv_ip4_addr(ip, port, reinterpret_cast<sockaddr_in*>(&out));
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds cap) {
  auto deadline = std::chrono::steady_clock::now() + cap;
  // cond is checked before the deadline and then every 2 ms, so a condition that already holds
  // returns without sleeping.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Client::Client(bool run) {
  kuvo_client_callbacks_t callbacks{};
  callbacks.settings = OnSettings;
  callbacks.close = OnClose;
  callbacks.data = this;
  EXPECT_EQ(0, kuvo_client_init(&client_, &callbacks));
  int len = sizeof(listen4_);
  EXPECT_EQ(0, kuvo_client_getsockname4(&client_, reinterpret_cast<sockaddr*>(&listen4_), &len));
  len = sizeof(listen6_);
  EXPECT_EQ(0, kuvo_client_getsockname6(&client_, reinterpret_cast<sockaddr*>(&listen6_), &len));
  if (run) {
    EXPECT_EQ(0, kuvo_client_run(&client_));
  }
}

Client::~Client() { Close(); }

// closed_ makes Close idempotent, so an explicit Close in a test and the destructor's call close
// the client once.
void Client::Close() {
  if (closed_) return;
  closed_ = true;
  kuvo_client_close(&client_);
}

void Client::Answer(const sockaddr* server, const sockaddr* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  memset(&server_, 0, sizeof(server_));
  memset(&target_, 0, sizeof(target_));
  // Only sizeof(sockaddr_in) bytes are copied, so the answers are IPv4 addresses; a null argument
  // leaves its field zeroed.
  if (server != nullptr) memcpy(&server_, server, sizeof(sockaddr_in));
  if (target != nullptr) memcpy(&target_, target, sizeof(sockaddr_in));
}

void Client::Answer(const sockaddr* server, const char* target_ip, int target_port) {
  sockaddr_storage target = Ipv4(target_ip, target_port);
  Answer(server, reinterpret_cast<const sockaddr*>(&target));
}

void Client::SetPolicy(Policy policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = std::move(policy);
}

int Client::lookups() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

std::vector<sockaddr_storage> Client::peers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_;
}

int Client::closes() { return close_notifications.load(); }

void Client::OnSettings(kuvo_client_conn_t* conn, kuvo_client_conn_settings_t* settings) {
  Client* self = static_cast<Client*>(settings->data);
  Policy policy;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lookups_++;
    self->peers_.push_back(settings->peer);
    // The policy is copied under the lock and called after the lock is released, so a policy that
    // calls lookups() or Answer() does not block on the non-recursive mutex.
    policy = self->policy_;
    if (!policy) {
      settings->server = self->server_;
      settings->target = self->target_;
    }
  }
  if (policy) {
    policy(conn, settings);
  } else {
    kuvo_client_conn_set_settings(conn, settings);
  }
}

void Client::OnClose(void* unused, kuvo_client_conn_t* conn) {
  EXPECT_EQ(nullptr, unused);
  EXPECT_NE(nullptr, conn);
  close_notifications++;
}

}  // namespace harness
