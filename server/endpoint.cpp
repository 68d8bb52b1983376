/*
 * Runs one listening address: a TCP listener and a UDP socket bound to the same port on the
 * server's libuv loop. Accepted TCP connections go to TcpRelay. Each UDP datagram is either a
 * hello, which after OpenHello becomes a ping answer, a UDP channel or a DNS channel, or traffic
 * for the channel attached to that peer. Channels are keyed by the peer's FormatEndpoint text, one
 * per peer: Attach closes any older one, and Detach removes only the exact channel named.
 */
#include "server/endpoint.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "server/address.h"
#include "server/dns_channel.h"
#include "server/hello.h"
#include "server/log.h"
#include "server/ping.h"
#include "server/tcp_relay.h"
#include "server/udp_channel.h"

namespace server {

namespace {

const int kListenBacklog = 128;
const int kFreePortAttempts = 32;

void SetPort(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  }
}

uint16_t GetPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// A plain socket bound to address, or -1 with errno set.
int BindSocket(int type, const sockaddr_storage& address) {
  // Non-blocking and close-on-exec from creation, as libuv opens the descriptor afterwards.
  int fd = socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // V6ONLY keeps an IPv6 socket off IPv4 traffic, so a separate IPv4 endpoint can bind the same
  // port.
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // errno is saved across close so the caller's message reports the bind failure.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Binds a TCP and a UDP socket to one port. With port 0 the system picks a
// free TCP port, and the UDP socket tries the same one; a clash with some
// other UDP user just means another pick.
bool BindPair(sockaddr_storage* address, int* tcp_fd, int* udp_fd, std::string* error) {
  bool pick = GetPort(*address) == 0;
  for (int attempt = 0; attempt < (pick ? kFreePortAttempts : 1); attempt++) {
    // Each attempt starts again from port 0, because getsockname below overwrote it with the last
    // pick.
    if (pick) SetPort(address, 0);
    *tcp_fd = BindSocket(SOCK_STREAM, *address);
    // A TCP failure ends the loop at once; only UDP clashes are retried.
    if (*tcp_fd < 0) break;
    socklen_t length = sizeof(*address);
    // The system's pick, for example 43817, is written into address, and the UDP socket then binds
    // that same port.
    getsockname(*tcp_fd, reinterpret_cast<sockaddr*>(address), &length);
    *udp_fd = BindSocket(SOCK_DGRAM, *address);
    if (*udp_fd >= 0) return true;
    int saved = errno;
    close(*tcp_fd);
    errno = saved;
  }
  *error = "cannot bind " + FormatEndpoint(reinterpret_cast<const sockaddr*>(address)) + ": " +
           std::strerror(errno);
  return false;
}

}  // namespace

Endpoint::Endpoint(Server* server) : server_(server) {}

bool Endpoint::Bind(const sockaddr* address, std::string* error) {
  sockaddr_storage bound{};
  std::memcpy(&bound, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  int tcp_fd = -1;
  int udp_fd = -1;
  if (!BindPair(&bound, &tcp_fd, &udp_fd, error)) return false;
  // Taken from bound, so it shows the port actually chosen rather than 0.
  name_ = FormatEndpoint(reinterpret_cast<const sockaddr*>(&bound));
  if (!OpenHandles(tcp_fd, udp_fd, error)) return false;
  printf("listening %s\n", name_.c_str());
  fflush(stdout);
  return true;
}

bool Endpoint::OpenHandles(int tcp_fd, int udp_fd, std::string* error) {
  // Both handles are initialised and open_ set before any open is tried, so Close later closes
  // both even after a failure.
  uv_tcp_init(server_->loop(), &listener_);
  uv_udp_init(server_->loop(), &socket_);
  listener_.data = this;
  socket_.data = this;
  open_ = true;
  int r = uv_tcp_open(&listener_, tcp_fd);
  if (r != 0) {
    // The UDP descriptor is closed too, as no handle owns it yet.
    close(tcp_fd);
    close(udp_fd);
  } else {
    r = uv_udp_open(&socket_, udp_fd);
    if (r != 0) close(udp_fd);
  }
  // Each step runs only if the last succeeded; the first libuv error is the one reported.
  if (r == 0) r = uv_listen(reinterpret_cast<uv_stream_t*>(&listener_), kListenBacklog, OnConnection);
  if (r == 0) r = uv_udp_recv_start(&socket_, OnAlloc, OnDatagram);
  if (r != 0) *error = "cannot listen on " + name_ + ": " + uv_strerror(r);
  return r == 0;
}

void Endpoint::Close() {
  if (!open_) return;
  open_ = false;
  // The endpoint itself lives until the server is destroyed, after the loop
  // has run dry; nothing waits for these closes.
  uv_close(reinterpret_cast<uv_handle_t*>(&listener_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&socket_), nullptr);
}

bool Endpoint::SendTo(const sockaddr* peer, const uint8_t* data, size_t len) {
  if (!open_) return false;
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                             static_cast<unsigned>(len));
  // Succeeds only if the whole datagram leaves at once; nothing is queued.
  return uv_udp_try_send(&socket_, &buf, 1, peer) == static_cast<int>(len);
}

void Endpoint::Attach(const sockaddr* peer, UdpConversation* channel) {
  std::string key = FormatEndpoint(peer);
  auto it = channels_.find(key);
  if (it != channels_.end()) {
    UdpConversation* old = it->second;
    channels_.erase(it);
    // The old entry is erased before Close, so a Detach from the old channel finds nothing to
    // remove.
    old->Close("replaced by a new hello");
  }
  channels_[key] = channel;
}

void Endpoint::Detach(const sockaddr* peer, UdpConversation* channel) {
  auto it = channels_.find(FormatEndpoint(peer));
  // A channel replaced by Attach cannot remove its successor, since the stored pointer must match
  // the caller's.
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

void Endpoint::OnConnection(uv_stream_t* listener, int status) {
  Endpoint* self = static_cast<Endpoint*>(listener->data);
  if (status < 0) {
    LogLine("tcp %s: accept failed (%s)", self->name_.c_str(), uv_strerror(status));
    return;
  }
  TcpRelay::Accept(self->server_, listener);
}

void Endpoint::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  // Every datagram is read into the one buffer_ and dispatched before the next read.
  Endpoint* self = static_cast<Endpoint*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(self->buffer_), sizeof(self->buffer_));
}

void Endpoint::OnDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t*, const sockaddr* peer,
                          unsigned flags) {
  Endpoint* self = static_cast<Endpoint*>(socket->data);
  if (nread <= 0 || peer == nullptr) return;
  if (flags & UV_UDP_PARTIAL) {
    LogLine("udp %s: truncated datagram dropped", FormatEndpoint(peer).c_str());
    return;
  }
  // nread > 0 guarantees Dispatch at least the one byte it reads as a hello type.
  self->Dispatch(self->buffer_, static_cast<size_t>(nread), peer);
}

void Endpoint::Dispatch(const uint8_t* data, size_t len, const sockaddr* peer) {
  // A hello starts with its type (2 to 4); a sealed packet with a header
  // byte whose low nibble is 0xA, so the two never look alike.
  if (HelloSize(data[0]) != 0) {
    Hello(data, len, peer);
    return;
  }
  auto it = channels_.find(FormatEndpoint(peer));
  if (it == channels_.end()) {
    LogLine("udp %s: datagram of %zu bytes without a channel dropped", FormatEndpoint(peer).c_str(), len);
    return;
  }
  it->second->Upstream(data, len);
}

void Endpoint::Hello(const uint8_t* data, size_t len, const sockaddr* peer) {
  OpenedHello hello;
  const char* reason = nullptr;
  if (!OpenHello(server_->credentials(), data, len, &hello, &reason)) {
    LogLine("udp %s: hello rejected (%s)", FormatEndpoint(peer).c_str(), reason);
    return;
  }
  if (hello.type == SARV_HELLO_TYPE_PING) {
    // A ping needs no channel keys and opens no channel.
    AnswerPing(this, peer);
    return;
  }
  // Channel hellos must carry keys, flagged by keys.flag equal to 1.
  if (hello.keys.flag != 1) {
    LogLine("udp %s: hello rejected (no channel keys)", FormatEndpoint(peer).c_str());
    return;
  }
  // Any accepted channel type other than a target opens a DNS channel.
  if (hello.type == SARV_HELLO_TYPE_TARGET) {
    UdpChannel::Open(this, peer, hello);
  } else {
    DnsChannel::Open(this, peer, hello);
  }
}

}  // namespace server
