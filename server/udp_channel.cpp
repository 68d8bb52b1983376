/*
 * Relays datagrams for one type-2 UDP hello through a socket of the channel's own. Upstream opens
 * each client packet with sarv_decode and sends the plaintext to the routed target. OnDatagram
 * accepts only datagrams from that exact address, and Downstream seals them back to the client.
 * The counters feed the closing line built by Describe.
 */
#include "server/udp_channel.h"

#include "server/address.h"

namespace server {

UdpChannel::UdpChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello)
    : SealedChannel(endpoint, peer, hello) {
  target_ = hello.target;
  // routed_ is a copy, so it does not depend on whatever RouteTarget returned.
  CopyAddress(&routed_, endpoint->server()->RouteTarget(reinterpret_cast<const sockaddr*>(&target_)));
}

void UdpChannel::Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello) {
  Launch(new UdpChannel(endpoint, peer, hello));
}

bool UdpChannel::Start(std::string* error) {
  // The socket takes its family from the routed address, so IPv4 and IPv6 targets both work.
  int r = OpenSocket(routed_.ss_family, OnDatagram);
  if (r != 0) {
    *error = std::string("cannot open a socket: ") + uv_strerror(r);
    return false;
  }
  StartIdleTimer();
  if (endpoint_->server()->HasFault(FAULT_NO_ANSWER)) return true;
  // The answer is an empty payload sealed for the client.
  if (!SendSealed(nullptr, 0)) {
    *error = "cannot answer the hello";
    return false;
  }
  return true;
}

void UdpChannel::Upstream(const uint8_t* data, size_t len) {
  if (closing_) return;
  Touch();
  int opened = sarv_decode(&upstream_, data, len, received_, sizeof(received_));
  // A packet that does not open is counted as dropped, and the channel stays open.
  if (opened < 0) {
    dropped_++;
    return;
  }
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(received_), static_cast<unsigned>(opened));
  // A send that fails or is short is dropped, not queued.
  if (uv_udp_try_send(&socket_, &buf, 1, reinterpret_cast<const sockaddr*>(&routed_)) != opened) {
    dropped_++;
    return;
  }
  datagrams_up_++;
}

void UdpChannel::Downstream(const uint8_t* data, size_t len) {
  Touch();
  if (!SendSealed(data, len)) {
    dropped_++;
    return;
  }
  datagrams_down_++;
}

void UdpChannel::OnDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t*, const sockaddr* from,
                            unsigned flags) {
  // data holds a SealedChannel pointer, hence the two casts.
  UdpChannel* self = static_cast<UdpChannel*>(static_cast<SealedChannel*>(socket->data));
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

std::string UdpChannel::Describe() const {
  std::string line = "udp " + FormatEndpoint(peer()) + " -> " +
                     FormatEndpoint(reinterpret_cast<const sockaddr*>(&target_));
  // "via" is added only when a route changed the target.
  if (!SameEndpoint(reinterpret_cast<const sockaddr*>(&target_), reinterpret_cast<const sockaddr*>(&routed_))) {
    line += " via " + FormatEndpoint(reinterpret_cast<const sockaddr*>(&routed_));
  }
  return line + ": " + std::to_string(datagrams_up_) + " datagrams up, " +
         std::to_string(datagrams_down_) + " down, " + std::to_string(dropped_) + " dropped, closed (" +
         why_ + ")";
}

}  // namespace server
