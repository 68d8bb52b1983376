/*
 * Socket helpers for the client tests: blocking sends and reads with 30 s caps on every socket
 * made or accepted here, seeded random data, and a loopback listener. The listener's accept thread
 * polls both the listening socket and a pipe. A byte written to the pipe ends that loop, after
 * which the destructor can read conns_ and then unblock and join the handler threads.
 */
#include "tests/client/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace peers {
namespace {

void SetTimeouts(int fd) {
  // With these caps a blocked recv or send returns with an error instead of hanging, and ReadToEnd
  // then reports eof as false.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

int Connect(const sockaddr* address) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  socklen_t len = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (connect(fd, address, len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd, bool* eof) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      *eof = n == 0;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool ReadsToEof(int fd) {
  bool eof = false;
  ReadToEnd(fd, &eof);
  return eof;
}

std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, &out[got], n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

bool AnswerHello(int fd) {
  return ReadExactly(fd, kHelloSize).size() == kHelloSize && SendAll(fd, "A");
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Each char keeps the low byte of a 32-bit draw, so the same seed always gives the same bytes.
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

Listener::Listener(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(address_);
  // Port 0 in the zeroed address asks for an ephemeral port, which getsockname writes back; any
  // failure leaves port 0.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address_), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0 || pipe(wake_) != 0) {
    address_.sin_port = 0;
  }
  thread_ = std::thread([this] { Run(); });
}

Listener::~Listener() {
  char c = 0;
  if (write(wake_[1], &c, 1) != 1) perror("Listener wake");
  thread_.join();
  // Shut down before the joins so that blocked handler reads return, and closed only afterwards so
  // no handler uses a descriptor number already reused.
  for (int conn : conns_) shutdown(conn, SHUT_RDWR);
  for (std::thread& handler : handlers_) handler.join();
  for (int conn : conns_) close(conn);
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void Listener::Run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    accepted_++;
    SetTimeouts(conn);
    conns_.push_back(conn);
    handlers_.emplace_back([this, conn] {
      handler_(conn);
      // Shutdown ends the connection for the peer at once, while the descriptor stays open until
      // the destructor closes it.
      shutdown(conn, SHUT_RDWR);
    });
  }
}

}  // namespace peers
