// One connection on the simulation port: messages to it are sent without
// blocking and queued while its socket is full, up to a bound past which the
// peer is dropped rather than letting one slow reader stall the driver.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace driver {

constexpr size_t MAX_SIM_QUEUE_BYTES = 32 * 1024 * 1024;

class SimPeer {
 public:
  explicit SimPeer(int fd) : fd_(fd) {}
  ~SimPeer();
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

  int fd() const { return fd_; }
  bool failed() const { return failed_; }
  bool wantsToWrite() const { return !queue_.empty(); }

  void Send(std::vector<unsigned char> message);
  // The peer left or broke its connection; it is dropped at the end of the turn.
  void Fail() { failed_ = true; }
  // Sends what was queued, as far as the socket takes it.
  void Flush();

 private:
  // True when the message left; false when the socket is full.
  bool TrySend(const std::vector<unsigned char>& message);

  int fd_;
  bool failed_ = false;
  std::deque<std::vector<unsigned char>> queue_;
  size_t queuedBytes_ = 0;
};

}  // namespace driver
