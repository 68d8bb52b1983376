/*
 * Serves TCP and UDP echo on loopback ports from one background thread. The constructor binds both
 * sockets, listens, opens a stop pipe and starts Serve. Serve polls the stop pipe and both
 * sockets: datagrams are echoed to their sender, and accepted connections are passed to
 * EchoConnection, which echoes until the peer closes. The destructor writes to the stop pipe,
 * which both loops watch, then joins the thread and closes every descriptor.
 */
#include "tests/e2e/loopback_echo.h"

#include "tests/e2e/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace e2e {

namespace {

int BoundSocket(int type, uint16_t* port) {
  int fd = BindLoopback(type, port);
  // A negative descriptor from BindLoopback becomes an exception, so the constructor never starts
  // with a missing socket.
  if (fd < 0) {
    throw std::runtime_error("cannot bind an echo socket");
  }
  return fd;
}

}  // namespace

LoopbackEcho::LoopbackEcho() {
  tcp_fd_ = BoundSocket(SOCK_STREAM, &tcp_port_);
  udp_fd_ = BoundSocket(SOCK_DGRAM, &udp_port_);
  if (listen(tcp_fd_, 16) != 0 || pipe2(stop_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the echo service");
  }
  thread_ = std::thread(&LoopbackEcho::Serve, this);
}

LoopbackEcho::~LoopbackEcho() {
  // The byte is never read. Its presence keeps the stop descriptor readable, ending whichever loop
  // is polling.
  char stop = 1;
  ssize_t ignored = write(stop_fds_[1], &stop, 1);
  (void)ignored;
  thread_.join();
  for (int fd : {tcp_fd_, udp_fd_, stop_fds_[0], stop_fds_[1]}) {
    close(fd);
  }
}

void LoopbackEcho::Serve() {
  for (;;) {
    pollfd fds[3] = {{stop_fds_[0], POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
    // Any event on the stop pipe, including hangup, ends the thread.
    if (poll(fds, 3, -1) < 0 || fds[0].revents != 0) {
      return;
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections_++;
        // The connection is served inline: until it closes, no other TCP connection is accepted
        // and no datagram is echoed.
        EchoConnection(fd);
      }
    }
    if (fds[2].revents & POLLIN) {
      char buffer[65536];
      sockaddr_storage peer{};
      socklen_t length = sizeof(peer);
      // A 65536-byte buffer holds any UDP datagram. The reply goes to the peer address exactly as
      // received.
      ssize_t n = recvfrom(udp_fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer),
                           &length);
      if (n >= 0) {
        sendto(udp_fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer),
               length);
      }
    }
  }
}

void LoopbackEcho::EchoConnection(int fd) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{stop_fds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[0].revents != 0) {
      break;
    }
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    // write may send fewer bytes than asked, so the loop continues until all n bytes are out. Any
    // failure closes the connection.
    for (ssize_t sent = 0; sent < n;) {
      ssize_t w = write(fd, buffer + sent, static_cast<size_t>(n - sent));
      if (w <= 0) {
        close(fd);
        return;
      }
      sent += w;
    }
  }
  close(fd);
}

}  // namespace e2e
