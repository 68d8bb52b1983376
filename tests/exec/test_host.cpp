/*
 * Serves one address of the test's network namespace as a fake remote host. The constructor binds
 * a listening TCP socket on port 80 and a UDP socket on port 7, then starts one thread that polls
 * both sockets and the read end of a pipe. That thread answers each accepted connection inline, so
 * connections are served one at a time, and it echoes each datagram back to its sender. The
 * counters it bumps are atomics that the test thread reads. The destructor writes a byte into the
 * pipe to end the thread, joins it, and only then closes the descriptors.
 */
#include "tests/exec/test_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace exectest {
namespace {

constexpr uint16_t WEB_PORT = 80;
constexpr uint16_t ECHO_PORT = 7;

// IPv4 text is tried first, then IPv6. The length starts at the IPv4 size and is widened only for
// IPv6, so bind gets the size that matches the family. Text that is neither address throws before
// any socket is made.
int BoundSocket(const std::string& address, int type, uint16_t port) {
  sockaddr_storage local{};
  socklen_t length = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("bad address " + address);
  }
  const int fd = socket(local.ss_family, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets the next test bind the same address and port while connections from an
  // earlier one linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    throw std::runtime_error("cannot serve on " + address + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

TestHost::TestHost(const std::string& address) : address_(address) {
  tcp_fd_ = BoundSocket(address, SOCK_STREAM, WEB_PORT);
  udp_fd_ = BoundSocket(address, SOCK_DGRAM, ECHO_PORT);
  // The pipe is the stop signal: Serve polls its read end, so the destructor can end a wait that
  // has no timeout.
  if (pipe2(stop_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Serve(); });
}

TestHost::~TestHost() {
  const char stop = 0;
  (void)!write(stop_fds_[1], &stop, 1);
  thread_.join();
  for (int fd : {tcp_fd_, udp_fd_, stop_fds_[0], stop_fds_[1]}) close(fd);
}

void TestHost::Serve() {
  for (;;) {
    pollfd items[3] = {{tcp_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(items, 3, -1) < 0) continue;
    // Stop is checked before the sockets, so a connection or datagram still pending at shutdown is
    // left unanswered.
    if (items[2].revents != 0) return;
    if (items[0].revents != 0) {
      const int fd = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Answer(fd);
    }
    if (items[1].revents != 0) {
      char buffer[2048];
      sockaddr_storage from{};
      socklen_t length = sizeof(from);
      // A datagram longer than 2048 bytes is truncated, and only what was read is echoed back.
      const ssize_t got = recvfrom(udp_fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got >= 0) {
        datagrams_++;
        sendto(udp_fd_, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }
}

// Reads the request head, answers and closes: one request per connection.
void TestHost::Answer(int fd) {
  connections_++;
  std::string request;
  char buffer[1024];
  // A single thread serves everything, so a client that never completes its request head would
  // stall the host. This 10-second receive timeout caps that wait.
  timeval cap{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof(cap));
  // The loop reads until the blank line that ends the head. If the peer closes or the timeout hits
  // first, the response is still sent.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  const std::string body = Body();
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
  send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  close(fd);
}

}  // namespace exectest
