/*
 * Serves TCP and UDP echo on loopback from one thread, using epoll. The constructor binds both
 * sockets, listens, enlarges the UDP receive buffer, registers both sockets and an eventfd, then
 * starts Serve. Serve sends listener events to Accept, UDP events to EchoDatagrams, eventfd
 * wake-ups to a re-arm of every connection, and connection events to Service. Each connection
 * buffers at most one read, which is written back in full before the next read, so its interest is
 * either EPOLLOUT or EPOLLIN. The counters are atomics so other threads can read them;
 * open_connections_ is used only by the serving thread.
 */
#include "tests/robustness/echo_peer.h"

#include "tests/e2e/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace robustness {
namespace {

constexpr size_t READ_SIZE = 65536;

int BoundSocket(int type, uint16_t* port) {
  int fd = e2e::BindLoopback(type | SOCK_NONBLOCK, port);
  if (fd < 0) {
    throw std::runtime_error("echo peer: cannot bind");
  }
  return fd;
}

void Add(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

EchoPeer::EchoPeer() {
  tcp_ = BoundSocket(SOCK_STREAM, &tcpPort_);
  udp_ = BoundSocket(SOCK_DGRAM, &udpPort_);
  listen(tcp_, 4096);
  int size = 4 * 1024 * 1024;
  setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {tcp_, udp_, wake_}) Add(epoll_, fd);
  thread_ = std::thread([this] { Serve(); });
}

EchoPeer::~EchoPeer() {
  stop_ = true;
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof(one));
  thread_.join();
  // Connections are closed only after the join, once the serving thread no longer uses the map.
  for (auto& entry : open_connections_) close(entry.first);
  for (int fd : {tcp_, udp_, wake_, epoll_}) close(fd);
}

void EchoPeer::SetPaused(bool paused) {
  paused_ = paused;
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof(one));
}

void EchoPeer::SetGreeting(const std::string& greeting) { greeting_ = greeting; }

void EchoPeer::Watch(int fd, const Connection& connection, int op) {
  epoll_event event{};
  event.data.fd = fd;
  if (!connection.pending.empty()) event.events |= EPOLLOUT;
  // While paused, EPOLLIN is left out; the level-triggered readiness would otherwise keep waking
  // the loop with data it refuses to read.
  if (connection.pending.empty() && !connection.ended && !paused_) event.events |= EPOLLIN;
  epoll_ctl(epoll_, op, fd, &event);
}

void EchoPeer::Serve() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == tcp_) {
        Accept();
      } else if (fd == udp_) {
        EchoDatagrams();
      } else if (fd == wake_) {
        uint64_t count;
        (void)!read(wake_, &count, sizeof(count));
        // Re-arming applies the current paused_ to each connection's interest.
        for (auto& entry : open_connections_) Watch(entry.first, entry.second, EPOLL_CTL_MOD);
      } else {
        auto found = open_connections_.find(fd);
        if (found != open_connections_.end() && !Service(fd, found->second, events[i].events)) {
          open_connections_.erase(found);
        }
      }
    }
  }
}

void EchoPeer::Accept() {
  for (;;) {
    int fd = accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is non-blocking, so this ends once the backlog is drained.
    if (fd < 0) return;
    connections_++;
    open_++;
    Connection& connection = open_connections_[fd];
    // Queuing the greeting as pending means it is sent before anything is read or echoed.
    connection.pending = greeting_;
    Watch(fd, connection, EPOLL_CTL_ADD);
  }
}

void EchoPeer::EchoDatagrams() {
  char buffer[65536];
  for (;;) {
    sockaddr_storage from;
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(udp_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                         &length);
    // Stops once the queue is empty (EAGAIN).
    if (n < 0) return;
    datagrams_++;
    sendto(udp_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

bool EchoPeer::Service(int fd, Connection& connection, uint32_t events) {
  bool failed = (events & EPOLLERR) != 0;
  // Writing comes first; a partial send keeps the remainder pending.
  if (!failed && !connection.pending.empty()) {
    ssize_t n = send(fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // Counts echoed bytes, including any greeting.
      tcpBytes_ += n;
      connection.pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN) {
      failed = true;
    }
  }
  // Reading only when nothing is pending caps each connection's buffer at READ_SIZE, so a slow
  // reader holds back its sender. EPOLLHUP is included so end of stream is read.
  if (!failed && connection.pending.empty() && !connection.ended && !paused_ &&
      (events & (EPOLLIN | EPOLLHUP))) {
    char buffer[READ_SIZE];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      connection.pending.assign(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      connection.ended = true;
    } else if (errno != EAGAIN) {
      failed = true;
    }
  }
  // Returning false makes Serve erase the entry after the close.
  if (failed || (connection.ended && connection.pending.empty())) {
    close(fd);
    open_--;
    return false;
  }
  Watch(fd, connection, EPOLL_CTL_MOD);
  return true;
}

}  // namespace robustness
