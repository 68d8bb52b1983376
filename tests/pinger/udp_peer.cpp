/*
 * Runs a UDP endpoint bound to a loopback address on a port the kernel picks, with a background
 * thread that polls the socket and an eventfd together. Each received datagram is appended to
 * datagrams_ under mutex_, waiters are woken, and only then is the optional handler called, which
 * may answer through SendTo. Tests read the record through WaitForDatagrams or Datagrams, which
 * both return a copy taken under the same mutex. The destructor stops the thread through the
 * eventfd and joins it before any descriptor is closed.
 */
#include "tests/pinger/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_udp {

// The thread is started last, so Run never sees an unbound socket or an unset stop descriptor.
UdpPeer::UdpPeer(int family, Handler handler) : handler_(std::move(handler)) {
  fd_ = socket(family, SOCK_DGRAM, 0);
  stop_fd_ = eventfd(0, 0);
  if (fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("UdpPeer: socket");
  socklen_t size;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address_);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    size = sizeof(*in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address_);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(*in);
  }
  // address_ was zero-filled, so the port is 0 and bind picks an ephemeral one; getsockname then
  // writes the chosen port back into address_.
  if (bind(fd_, address(), size) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0) {
    throw std::runtime_error("UdpPeer: bind");
  }
  thread_ = std::thread([this] { Run(); });
}

UdpPeer::~UdpPeer() {
  uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable and wakes the poll in Run; if the write
  // failed, the thread would never return and join would block forever, so the process aborts
  // instead.
  if (write(stop_fd_, &one, sizeof(one)) != sizeof(one)) abort();
  thread_.join();
  // Closing happens after join, so the thread can never poll or read a closed descriptor.
  close(fd_);
  close(stop_fd_);
}

void UdpPeer::SendTo(const Bytes& datagram, const sockaddr_storage& to) {
  // Any family other than AF_INET6 is sent with the IPv4 address length.
  socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), size);
}

std::vector<Bytes> UdpPeer::WaitForDatagrams(size_t n, std::chrono::milliseconds cap) {
  std::unique_lock<std::mutex> lock(mutex_);
  // On timeout the predicate is simply false and fewer than n datagrams come back, so callers must
  // check the size themselves.
  changed_.wait_for(lock, cap, [&] { return datagrams_.size() >= n; });
  return datagrams_;
}

std::vector<Bytes> UdpPeer::Datagrams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagrams_;
}

void UdpPeer::Run() {
  // 65536 bytes holds any UDP payload, so no datagram is truncated.
  Bytes buffer(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (poll(fds, 2, -1) < 0) continue;
    // Stop is checked before the socket, so datagrams still queued when the destructor signals are
    // left unread.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t from_size = sizeof(from);
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &from_size);
    if (n < 0) continue;
    Bytes datagram(buffer.begin(), buffer.begin() + n);
    // Recorded before the handler answers: a test that saw the answer must
    // also see the datagram that caused it.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      datagrams_.push_back(datagram);
      changed_.notify_all();
    }
    // The handler runs outside the lock, so it may call SendTo or Datagrams without deadlocking on
    // mutex_.
    if (handler_) handler_(*this, datagram, from);
  }
}

}  // namespace testing_udp
