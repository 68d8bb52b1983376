// Scoped holders of the API lock. AutoUnlock releases one level of a lock the
// caller holds, so callbacks and driver writes run without it; the caller must
// hold it exactly once there, or the release would leave it held.
#pragma once

#include <mutex>

namespace pfapi {

class AutoLock {
 public:
  explicit AutoLock(std::recursive_mutex& lock) : lock_(lock) { lock_.lock(); }
  ~AutoLock() { lock_.unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  std::recursive_mutex& lock_;
};

class AutoUnlock {
 public:
  explicit AutoUnlock(std::recursive_mutex& lock) : lock_(lock) { lock_.unlock(); }
  ~AutoUnlock() { lock_.lock(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;

 private:
  std::recursive_mutex& lock_;
};

}  // namespace pfapi
