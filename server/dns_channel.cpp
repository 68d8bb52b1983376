/*
 * Serves a DNS channel: each sealed datagram is opened into query_ and handed to AnswerDnsQuery,
 * whose verdict sends back a sealed local answer, forwards the plain query to the configured
 * resolver or counts a drop. Resolver replies arrive in OnResolverDatagram and are sealed back
 * unchanged, and the counters end up in Describe's line.
 */
#include "server/dns_channel.h"

#include "server/address.h"
#include "server/dns_answer.h"

namespace server {

void DnsChannel::Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello) {
  Launch(new DnsChannel(endpoint, peer, hello));
}

bool DnsChannel::Start(std::string* error) {
  StartIdleTimer();
  const Options& options = endpoint_->server()->options();
  // With no resolver there is no socket, and AnswerDnsQuery is told it cannot forward.
  if (!options.has_dns_upstream) return true;
  int r = OpenSocket(options.dns_upstream.ss_family, OnResolverDatagram);
  if (r != 0) *error = std::string("cannot open a resolver socket: ") + uv_strerror(r);
  return r == 0;
}

void DnsChannel::Upstream(const uint8_t* data, size_t len) {
  if (closing_) return;
  Touch();
  queries_++;
  // A negative result means the datagram did not open; otherwise it is the plain query's length.
  int opened = sarv_decode(&upstream_, data, len, query_, sizeof(query_));
  if (opened < 0) {
    dropped_++;
    return;
  }
  const Options& options = endpoint_->server()->options();
  size_t answer_length = 0;
  // The local answer is built in received_, the same buffer OnResolverDatagram relays from.
  switch (AnswerDnsQuery(options.dns_hosts, options.has_dns_upstream, query_, opened, received_,
                         sizeof(received_), &answer_length)) {
    case DnsVerdict::ANSWERED:
      answered_locally_++;
      SendAnswer(received_, answer_length);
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
  // The send is not queued: anything but the whole query sent at once counts as a drop.
  if (uv_udp_try_send(&socket_, &buf, 1, reinterpret_cast<const sockaddr*>(&options.dns_upstream)) !=
      static_cast<int>(len)) {
    dropped_++;
    return;
  }
  forwarded_++;
}

void DnsChannel::SendAnswer(const uint8_t* answer, size_t len) {
  if (!SendSealed(answer, len)) dropped_++;
}

void DnsChannel::OnResolverDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t*,
                                    const sockaddr* from, unsigned flags) {
  // data holds the SealedChannel base pointer, so the cast goes through that type first.
  DnsChannel* self = static_cast<DnsChannel*>(static_cast<SealedChannel*>(socket->data));
  if (self->closing_ || nread <= 0 || from == nullptr) return;
  const sockaddr* resolver =
      reinterpret_cast<const sockaddr*>(&self->endpoint_->server()->options().dns_upstream);
  // Only whole datagrams from the configured resolver's exact address and port are relayed.
  if (!SameEndpoint(from, resolver) || (flags & UV_UDP_PARTIAL)) {
    self->dropped_++;
    return;
  }
  self->Touch();
  self->answers_relayed_++;
  self->SendAnswer(self->received_, static_cast<size_t>(nread));
}

std::string DnsChannel::Describe() const {
  return "dns " + FormatEndpoint(peer()) + ": " + std::to_string(queries_) + " queries, " +
         std::to_string(answered_locally_) + " answered here, " + std::to_string(forwarded_) +
         " forwarded, " + std::to_string(answers_relayed_) + " answers relayed, " +
         std::to_string(dropped_) + " dropped, closed (" + why_ + ")";
}

}  // namespace server
