/*
 * Sends messages to one simulation-port peer without blocking, keeping their order: a new message
 * waits behind any already queued, Flush drains the queue front first, and a hard send error or a
 * queue overflow marks the peer failed.
 */
#include "driver/sim_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "driver/driver_log.h"

namespace driver {

SimPeer::~SimPeer() { close(fd_); }

void SimPeer::Send(std::vector<unsigned char> message) {
  if (failed_) return;
  // Sending directly only when the queue is empty keeps a new message from overtaking older ones.
  if (queue_.empty() && TrySend(message)) return;
  if (failed_) return;
  if (queuedBytes_ + message.size() > MAX_SIM_QUEUE_BYTES) {
    LogLine("simulation client dropped: it does not read what it is sent");
    failed_ = true;
    return;
  }
  queuedBytes_ += message.size();
  queue_.push_back(std::move(message));
}

void SimPeer::Flush() {
  while (!queue_.empty() && !failed_ && TrySend(queue_.front())) {
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
  }
}

bool SimPeer::TrySend(const std::vector<unsigned char>& message) {
  const ssize_t sent = send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed_ = true;
  return false;
}

}  // namespace driver
