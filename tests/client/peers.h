#pragma once

// Real-socket peers for the tunnel client's tests: the application that
// connects to a listener, a TCP listener thread that plays a server or a
// target host, and the reference tunnel server run as a child process.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// Blocking socket connected to address, with 30 s send and receive caps so
// that a fault shows as a failure instead of a hang. -1 on failure.
int Connect(const sockaddr* address);

bool SendAll(int fd, const std::string& data);

// Reads until end of file, an error or the receive cap. *eof tells which.
std::string ReadToEnd(int fd, bool* eof);

// Drains fd; true when it ended with end of file, not an error or the cap.
bool ReadsToEof(int fd);

// Reads exactly n bytes (fewer on end of file, error or the receive cap).
std::string ReadExactly(int fd, size_t n);

std::string RandomBytes(size_t n, unsigned seed);

// The hello that opens every tunnel connection, in bytes.
constexpr size_t kHelloSize = 297;

// A stand-in server's start of a connection: reads the hello and sends a
// one-byte answer. False when either fell short.
bool AnswerHello(int fd);

// A loopback TCP listener on an ephemeral port that runs the handler for each
// accepted connection on a thread of its own and closes the connection when
// the handler returns. The destructor stops accepting, shuts down the
// connections still open (so that blocked handlers return) and joins.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> handler);
  ~Listener();
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  int accepted() const { return accepted_.load(); }

 private:
  void Run();
  std::function<void(int)> handler_;
  sockaddr_in address_{};
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<int> conns_;  // accept thread only, until it has been joined
  std::vector<std::thread> handlers_;
};

// The reference tunnel server on 127.0.0.1 with an ephemeral port.
class TunnelServer {
 public:
  explicit TunnelServer(std::vector<std::string> extra_args = {});
  ~TunnelServer();
  bool started() const { return pid_ > 0 && address_.sin_port != 0; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

 private:
  pid_t pid_ = -1;
  sockaddr_in address_{};
};

}  // namespace peers
