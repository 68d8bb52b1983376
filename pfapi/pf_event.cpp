/*
 * Runs the two kinds of job that the event queues produce. PFEvent::Execute finds the endpoint,
 * pins it with a hold and calls the callbacks for the codes in its mask in a fixed order per kind,
 * then passes a close on to the flush queue. PFEventOut::Execute writes the endpoint's injection
 * queues to the driver and posts readiness back to the handler queue when a queue drains. After
 * each lock release the code checks `discarded` and stops if it is set.
 */
#include "pfapi/pf_event.h"

#include <algorithm>
#include <cstring>

#include "pfapi/api_state.h"
#include "pfapi/auto_lock.h"
#include "pfapi/endpoint.h"
#include "pfapi/event_queue.h"
#include "pfapi/pfapi.h"
#include "pfapi/record_io.h"

// Each job runs on a worker with the API lock taken once, and releases it
// around every callback and driver write. Callbacks get copies of the
// endpoint's records, because the reader may update the endpoint meanwhile;
// what a connect-request callback wrote is stored back under the lock.
namespace pfapi {
namespace {

// Pins an endpoint for the job's duration (see endpoint.h).
template <typename T>
class EndpointHold {
 public:
  // Hold in the constructor and Drop in the destructor pair up on every return path, including the
  // early returns taken after `discarded` is seen.
  EndpointHold(EndpointTable<T>& table, T* endpoint) : table_(table), endpoint_(endpoint) {
    table_.Hold(endpoint_);
  }
  ~EndpointHold() { table_.Drop(endpoint_); }
  EndpointHold(const EndpointHold&) = delete;
  EndpointHold& operator=(const EndpointHold&) = delete;

 private:
  EndpointTable<T>& table_;
  T* endpoint_;
};

Status WriteUnlocked(const DriverRecord* record) {
  // The driver write can wait for the driver to take the record, so the API lock is released for
  // it and other jobs and API calls can run meanwhile.
  AutoUnlock unlock(ApiLock());
  return CurrentDriverIo().WriteRecord(record);
}

// Delivers at most the bytes queued when the loop starts, so a busy endpoint
// cannot keep the worker; empty end-of-stream chunks always pass.
template <typename Deliver>
void DeliverTcpChunks(Endpoint* endpoint, ChunkQueue& queue, Deliver deliver) {
  // Example: 300 bytes are queued as chunks of 100 and 200, and a 50-byte chunk arrives during a
  // callback; after the first two chunks the budget is 0, so the 50 bytes wait for the next job.
  uint32_t budget = queue.bytes;
  while (!queue.Empty() && !endpoint->discarded) {
    if (budget == 0 && queue.head->Length() > 0) break;
    DataChunk* chunk = queue.PopFront();
    {
      AutoUnlock unlock(ApiLock());
      deliver(reinterpret_cast<const char*>(chunk->Payload()), static_cast<int>(chunk->Length()));
    }
    // std::min stops the unsigned budget from wrapping when a chunk is longer than the budget that
    // remains.
    budget -= std::min(budget, chunk->Length());
    ReleaseChunk(chunk);
  }
}

// A datagram chunk's payload: remote address, options header, option bytes,
// datagram. Lengths were checked when the chunk was queued.
template <typename Deliver>
void DeliverDatagrams(Endpoint* endpoint, ChunkQueue& queue, Deliver deliver) {
  uint32_t budget = queue.bytes;
  // The budget is checked only after the first datagram, so a non-empty queue always delivers at
  // least one.
  do {
    if (queue.Empty() || endpoint->discarded) return;
    DataChunk* chunk = queue.PopFront();
    unsigned char* payload = chunk->Payload();
    // The options header sits at a fixed offset, the option bytes follow it and the datagram
    // follows them; with 8 option bytes the datagram starts at UDP_PAYLOAD_HEADER_SIZE + 8.
    auto* options = reinterpret_cast<UdpOptions*>(payload + UDP_OPTIONS_OFFSET);
    uint32_t optionLength = options->length;
    {
      AutoUnlock unlock(ApiLock());
      deliver(payload, reinterpret_cast<const char*>(payload + UDP_PAYLOAD_HEADER_SIZE + optionLength),
              static_cast<int>(chunk->Length() - UDP_PAYLOAD_HEADER_SIZE - optionLength), options);
    }
    budget -= std::min(budget, chunk->Length());
    ReleaseChunk(chunk);
  } while (budget > 0);
}

// Writes the queue's chunks, at most the bytes queued at the start; a chunk
// the driver did not take goes back to the head for the next flush.
void FlushTcpChunks(Endpoint* endpoint, ChunkQueue& queue) {
  uint32_t budget = queue.bytes;
  while (!queue.Empty() && !endpoint->discarded) {
    if (budget == 0 && queue.head->Length() > 0) break;
    DataChunk* chunk = queue.PopFront();
    Status status = WriteUnlocked(&chunk->record);
    // This check comes before the status: the queue of a discarded endpoint is no longer flushed,
    // so the chunk is freed whatever the write returned.
    if (endpoint->discarded) {
      ReleaseChunk(chunk);
      return;
    }
    if (status != SUCCESS) {
      // Returning the chunk to the front keeps the stream order for the retry on the next flush.
      queue.PushFront(chunk);
      return;
    }
    budget -= std::min(budget, chunk->Length());
    ReleaseChunk(chunk);
  }
}

// Writes the head datagram; false if the driver did not take it (it stays queued).
bool FlushDatagram(Endpoint* endpoint, ChunkQueue& queue) {
  DataChunk* chunk = queue.PopFront();
  Status status = WriteUnlocked(&chunk->record);
  // A refused datagram goes back to the head, unless the endpoint was discarded, in which case it
  // is freed like one that was written.
  if (status != SUCCESS && !endpoint->discarded) {
    queue.PushFront(chunk);
    return false;
  }
  ReleaseChunk(chunk);
  return status == SUCCESS;
}

// Sends a connect request back as the callback left it; false when memory
// runs out. The write's own result is the driver's business.
template <typename Record>
bool SendConnectReply(uint32_t code, EndpointId id, const Record& reply) {
  DriverRecord* record = NewRecord(code, id, sizeof(reply));
  if (record == nullptr) return false;
  // The payload is the callback's edited copy of the request, placed directly after the record
  // header.
  std::memcpy(record + 1, &reply, sizeof(reply));
  AutoUnlock unlock(ApiLock());
  WriteAndRelease(record);
  return true;
}

void HandleTcpEvents(const EndpointJob& job, const EventHandlerTable& handlers, TcpEndpoint* endpoint) {
  EndpointId id = job.id;
  auto& table = TcpEndpoints();
  if (job.Has(TCP_ESTABLISHED)) {
    TcpConnectionInfo info = endpoint->info;
    AutoUnlock unlock(ApiLock());
    handlers.OnTcpEstablished(id, &info);
  }
  if (endpoint->discarded) return;
  if (job.Has(TCP_CONNECT_REQUEST)) {
    TcpConnectionInfo info = endpoint->info;
    {
      AutoUnlock unlock(ApiLock());
      handlers.OnTcpConnectRequest(id, &info);
    }
    if (endpoint->discarded) return;
    // The callback's copy is stored back under the lock, so later jobs and the idle sweep see the
    // flags it chose.
    endpoint->info = info;
    // With FILTER_FLAG_NO_REPLY nothing is sent and this job delivers no chunks.
    if (info.flags & FILTER_FLAG_NO_REPLY) return;
    if (!SendConnectReply(TCP_CONNECT_REQUEST, id, info) || endpoint->discarded) return;
    if (info.flags & FILTER_FLAG_CLOSE) {
      {
        AutoUnlock unlock(ApiLock());
        // CloseTcpConnection takes the API lock itself, so it is called with the lock released.
        CloseTcpConnection(id);
      }
      // The endpoint is discarded here, and this job's hold keeps its memory until Execute
      // returns.
      table.Discard(endpoint);
      return;
    }
    // Without FILTER_FLAG_TRACK the connection is not followed any further, so its endpoint is
    // discarded now.
    if (!(info.flags & FILTER_FLAG_TRACK)) {
      table.Discard(endpoint);
      return;
    }
  }
  DeliverTcpChunks(endpoint, endpoint->inboundIndicated,
                   [&](const char* data, int length) { handlers.OnTcpInbound(id, data, length); });
  DeliverTcpChunks(endpoint, endpoint->outboundIndicated,
                   [&](const char* data, int length) { handlers.OnTcpOutbound(id, data, length); });
  if (endpoint->discarded) return;
  // This callback fires only while fewer than INBOUND_READY_LIMIT_BYTES of injected data wait and
  // only once until InjectTcp or the sweep clears inboundReady, which is set before the unlock.
  if (job.Has(TCP_INBOUND_READY) && endpoint->inboundInjection.bytes < INBOUND_READY_LIMIT_BYTES &&
      !endpoint->inboundReady) {
    endpoint->inboundReady = 1;
    AutoUnlock unlock(ApiLock());
    handlers.OnTcpInboundReady(id);
  }
  if (endpoint->discarded) return;
  // The outbound-ready callback needs a fully empty outbound injection queue and, like the inbound
  // one, fires once until outboundReady is cleared.
  if (job.Has(TCP_OUTBOUND_READY) && endpoint->outboundInjection.Empty() &&
      !endpoint->outboundReady) {
    endpoint->outboundReady = 1;
    AutoUnlock unlock(ApiLock());
    handlers.OnTcpOutboundReady(id);
  }
  if (endpoint->discarded) return;
  ResumeIfDrained(endpoint, TCP_ENDPOINT, SUSPEND_LIMIT_BYTES);
  if (job.Has(TCP_CLOSED)) {
    // The flag is set before the callback so that any later PFEvent for this id returns at once;
    // the flush job this posts then discards the endpoint.
    endpoint->flags |= TCP_FLAG_CLOSED_DELIVERED;
    TcpConnectionInfo info = endpoint->info;
    {
      AutoUnlock unlock(ApiLock());
      handlers.OnTcpClosed(id, &info);
    }
    flushQueue.PushAndWake(TCP_CLOSED, id);
  }
}

void HandleUdpEvents(const EndpointJob& job, const EventHandlerTable& handlers, UdpEndpoint* endpoint) {
  EndpointId id = job.id;
  if (job.Has(UDP_OPENED)) {
    UdpSocketInfo info = endpoint->socketInfo;
    AutoUnlock unlock(ApiLock());
    handlers.OnUdpOpened(id, &info);
  }
  if (endpoint->discarded) return;
  if (job.Has(UDP_CONNECT_REQUEST)) {
    UdpConnectRequest request = endpoint->connectRequest;
    {
      AutoUnlock unlock(ApiLock());
      handlers.OnUdpConnectRequest(id, &request);
    }
    if (endpoint->discarded) return;
    endpoint->connectRequest = request;
    if (request.flags & FILTER_FLAG_NO_REPLY) return;
    // Unlike TCP, the UDP endpoint is kept whatever flags the reply carries.
    if (!SendConnectReply(UDP_CONNECT_REQUEST, id, request)) return;
  }
  DeliverDatagrams(endpoint, endpoint->inboundIndicated,
                   [&](const unsigned char* remote, const char* data, int length, UdpOptions* options) {
                     handlers.OnUdpInbound(id, remote, data, length, options);
                   });
  DeliverDatagrams(endpoint, endpoint->outboundIndicated,
                   [&](const unsigned char* remote, const char* data, int length, UdpOptions* options) {
                     handlers.OnUdpOutbound(id, remote, data, length, options);
                   });
  if (endpoint->discarded) return;
  // No flag limits this callback, so it fires on every job that carries the code while the queue
  // is empty.
  if (job.Has(UDP_INBOUND_READY) && endpoint->inboundInjection.Empty()) {
    AutoUnlock unlock(ApiLock());
    handlers.OnUdpInboundReady(id);
  }
  if (endpoint->discarded) return;
  if (job.Has(UDP_OUTBOUND_READY) && endpoint->outboundInjection.Empty()) {
    AutoUnlock unlock(ApiLock());
    handlers.OnUdpOutboundReady(id);
  }
  if (endpoint->discarded) return;
  ResumeIfDrained(endpoint, UDP_ENDPOINT, SUSPEND_LIMIT_BYTES);
  if (job.Has(UDP_CLOSED)) {
    UdpSocketInfo info = endpoint->socketInfo;
    {
      AutoUnlock unlock(ApiLock());
      handlers.OnUdpClosed(id, &info);
    }
    flushQueue.PushAndWake(UDP_CLOSED, id);
  }
}

void FlushTcp(const EndpointJob& job, TcpEndpoint* endpoint) {
  if (job.Has(TCP_INBOUND_READY)) {
    // An inbound flush counts as activity, which resets the idle sweep's timer for this endpoint.
    endpoint->lastActivity = TickCount();
    FlushTcpChunks(endpoint, endpoint->inboundInjection);
    if (endpoint->discarded) return;
    // A drained queue sends readiness back to the handler queue, where the callback may inject
    // more.
    if (endpoint->inboundInjection.Empty()) handlerQueue.PushAndWake(TCP_INBOUND_READY, job.id);
  }
  if (job.Has(TCP_OUTBOUND_READY)) {
    FlushTcpChunks(endpoint, endpoint->outboundInjection);
    if (endpoint->discarded) return;
    if (endpoint->outboundInjection.Empty()) handlerQueue.PushAndWake(TCP_OUTBOUND_READY, job.id);
  }
  // The flush path resumes with OUTBOUND_INDICATED_LIMIT_BYTES as its threshold, not
  // SUSPEND_LIMIT_BYTES.
  ResumeIfDrained(endpoint, TCP_ENDPOINT, OUTBOUND_INDICATED_LIMIT_BYTES);
  // TCP_CLOSED reaches the flush queue after OnTcpClosed, so the endpoint is discarded only after
  // the callback saw the close.
  if (job.Has(TCP_CLOSED)) TcpEndpoints().Discard(endpoint);
}

void FlushUdp(const EndpointJob& job, UdpEndpoint* endpoint) {
  if (job.Has(UDP_INBOUND_READY)) {
    // One inbound datagram per readiness record from the driver.
    ChunkQueue& queue = endpoint->inboundInjection;
    if (queue.Empty()) {
      // An empty queue means no datagram is outstanding, so the next InjectUdp posts a flush
      // itself.
      endpoint->flags &= ~UDP_FLAG_AWAITING_INBOUND_READY;
    } else if (FlushDatagram(endpoint, queue)) {
      // Once a datagram is taken, the next one waits for the driver's next readiness record.
      endpoint->flags |= UDP_FLAG_AWAITING_INBOUND_READY;
    }
    if (endpoint->discarded) return;
    if (queue.Empty()) handlerQueue.PushAndWake(UDP_INBOUND_READY, job.id);
  }
  if (job.Has(UDP_OUTBOUND_READY)) {
    ChunkQueue& queue = endpoint->outboundInjection;
    // The loop writes at most the bytes queued at the start, and a refused datagram ends it and
    // stays at the head.
    uint32_t budget = queue.bytes;
    while (!queue.Empty() && !endpoint->discarded) {
      uint32_t length = queue.head->Length();
      if (!FlushDatagram(endpoint, queue)) break;
      budget -= std::min(budget, length);
      if (budget == 0) break;
    }
    if (endpoint->discarded) return;
    if (queue.Empty()) handlerQueue.PushAndWake(UDP_OUTBOUND_READY, job.id);
  }
  ResumeIfDrained(endpoint, UDP_ENDPOINT, SUSPEND_LIMIT_BYTES);
  if (job.Has(UDP_CLOSED)) UdpEndpoints().Discard(endpoint);
}

}  // namespace

void PFEvent::Execute() {
  AutoLock lock(ApiLock());
  const EventHandlerTable* handlers = InstalledHandlers();
  // StopDriver installs null handlers, and after that the job does nothing.
  if (handlers == nullptr) return;
  if (kind == TCP_ENDPOINT) {
    TcpEndpoint* endpoint = TcpEndpoints().Find(id);
    // Once OnTcpClosed has been delivered, later events for the id are ignored.
    if (endpoint == nullptr || (endpoint->flags & TCP_FLAG_CLOSED_DELIVERED)) return;
    EndpointHold<TcpEndpoint> hold(TcpEndpoints(), endpoint);
    HandleTcpEvents(*this, *handlers, endpoint);
  } else {
    UdpEndpoint* endpoint = UdpEndpoints().Find(id);
    if (endpoint == nullptr) return;
    EndpointHold<UdpEndpoint> hold(UdpEndpoints(), endpoint);
    HandleUdpEvents(*this, *handlers, endpoint);
  }
}

void PFEventOut::Execute() {
  if (kind == TCP_ENDPOINT && Has(TCP_FLUSH_REQUEST)) {
    // The flush request record is written before the API lock is taken, and its result is not
    // checked.
    WriteRecordCopy(TCP_FLUSH_REQUEST, id, nullptr, 0);
  }
  AutoLock lock(ApiLock());
  if (kind == TCP_ENDPOINT) {
    TcpEndpoint* endpoint = TcpEndpoints().Find(id);
    if (endpoint == nullptr) return;
    EndpointHold<TcpEndpoint> hold(TcpEndpoints(), endpoint);
    FlushTcp(*this, endpoint);
  } else {
    UdpEndpoint* endpoint = UdpEndpoints().Find(id);
    if (endpoint == nullptr) return;
    EndpointHold<UdpEndpoint> hold(UdpEndpoints(), endpoint);
    FlushUdp(*this, endpoint);
  }
}

}  // namespace pfapi
