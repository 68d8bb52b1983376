/*
 * Runs a set of threads that each sleep until Wake or Stop, take at most one job from the shared
 * source per wake-up, run it and hand it back through JobDone.
 */
#include "pfapi/worker_pool.h"

#include <system_error>

namespace pfapi {

unsigned WorkerPool::Start(int count, ThreadJobSource* source) {
  if (count <= 0) {
    unsigned processors = std::thread::hardware_concurrency();
    count = processors == 0 ? 1 : static_cast<int>(processors);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Resetting both flags under the lock lets the pool be started again after Stop.
    stopping_ = false;
    woken_ = false;
  }
  source_ = source;
  unsigned started = 0;
  for (int i = 0; i < count; ++i) {
    try {
      threads_.emplace_back(&WorkerPool::Run, this);
      ++started;
    } catch (const std::system_error&) {
      // A worker that cannot be created is skipped; the others carry the load.
    }
  }
  return started;
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  changed_.notify_one();
}

void WorkerPool::Run() {
  source_->ThreadStarted();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      // Stop is checked first, so a wake-up nobody has taken is dropped at shutdown. Clearing
      // woken_ under the lock gives each wake-up to one thread only.
      changed_.wait(guard, [this] { return woken_ || stopping_; });
      if (stopping_) break;
      woken_ = false;
    }
    if (ThreadJob* job = source_->NextJob()) {
      job->Execute();
      source_->JobDone(job);
    }
  }
  source_->ThreadStopped();
}

}  // namespace pfapi
