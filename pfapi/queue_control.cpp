#include <chrono>

#include "pfapi/event_queue.h"
#include "pfapi/pf_event.h"
#include "pfapi/record_io.h"

namespace pfapi {
namespace {

constexpr size_t HANDLER_QUEUE_LIMIT = 8000;
constexpr size_t FLUSH_QUEUE_LIMIT = 64000;
// Recounting more often than a job finishes costs nothing and lets a stop
// request end the wait promptly.
constexpr std::chrono::milliseconds RECOUNT_INTERVAL{100};

template <typename T>
void WaitBelow(EventQueue<T>& queue, size_t limit, const std::function<bool()>& stopRequested) {
  while (queue.Load() > limit && !stopRequested()) queue.WaitJobDone(RECOUNT_INTERVAL);
}

}  // namespace

void StartWorkers() {
  handlerQueue.Start(1);
  flushQueue.Start(1);
}

void StopWorkers() {
  handlerQueue.Stop();
  flushQueue.Stop();
}

void PauseHandlers(bool paused) { handlerQueue.SetPaused(paused); }

void WakeWorkers() {
  handlerQueue.WakeUnlessPaused();
  flushQueue.WakeUnlessPaused();
}

void WaitForQueueRoom(const std::function<bool()>& stopRequested) {
  WaitBelow(handlerQueue, HANDLER_QUEUE_LIMIT, stopRequested);
  WaitBelow(flushQueue, FLUSH_QUEUE_LIMIT, stopRequested);
}

}  // namespace pfapi
