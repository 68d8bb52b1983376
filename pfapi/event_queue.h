// Per-endpoint event queues. A push records "code n is pending for id" as bit n
// of the id's mask; an id has at most one pending entry however many records
// arrive, so events that pile up merge into one job. An id whose job runs is
// busy: its entry keeps its place in the pending list while entries behind it
// are served, and a push meanwhile only extends its mask, which becomes
// exactly one further job after JobDone. So each endpoint's events are
// handled one job at a time, in order, whatever the number of workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pfapi/records.h"
#include "pfapi/thread_job.h"
#include "pfapi/worker_pool.h"

namespace pfapi {

enum EndpointKind : int32_t {
  TCP_ENDPOINT = 1,
  UDP_ENDPOINT = 2,
};

// The class of a record code, or 0 for codes no queue carries.
int32_t EndpointKindOfCode(uint32_t code);

template <typename T>
class EventQueue : public ThreadJobSource {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() { pool_.Stop(); }

  // Never wakes a worker.
  bool Push(uint32_t code, EndpointId id);
  // Wakes a worker unless the queue is paused.
  bool PushAndWake(uint32_t code, EndpointId id);

  ThreadJob* NextJob() override;
  void JobDone(ThreadJob* job) override;
  void ThreadStarted() override;
  void ThreadStopped() override;

  // Returns the number of workers started.
  unsigned Start(int workers);
  void Stop();
  void SetPaused(bool paused);
  // Wakes a worker unless the queue is paused.
  void WakeUnlessPaused();

  // Pending entries plus busy ids.
  size_t Load();
  // Waits up to `limit` for a job to finish since the last wait; false on time-out.
  bool WaitJobDone(std::chrono::milliseconds limit);
  // Forgets every pending event (the endpoints they name are gone).
  void Clear();

 private:
  std::unordered_map<EndpointId, uint32_t>& Masks(int32_t kind) {
    return kind == TCP_ENDPOINT ? tcpMasks_ : udpMasks_;
  }
  std::unordered_set<EndpointId>& Busy(int32_t kind) {
    return kind == TCP_ENDPOINT ? tcpBusy_ : udpBusy_;
  }

  std::list<std::pair<EndpointId, int32_t>> pending_;
  std::unordered_map<EndpointId, uint32_t> tcpMasks_;
  std::unordered_map<EndpointId, uint32_t> udpMasks_;
  std::unordered_set<EndpointId> tcpBusy_;
  std::unordered_set<EndpointId> udpBusy_;
  std::condition_variable jobDoneChanged_;
  bool jobDone_ = false;
  bool paused_ = false;
  WorkerPool pool_;
  std::mutex lock_;
};

class PFEvent;
class PFEventOut;

// Delivers driver events to the callbacks.
extern EventQueue<PFEvent> handlerQueue;
// Carries injected data to the driver; never paused.
extern EventQueue<PFEventOut> flushQueue;

}  // namespace pfapi
