/*
 * Shared machinery for UDP and DNS channels. The constructor copies the client's address, sets up
 * both codecs and both libuv handles and registers the channel with the server; Launch then
 * attaches it to the endpoint and runs the subclass's Start. Close detaches it and closes the
 * socket and timer; the second close callback writes the log line, wipes the keys, unregisters and
 * deletes the channel.
 */
#include "server/sealed_channel.h"

#include <netinet/in.h>
#include <sodium.h>

#include <cstring>

#include "server/log.h"

namespace server {

void CopyAddress(sockaddr_storage* to, const sockaddr* from) {
  // Any family other than AF_INET6 is copied as a sockaddr_in.
  std::memcpy(to, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

SealedChannel::SealedChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello)
    : endpoint_(endpoint), keys_(hello.keys) {
  CopyAddress(&peer_, peer);
  // A fresh random key per channel, used only when the bad-packets fault seals downstream packets
  // under it.
  randombytes_buf(wrong_key_, sizeof(wrong_key_));
  sarv_codec_init(&upstream_, keys_.upstream);
  bool bad = endpoint->server()->HasFault(FAULT_BAD_PACKETS);
  // The upstream codec always uses the real key, so client datagrams still open under that fault.
  sarv_codec_init(&downstream_, bad ? wrong_key_ : keys_.downstream);
  uv_udp_init(endpoint->server()->loop(), &socket_);
  uv_timer_init(endpoint->server()->loop(), &timer_);
  socket_.data = this;
  timer_.data = this;
  endpoint->server()->Track(this);
}

void SealedChannel::Launch(SealedChannel* channel) {
  // Attaching before Start means that a channel whose Start fails is already registered when Close
  // detaches it.
  channel->endpoint_->Attach(channel->peer(), channel);
  std::string error;
  if (!channel->Start(&error)) channel->Close(error);
}

int SealedChannel::OpenSocket(int family, uv_udp_recv_cb on_datagram) {
  // A zeroed address of the family with port 0 lets the system choose address and port. When bind
  // fails, receiving is never started and the bind error is returned.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  int r = uv_udp_bind(&socket_, reinterpret_cast<const sockaddr*>(&any), 0);
  if (r == 0) r = uv_udp_recv_start(&socket_, OnAlloc, on_datagram);
  return r;
}

void SealedChannel::StartIdleTimer() {
  // Repeating with the same period, so that uv_timer_again restarts it.
  uint64_t idle_ms = endpoint_->server()->options().idle_ms;
  uv_timer_start(&timer_, OnTimer, idle_ms, idle_ms);
}

bool SealedChannel::SendSealed(const uint8_t* data, size_t len) {
  int sealed = sarv_encode(&downstream_, data, len, sealed_, sizeof(sealed_));
  // A negative result from sarv_encode means nothing was sealed and nothing is sent.
  return sealed >= 0 && endpoint_->SendTo(peer(), sealed_, sealed);
}

void SealedChannel::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  SealedChannel* self = static_cast<SealedChannel*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(self->received_), sizeof(self->received_));
}

void SealedChannel::Close(const std::string& why) {
  if (closing_) return;
  closing_ = true;
  why_ = why;
  // Detaching first stops the endpoint from handing datagrams to a channel that is closing.
  // pending_closes_ is 2 to match the two uv_close calls below.
  endpoint_->Detach(peer(), this);
  pending_closes_ = 2;
  uv_close(reinterpret_cast<uv_handle_t*>(&socket_), OnClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClosed);
}

void SealedChannel::OnTimer(uv_timer_t* timer) {
  static_cast<SealedChannel*>(timer->data)->Close("idle");
}

void SealedChannel::OnClosed(uv_handle_t* handle) {
  SealedChannel* self = static_cast<SealedChannel*>(handle->data);
  // Only the second close callback goes on, so the object outlives both handles.
  if (--self->pending_closes_ > 0) return;
  LogLine("%s", self->Describe().c_str());
  sodium_memzero(&self->keys_, sizeof(self->keys_));
  self->endpoint_->server()->Forget(self);
  delete self;
}

}  // namespace server
