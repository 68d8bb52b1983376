#include "pfapi/idle_sweep.h"

#include "pfapi/api_state.h"
#include "pfapi/auto_lock.h"
#include "pfapi/event_queue.h"
#include "pfapi/record_io.h"

// Ticks are 32-bit milliseconds that wrap after 49.7 days, so every interval
// is an unsigned difference, never a comparison of two tick values.
namespace pfapi {
namespace {

constexpr uint32_t SWEEP_SPACING_MS = 5000;
constexpr uint32_t UNESTABLISHED_LIMIT_MS = 1800000;
constexpr uint32_t DEFERRED_CLOSE_DELAY_MS = 5000;
constexpr uint32_t IDLE_LIMIT_MS = 7200000;

uint32_t lastSweep = 0;  // guarded by the API lock

// The application sees the end of the peer's stream once a deferred close
// has nothing left to deliver.
void FinishDeferredClose(TcpEndpoint* endpoint) {
  endpoint->flags &= ~TCP_FLAG_DEFERRED_CLOSE;
  endpoint->inboundReady = 0;
  if (!AppendTcpData(endpoint->inboundInjection, TCP_INBOUND_DATA, endpoint->id, nullptr, 0)) return;
  flushQueue.PushAndWake(TCP_INBOUND_READY, endpoint->id);
}

void CloseIdle(TcpEndpoint* endpoint) {
  endpoint->outboundReady = 0;
  if (!AppendTcpData(endpoint->outboundInjection, TCP_OUTBOUND_DATA, endpoint->id, nullptr, 0)) {
    return;
  }
  flushQueue.PushAndWake(TCP_OUTBOUND_READY, endpoint->id);
  endpoint->flags |= TCP_FLAG_CLOSED_BY_SWEEP;
  handlerQueue.PushAndWake(TCP_CLOSED, endpoint->id);
}

void SweepEndpoint(TcpEndpoint* endpoint, uint32_t now) {
  uint32_t idle = now - endpoint->lastActivity;
  if (!(endpoint->flags & TCP_FLAG_ESTABLISHED) && idle > UNESTABLISHED_LIMIT_MS) {
    // The driver decides; only if it refuses is the connection closed here.
    if (WriteRecordCopy(TCP_ABORT_UNESTABLISHED, endpoint->id, nullptr, 0) != SUCCESS) {
      handlerQueue.PushAndWake(TCP_CLOSED, endpoint->id);
    }
    return;
  }
  if (!(endpoint->info.flags & FILTER_FLAG_TRACK) || (endpoint->flags & TCP_FLAG_CLOSED_BY_SWEEP)) return;
  bool inboundDrained =
      endpoint->inboundIndicated.bytes == 0 && endpoint->inboundInjection.bytes == 0;
  if ((endpoint->flags & TCP_FLAG_DEFERRED_CLOSE) && inboundDrained && idle > DEFERRED_CLOSE_DELAY_MS) {
    FinishDeferredClose(endpoint);
  } else if (idle > IDLE_LIMIT_MS) {
    CloseIdle(endpoint);
  }
}

}  // namespace

void ResetIdleSweepClock() {
  AutoLock lock(ApiLock());
  lastSweep = TickCount();
}

void RunIdleSweep() {
  AutoLock lock(ApiLock());
  if (!ApiStarted()) return;
  uint32_t now = TickCount();
  if (now - lastSweep < SWEEP_SPACING_MS) return;
  lastSweep = now;
  for (TcpEndpoint* endpoint = TcpEndpoints().First(); endpoint != nullptr;
       endpoint = EndpointTable<TcpEndpoint>::Next(endpoint)) {
    SweepEndpoint(endpoint, now);
  }
}

}  // namespace pfapi
