#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); -1 when there is no limit.
int RemainingMs(int timeoutMs, Clock::time_point deadline) {
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Event::Event(Mode mode, bool signalled) : mode_(mode), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) {
    std::perror("eventfd");
    std::abort();
  }
  if (signalled) Set();
}

Event::~Event() { close(fd_); }

void Event::Set() {
  // The counter only needs to be non-zero; repeated sets add up harmlessly
  // because a read empties it in one go.
  uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() {
  uint64_t value;
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Event::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool Event::TryConsume() {
  if (mode_ == MANUAL_RESET) return IsSet();
  uint64_t value;
  for (;;) {
    if (read(fd_, &value, sizeof value) == sizeof value) return true;
    if (errno != EINTR) return false;
  }
}

bool Event::Wait(int timeoutMs) { return WaitAny({*this}, timeoutMs) == 0; }

int WaitAny(std::initializer_list<Waitable> items, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(items.size());
  for (const Waitable& item : items) fds.push_back({item.fd(), POLLIN, 0});
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);

  for (;;) {
    int ready = poll(fds.data(), fds.size(), RemainingMs(timeoutMs, deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    if (ready == 0) return WAIT_TIMEOUT;
    int index = 0;
    for (const Waitable& item : items) {
      const pollfd& p = fds[index];
      if (p.revents != 0) {
        // Another waiter may have consumed an auto-reset event between poll
        // and read; then it simply does not count.
        if (item.event() == nullptr || item.event()->TryConsume()) return index;
      }
      ++index;
    }
    if (timeoutMs >= 0 && RemainingMs(timeoutMs, deadline) == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace platform
