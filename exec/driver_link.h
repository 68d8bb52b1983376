// The intercepted process's connection to tarnvale-driver: it reports the
// process's sockets on the driver's event port (the messages of
// driver/sim_protocol.h, with the process's real id so that the driver names
// its real executable) and hands the driver's deliveries to a callback.
//
// Threads: any program thread sends requests and waits for its own reply
// (replies are matched by tag); one reader thread, started with the link,
// takes replies and notifications off the socket and runs the callback for
// notifications. A link that failed or lost the driver stays failed: its
// endpoints are gone with it, so every later request fails too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvexec {

// Programs number their own descriptors from the bottom; the library's
// sockets sit high so that a program's dup2 onto a small number never meets
// them.
constexpr int HIGH_DESCRIPTOR = 800;

// fd moved to HIGH_DESCRIPTOR or above when there is room (close-on-exec).
int MoveHigh(int fd);

using Bytes = std::vector<unsigned char>;

class DriverLink {
 public:
  using NotificationHandler = std::function<void(const Bytes& message)>;

  DriverLink(std::string driverName, NotificationHandler handler);
  // Stops the reader and closes the socket.
  ~DriverLink();
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  // Sends a request (header filled here) and waits up to waitMs for its
  // reply, which replaces *reply. 0 or a negative errno.
  int Request(uint32_t type, const Bytes& body, int waitMs, Bytes* reply);
  // Sends a request whose reply nobody waits for.
  void Post(uint32_t type, const Bytes& body);

  // Fork handlers. The child must not touch the parent's socket or wait for
  // its reader: it forgets both, so that its next request opens a link of
  // its own.
  void BeforeFork();
  void AfterForkParent();
  void ForgetAfterFork();

  // True when fd is the link's own socket (programs that close every
  // descriptor must not take it away).
  bool Owns(int fd);

 private:
  int OpenLocked();
  int SendLocked(uint32_t type, uint32_t tag, const Bytes& body);
  uint32_t NextTagLocked();
  void ReadLoop(int fd);
  void FailLocked(int error);

  const std::string name_;
  const NotificationHandler handler_;

  struct {
    std::mutex lock;
    std::condition_variable replied;
    int fd = -1;
    int error = 0;  // once set, the link is failed for good
    uint32_t nextTag = 0;
    std::map<uint32_t, Bytes> replies;
    std::map<uint32_t, bool> waiting;  // tag -> someone waits for it
    std::thread reader;
  } state_;
};

}  // namespace tvexec
