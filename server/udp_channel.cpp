#include "server/udp_channel.h"

#include <netinet/in.h>
#include <sodium.h>

#include <cstring>

#include "server/address.h"
#include "server/log.h"

namespace server {

namespace {

void CopyAddress(sockaddr_storage* to, const sockaddr* from) {
  std::memcpy(to, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

// The wildcard address of a family, port 0: the channel's own socket.
sockaddr_storage Wildcard(int family) {
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  return any;
}

}  // namespace

UdpChannel::UdpChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello)
    : endpoint_(endpoint), keys_(hello.keys) {
  CopyAddress(&peer_, peer);
  target_ = hello.target;
  CopyAddress(&routed_, endpoint->server()->RouteTarget(reinterpret_cast<const sockaddr*>(&target_)));
  randombytes_buf(wrong_key_, sizeof(wrong_key_));
  sarv_codec_init(&upstream_, keys_.upstream);
  bool bad = endpoint->server()->HasFault(FAULT_BAD_PACKETS);
  sarv_codec_init(&downstream_, bad ? wrong_key_ : keys_.downstream);
  uv_udp_init(endpoint->server()->loop(), &socket_);
  uv_timer_init(endpoint->server()->loop(), &timer_);
  socket_.data = this;
  timer_.data = this;
  endpoint->server()->Track(this);
}

void UdpChannel::Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello) {
  UdpChannel* channel = new UdpChannel(endpoint, peer, hello);
  endpoint->Attach(peer, channel);
  std::string error;
  if (!channel->Start(&error)) channel->Close(error);
}

bool UdpChannel::Start(std::string* error) {
  sockaddr_storage any = Wildcard(routed_.ss_family);
  int r = uv_udp_bind(&socket_, reinterpret_cast<const sockaddr*>(&any), 0);
  if (r == 0) r = uv_udp_recv_start(&socket_, OnAlloc, OnDatagram);
  if (r != 0) {
    *error = std::string("cannot open a socket: ") + uv_strerror(r);
    return false;
  }
  // Repeating with the same period, so that uv_timer_again restarts it.
  uint64_t idle_ms = endpoint_->server()->options().idle_ms;
  uv_timer_start(&timer_, OnTimer, idle_ms, idle_ms);
  if (endpoint_->server()->HasFault(FAULT_NO_ANSWER)) return true;
  int sealed = sarv_encode(&downstream_, nullptr, 0, sealed_, sizeof(sealed_));
  if (sealed < 0 || !endpoint_->SendTo(reinterpret_cast<const sockaddr*>(&peer_), sealed_, sealed)) {
    *error = "cannot answer the hello";
    return false;
  }
  return true;
}

void UdpChannel::Upstream(const uint8_t* data, size_t len) {
  if (closing_) return;
  uv_timer_again(&timer_);
  int opened = sarv_decode(&upstream_, data, len, received_, sizeof(received_));
  if (opened < 0) {
    dropped_++;
    return;
  }
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(received_), static_cast<unsigned>(opened));
  if (uv_udp_try_send(&socket_, &buf, 1, reinterpret_cast<const sockaddr*>(&routed_)) != opened) {
    dropped_++;
    return;
  }
  datagrams_up_++;
}

void UdpChannel::Downstream(const uint8_t* data, size_t len) {
  uv_timer_again(&timer_);
  int sealed = sarv_encode(&downstream_, data, len, sealed_, sizeof(sealed_));
  if (sealed < 0 || !endpoint_->SendTo(reinterpret_cast<const sockaddr*>(&peer_), sealed_, sealed)) {
    dropped_++;
    return;
  }
  datagrams_down_++;
}

void UdpChannel::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  UdpChannel* self = static_cast<UdpChannel*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(self->received_), sizeof(self->received_));
}

void UdpChannel::OnDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t*, const sockaddr* from,
                            unsigned flags) {
  UdpChannel* self = static_cast<UdpChannel*>(socket->data);
  if (self->closing_ || nread < 0 || from == nullptr) return;
  // Only the target may answer through the channel; anything else that finds
  // the socket is not relayed to the client.
  if (!SameEndpoint(from, reinterpret_cast<const sockaddr*>(&self->routed_)) ||
      (flags & UV_UDP_PARTIAL)) {
    self->dropped_++;
    return;
  }
  self->Downstream(self->received_, static_cast<size_t>(nread));
}

void UdpChannel::Close(const std::string& why) {
  if (closing_) return;
  closing_ = true;
  why_ = why;
  endpoint_->Detach(reinterpret_cast<const sockaddr*>(&peer_), this);
  pending_closes_ = 2;
  uv_close(reinterpret_cast<uv_handle_t*>(&socket_), OnClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClosed);
}

void UdpChannel::OnTimer(uv_timer_t* timer) {
  static_cast<UdpChannel*>(timer->data)->Close("idle");
}

std::string UdpChannel::Describe() const {
  std::string line = "udp " + FormatEndpoint(reinterpret_cast<const sockaddr*>(&peer_)) + " -> " +
                     FormatEndpoint(reinterpret_cast<const sockaddr*>(&target_));
  if (!SameEndpoint(reinterpret_cast<const sockaddr*>(&target_), reinterpret_cast<const sockaddr*>(&routed_))) {
    line += " via " + FormatEndpoint(reinterpret_cast<const sockaddr*>(&routed_));
  }
  return line + ": " + std::to_string(datagrams_up_) + " datagrams up, " +
         std::to_string(datagrams_down_) + " down, " + std::to_string(dropped_) + " dropped, closed (" +
         why_ + ")";
}

void UdpChannel::OnClosed(uv_handle_t* handle) {
  UdpChannel* self = static_cast<UdpChannel*>(handle->data);
  if (--self->pending_closes_ > 0) return;
  LogLine("%s", self->Describe().c_str());
  sodium_memzero(&self->keys_, sizeof(self->keys_));
  self->endpoint_->server()->Forget(self);
  delete self;
}

}  // namespace server
