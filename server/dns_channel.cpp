#include "server/dns_channel.h"

#include <netinet/in.h>
#include <sodium.h>

#include <cstring>

#include "server/address.h"
#include "server/dns_answer.h"
#include "server/log.h"

namespace server {

DnsChannel::DnsChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello)
    : endpoint_(endpoint), keys_(hello.keys) {
  std::memcpy(&peer_, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  randombytes_buf(wrong_key_, sizeof(wrong_key_));
  sarv_codec_init(&upstream_, keys_.upstream);
  bool bad = endpoint->server()->HasFault(FAULT_BAD_PACKETS);
  sarv_codec_init(&downstream_, bad ? wrong_key_ : keys_.downstream);
  uv_udp_init(endpoint->server()->loop(), &resolver_);
  uv_timer_init(endpoint->server()->loop(), &timer_);
  resolver_.data = this;
  timer_.data = this;
  endpoint->server()->Track(this);
}

void DnsChannel::Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello) {
  DnsChannel* channel = new DnsChannel(endpoint, peer, hello);
  endpoint->Attach(peer, channel);
  std::string error;
  if (!channel->Start(&error)) channel->Close(error);
}

bool DnsChannel::Start(std::string* error) {
  const Options& options = endpoint_->server()->options();
  // Repeating with the same period, so that uv_timer_again restarts it.
  uv_timer_start(&timer_, OnTimer, options.idle_ms, options.idle_ms);
  if (!options.has_dns_upstream) return true;
  sockaddr_storage any{};
  any.ss_family = options.dns_upstream.ss_family;
  int r = uv_udp_bind(&resolver_, reinterpret_cast<const sockaddr*>(&any), 0);
  if (r == 0) r = uv_udp_recv_start(&resolver_, OnAlloc, OnResolverDatagram);
  if (r != 0) *error = std::string("cannot open a resolver socket: ") + uv_strerror(r);
  return r == 0;
}

void DnsChannel::Upstream(const uint8_t* data, size_t len) {
  if (closing_) return;
  uv_timer_again(&timer_);
  queries_++;
  int opened = sarv_decode(&upstream_, data, len, query_, sizeof(query_));
  if (opened < 0) {
    dropped_++;
    return;
  }
  const Options& options = endpoint_->server()->options();
  size_t answer_length = 0;
  switch (AnswerDnsQuery(options.dns_hosts, options.has_dns_upstream, query_, opened, answer_,
                         sizeof(answer_), &answer_length)) {
    case DnsVerdict::ANSWERED:
      answered_locally_++;
      SendAnswer(answer_, answer_length);
      break;
    case DnsVerdict::FORWARD:
      Forward(static_cast<size_t>(opened));
      break;
    case DnsVerdict::DROP:
      dropped_++;
      break;
  }
}

void DnsChannel::Forward(size_t len) {
  const Options& options = endpoint_->server()->options();
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(query_), static_cast<unsigned>(len));
  if (uv_udp_try_send(&resolver_, &buf, 1, reinterpret_cast<const sockaddr*>(&options.dns_upstream)) !=
      static_cast<int>(len)) {
    dropped_++;
    return;
  }
  forwarded_++;
}

void DnsChannel::SendAnswer(const uint8_t* answer, size_t len) {
  int sealed = sarv_encode(&downstream_, answer, len, sealed_, sizeof(sealed_));
  if (sealed < 0 || !endpoint_->SendTo(reinterpret_cast<const sockaddr*>(&peer_), sealed_, sealed)) {
    dropped_++;
  }
}

void DnsChannel::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  DnsChannel* self = static_cast<DnsChannel*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(self->answer_), sizeof(self->answer_));
}

void DnsChannel::OnResolverDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t*,
                                    const sockaddr* from, unsigned flags) {
  DnsChannel* self = static_cast<DnsChannel*>(socket->data);
  if (self->closing_ || nread <= 0 || from == nullptr) return;
  const sockaddr* resolver =
      reinterpret_cast<const sockaddr*>(&self->endpoint_->server()->options().dns_upstream);
  if (!SameEndpoint(from, resolver) || (flags & UV_UDP_PARTIAL)) {
    self->dropped_++;
    return;
  }
  uv_timer_again(&self->timer_);
  self->answers_relayed_++;
  self->SendAnswer(self->answer_, static_cast<size_t>(nread));
}

void DnsChannel::Close(const std::string& why) {
  if (closing_) return;
  closing_ = true;
  why_ = why;
  endpoint_->Detach(reinterpret_cast<const sockaddr*>(&peer_), this);
  pending_closes_ = 2;
  uv_close(reinterpret_cast<uv_handle_t*>(&resolver_), OnClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClosed);
}

void DnsChannel::OnTimer(uv_timer_t* timer) { static_cast<DnsChannel*>(timer->data)->Close("idle"); }

std::string DnsChannel::Describe() const {
  return "dns " + FormatEndpoint(reinterpret_cast<const sockaddr*>(&peer_)) + ": " +
         std::to_string(queries_) + " queries, " + std::to_string(answered_locally_) +
         " answered here, " + std::to_string(forwarded_) + " forwarded, " +
         std::to_string(answers_relayed_) + " answers relayed, " + std::to_string(dropped_) +
         " dropped, closed (" + why_ + ")";
}

void DnsChannel::OnClosed(uv_handle_t* handle) {
  DnsChannel* self = static_cast<DnsChannel*>(handle->data);
  if (--self->pending_closes_ > 0) return;
  LogLine("%s", self->Describe().c_str());
  sodium_memzero(&self->keys_, sizeof(self->keys_));
  self->endpoint_->server()->Forget(self);
  delete self;
}

}  // namespace server
