// Auto-reset and manual-reset events backed by eventfd, and a wait over
// several events and file descriptors with a time-out.
//
// An event's descriptor is readable exactly while the event is signalled, so
// events and sockets can be waited for together with poll(). An auto-reset
// event is consumed by the one waiter that observes it; a manual-reset event
// stays signalled until Reset.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace platform {

// Wait without limit.
constexpr int WAIT_INFINITE = -1;

class Event {
 public:
  enum Mode { AUTO_RESET, MANUAL_RESET };

  // Ends the process if the kernel refuses an eventfd: nothing can work
  // without one and there is no caller that could recover.
  explicit Event(Mode mode, bool signalled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Whether the event is signalled, without consuming it.
  bool IsSet() const;
  // Waits up to timeoutMs (WAIT_INFINITE: no limit). True if the event was
  // signalled; an auto-reset event is then consumed.
  bool Wait(int timeoutMs);

  Mode mode() const { return mode_; }
  int fd() const { return fd_; }

  // Consumes an auto-reset event if it is signalled (no-op for manual-reset).
  // False if another waiter took it first.
  bool TryConsume();

 private:
  const Mode mode_;
  int fd_;
};

// One thing to wait for: an event, or a descriptor that becomes readable
// (or hung up, or in error: the caller finds out by reading it).
class Waitable {
 public:
  Waitable(Event& event) : event_(&event), fd_(event.fd()) {}  // NOLINT: implicit on purpose
  static Waitable Readable(int fd) { return Waitable(fd); }

  Event* event() const { return event_; }
  int fd() const { return fd_; }

 private:
  explicit Waitable(int fd) : event_(nullptr), fd_(fd) {}
  Event* event_;
  int fd_;
};

// Result of WaitAny besides an index.
constexpr int WAIT_TIMEOUT = -1;
constexpr int WAIT_FAILED = -2;

// Waits until any item is ready or timeoutMs passes. Returns the index of the
// first ready item in list order (an auto-reset event at that index is
// consumed), WAIT_TIMEOUT, or WAIT_FAILED if poll() itself fails.
int WaitAny(std::initializer_list<Waitable> items, int timeoutMs);

}  // namespace platform
