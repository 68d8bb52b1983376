// Jobs and the sources that hand them to worker threads.
#pragma once

namespace pfapi {

// A finished job goes back to the block pool through JobDone without being
// destroyed, so jobs must stay trivially destructible.
class ThreadJob {
 public:
  virtual void Execute() = 0;

 protected:
  ~ThreadJob() = default;
};

class ThreadJobSource {
 public:
  // The next runnable job, or null.
  virtual ThreadJob* NextJob() = 0;
  virtual void JobDone(ThreadJob* job) = 0;
  virtual void ThreadStarted() = 0;
  virtual void ThreadStopped() = 0;

 protected:
  ~ThreadJobSource() = default;
};

}  // namespace pfapi
