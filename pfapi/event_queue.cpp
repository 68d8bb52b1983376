/*
 * Implements the per-endpoint event queues. Push merges a code into a per-kind mask map and
 * appends the id to the pending list only when the id has no mask yet. Worker threads call
 * NextJob, which turns the first entry that is not busy into a pooled job and marks its id busy.
 * They then call JobDone, which frees the job, clears the busy mark and may wake another worker. A
 * single mutex guards the list, the maps, the busy sets and both flags.
 */
#include "pfapi/event_queue.h"

#include <new>

#include "pfapi/block_pool.h"
#include "pfapi/pf_event.h"
#include "pfapi/record_io.h"

namespace pfapi {

int32_t EndpointKindOfCode(uint32_t code) {
  // Codes up to TCP_OUTBOUND_READY, plus the two request codes, belong to TCP; a code becomes mask
  // bit 1u << code, so a carried code must be below 32.
  if (code <= TCP_OUTBOUND_READY || code == TCP_CONNECT_REQUEST || code == TCP_FLUSH_REQUEST) {
    return TCP_ENDPOINT;
  }
  if ((code >= UDP_OPENED && code <= UDP_OUTBOUND_READY) || code == UDP_CONNECT_REQUEST) {
    return UDP_ENDPOINT;
  }
  return 0;
}

template <typename T>
bool EventQueue<T>::Push(uint32_t code, EndpointId id) {
  int32_t kind = EndpointKindOfCode(code);
  // Codes that no queue carries are dropped but still reported as success.
  if (kind == 0) return true;
  uint32_t bit = 1u << code;
  std::lock_guard<std::mutex> guard(lock_);
  // try_emplace leaves an existing mask in place, so a second push ORs its bit in without adding a
  // pending entry; for example, codes 2 and then 5 give mask 0x24.
  auto [entry, inserted] = Masks(kind).try_emplace(id, bit);
  if (inserted) {
    pending_.emplace_back(id, kind);
  } else {
    entry->second |= bit;
  }
  return true;
}

template <typename T>
bool EventQueue<T>::PushAndWake(uint32_t code, EndpointId id) {
  Push(code, id);
  WakeUnlessPaused();
  return true;
}

template <typename T>
ThreadJob* EventQueue<T>::NextJob() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    auto [id, kind] = *entry;
    // A busy id is skipped but keeps its place, so it is served ahead of later entries once
    // JobDone clears it.
    if (Busy(kind).count(id) != 0) {
      ++entry;
      continue;
    }
    entry = pending_.erase(entry);
    auto mask = Masks(kind).find(id);
    if (mask == Masks(kind).end()) continue;
    void* memory = Pool().Allocate(sizeof(T));
    if (memory == nullptr) {
      // Keep the events for a later attempt rather than lose them.
      pending_.emplace_front(id, kind);
      return nullptr;
    }
    T* job = new (memory) T(kind, id, mask->second);
    Masks(kind).erase(mask);
    // The mask was erased above, so a push while the job runs creates a new mask and a new pending
    // entry, and both wait until JobDone.
    Busy(kind).insert(id);
    return job;
  }
  return nullptr;
}

template <typename T>
void EventQueue<T>::JobDone(ThreadJob* job) {
  T* done = static_cast<T*>(job);
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Busy(done->kind).erase(done->id);
    Pool().Release(done);
    jobDone_ = true;
    // The wake decision is made under the lock but acted on after it, so the pool is never woken
    // with lock_ held.
    wake = !paused_ && !pending_.empty();
  }
  jobDoneChanged_.notify_all();
  if (wake) pool_.Wake();
}

template <typename T>
void EventQueue<T>::ThreadStarted() {
  if (const EventHandlerTable* handlers = InstalledHandlers()) handlers->OnWorkerStart();
}

template <typename T>
void EventQueue<T>::ThreadStopped() {
  if (const EventHandlerTable* handlers = InstalledHandlers()) handlers->OnWorkerStop();
}

template <typename T>
unsigned EventQueue<T>::Start(int workers) {
  SetPaused(false);
  return pool_.Start(workers, this);
}

template <typename T>
void EventQueue<T>::Stop() {
  pool_.Stop();
}

template <typename T>
void EventQueue<T>::SetPaused(bool paused) {
  std::lock_guard<std::mutex> guard(lock_);
  paused_ = paused;
}

template <typename T>
void EventQueue<T>::WakeUnlessPaused() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (paused_) return;
  }
  pool_.Wake();
}

template <typename T>
size_t EventQueue<T>::Load() {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size() + tcpBusy_.size() + udpBusy_.size();
}

template <typename T>
bool EventQueue<T>::WaitJobDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  bool done = jobDoneChanged_.wait_for(guard, limit, [this] { return jobDone_; });
  // jobDone_ is reset after a success or a time-out alike, so the next wait counts only jobs that
  // finish later.
  jobDone_ = false;
  return done;
}

template <typename T>
void EventQueue<T>::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.clear();
  tcpMasks_.clear();
  udpMasks_.clear();
}

template class EventQueue<PFEvent>;
template class EventQueue<PFEventOut>;

}  // namespace pfapi
