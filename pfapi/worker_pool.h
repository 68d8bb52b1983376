// Worker threads that take one job per wake-up from a job source.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pfapi/thread_job.h"

namespace pfapi {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // Starts `count` workers (0 or less: one per processor), skipping any that
  // cannot be created. Returns the number started.
  unsigned Start(int count, ThreadJobSource* source);
  // Signals stop and joins every worker; jobs still pending stay pending.
  void Stop();
  // Lets one waiting worker take a job; wake-ups that nobody has taken yet
  // merge into one, like an auto-reset event.
  void Wake();

 private:
  void Run();

  ThreadJobSource* source_ = nullptr;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool stopping_ = false;
};

}  // namespace pfapi
