/*
 * Answers ping hellos arriving on an endpoint's UDP socket according to the server's fault flags,
 * with one log line for each outcome. No-pong is tested first, then late-pong, then big-pong, so
 * with several flags the first of these wins and a late pong is always the normal four bytes. A
 * late pong lives as a LatePong: a one-shot timer that sends, then closes itself and is deleted
 * once libuv has released the timer.
 */
#include "server/ping.h"

#include <uv.h>

#include <cstring>
#include <string>

#include "server/address.h"
#include "server/endpoint.h"
#include "server/log.h"

namespace server {

namespace {

const uint8_t kPong[] = {'p', 'o', 'n', 'g'};
// More than the 128 bytes a client reads as a pong.
const size_t kBigPongSize = 200;

void SendPong(Endpoint* endpoint, const sockaddr* peer, bool big) {
  // The zeroed big buffer is built on every call, even when the short pong is sent.
  uint8_t big_pong[kBigPongSize] = {0};
  bool sent = big ? endpoint->SendTo(peer, big_pong, sizeof(big_pong))
                  : endpoint->SendTo(peer, kPong, sizeof(kPong));
  LogLine("ping %s: %s", FormatEndpoint(peer).c_str(),
          !sent ? "pong lost (socket busy)" : big ? "oversized pong sent (fault big-pong)" : "pong sent");
}

// A pong held back on purpose; a conversation so that shutdown cancels it.
class LatePong : public Conversation {
 public:
  LatePong(Endpoint* endpoint, const sockaddr* peer) : endpoint_(endpoint) {
    // The peer is copied because the pong goes out later; only as many bytes as its family needs
    // are copied.
    std::memcpy(&peer_, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    uv_timer_init(endpoint->server()->loop(), &timer_);
    timer_.data = this;
    uv_timer_start(&timer_, OnTimer, kLatePongMs, 0);
    endpoint->server()->Track(this);
  }

  // closing_ makes a second Close, for example shutdown after the timer already fired, do nothing;
  // sent_ keeps the "cancelled" line off a pong that did go out.
  void Close(const std::string& why) override {
    if (closing_) return;
    closing_ = true;
    if (!sent_) LogLine("ping %s: late pong cancelled (%s)", Peer().c_str(), why.c_str());
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClosed);
  }

 private:
  std::string Peer() const { return FormatEndpoint(reinterpret_cast<const sockaddr*>(&peer_)); }

  static void OnTimer(uv_timer_t* timer) {
    LatePong* self = static_cast<LatePong*>(timer->data);
    // sent_ is set before Close, so the Close that follows logs no cancellation.
    self->sent_ = true;
    SendPong(self->endpoint_, reinterpret_cast<const sockaddr*>(&self->peer_), false);
    self->Close("sent");
  }

  static void OnClosed(uv_handle_t* handle) {
    LatePong* self = static_cast<LatePong*>(handle->data);
    // Forget and delete wait for libuv's close callback, since the timer handle lives inside this
    // object.
    self->endpoint_->server()->Forget(self);
    delete self;
  }

  Endpoint* endpoint_;
  sockaddr_storage peer_{};
  uv_timer_t timer_;
  bool closing_ = false;
  bool sent_ = false;
};

}  // namespace

void AnswerPing(Endpoint* endpoint, const sockaddr* peer) {
  const Server* server = endpoint->server();
  if (server->HasFault(FAULT_NO_PONG)) {
    LogLine("ping %s: not answered (fault no-pong)", FormatEndpoint(peer).c_str());
    return;
  }
  if (server->HasFault(FAULT_LATE_PONG)) {
    // The object owns itself; OnClosed deletes it.
    new LatePong(endpoint, peer);
    return;
  }
  SendPong(endpoint, peer, server->HasFault(FAULT_BIG_PONG));
}

}  // namespace server
