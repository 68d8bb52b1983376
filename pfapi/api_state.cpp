/*
 * Keeps the API's process-wide singletons and the small helpers built on them: the recursive API
 * lock, the installed handler table, optional overrides for driver I/O and the tick source, the
 * started flag, the block pool, the endpoint tables and the two event queues. Outgoing driver
 * records are carved from the pool by NewRecord, written through the current driver I/O and
 * released at once. Suspension requests take that same path, and an endpoint's recorded state
 * changes only when the write succeeds.
 */
#include "pfapi/api_state.h"

#include <atomic>
#include <cstring>

#include "pfapi/auto_lock.h"
#include "pfapi/block_pool.h"
#include "pfapi/event_queue.h"
#include "pfapi/pf_event.h"
#include "pfapi/record_io.h"
#include "platform/tick_count.h"

namespace pfapi {
namespace {

// Defined in one place so that construction follows this order and the
// queues, whose destruction joins their workers, go first.
std::recursive_mutex apiLock;
// Atomic, so InstalledHandlers can read it without the API lock; null means no handler table is
// installed.
std::atomic<const EventHandlerTable*> installedHandlers{nullptr};
// Null selects the device driver I/O, and another DriverIo can be put in its place.
std::atomic<DriverIo*> driverIoOverride{nullptr};
// SetTickSource turns null into platform::TickCount, so TickCount always has a function to call.
std::atomic<uint32_t (*)()> tickSource{&platform::TickCount};
bool started = false;
BlockPool blockPool;
EndpointTable<TcpEndpoint> tcpEndpoints;
EndpointTable<UdpEndpoint> udpEndpoints;

}  // namespace

// Declared after the pool and tables, so they are destroyed before them; unlike the state above,
// they have external linkage.
EventQueue<PFEvent> handlerQueue;
EventQueue<PFEventOut> flushQueue;

std::recursive_mutex& ApiLock() { return apiLock; }
BlockPool& Pool() { return blockPool; }
EndpointTable<TcpEndpoint>& TcpEndpoints() { return tcpEndpoints; }
EndpointTable<UdpEndpoint>& UdpEndpoints() { return udpEndpoints; }

const EventHandlerTable* InstalledHandlers() { return installedHandlers.load(); }
void InstallHandlers(const EventHandlerTable* handlers) { installedHandlers.store(handlers); }

void SetDriverIo(DriverIo* io) { driverIoOverride.store(io); }
DriverIo& CurrentDriverIo() {
  DriverIo* io = driverIoOverride.load();
  // The choice is made on every call, so clearing the override with null returns to the device I/O
  // at once.
  return io != nullptr ? *io : DeviceDriverIo();
}

uint32_t TickCount() { return tickSource.load()(); }
void SetTickSource(uint32_t (*source)()) {
  tickSource.store(source != nullptr ? source : &platform::TickCount);
}

bool ApiStarted() { return started; }
void SetApiStarted(bool value) { started = value; }

DriverRecord* NewRecord(uint32_t code, EndpointId id, uint32_t length) {
  // The payload sits directly after the header, where record + 1 points, and NewRecord leaves it
  // unset.
  void* memory = Pool().Allocate(sizeof(DriverRecord) + length);
  if (memory == nullptr) return nullptr;
  DriverRecord* record = static_cast<DriverRecord*>(memory);
  *record = DriverRecord{code, id, length};
  return record;
}

Status WriteAndRelease(DriverRecord* record) {
  Status status = CurrentDriverIo().WriteRecord(record);
  // The record goes back to the pool whatever the write returns, so the caller must not touch it
  // afterwards.
  Pool().Release(record);
  return status;
}

Status WriteRecordCopy(uint32_t code, EndpointId id, const void* payload, uint32_t length) {
  DriverRecord* record = NewRecord(code, id, length);
  if (record == nullptr) return FAIL;
  // Length 0 skips the copy, so header-only records such as suspend and resume may pass a null
  // payload.
  if (length > 0) std::memcpy(record + 1, payload, length);
  return WriteAndRelease(record);
}

Status RequestSuspendState(Endpoint* endpoint, int32_t kind, uint32_t state) {
  AutoLock lock(ApiLock());
  // A request for the current state writes nothing.
  if (endpoint->suspendState == state) return SUCCESS;
  uint32_t code;
  if (kind == TCP_ENDPOINT) {
    code = state == SUSPENDED ? TCP_SUSPEND : TCP_RESUME;
  } else {
    code = state == SUSPENDED ? UDP_SUSPEND : UDP_RESUME;
  }
  Status status = WriteRecordCopy(code, endpoint->id, nullptr, 0);
  // After a failed write suspendState stays as it was, so a later request sends the record again.
  if (status == SUCCESS) endpoint->suspendState = state;
  return status;
}

void ResumeIfDrained(Endpoint* endpoint, int32_t kind, uint32_t outboundIndicatedLimit) {
  // Only the outbound indicated count uses the caller's limit; the other three compare against
  // SUSPEND_LIMIT_BYTES (0x800000).
  bool drained = endpoint->inboundIndicated.bytes <= SUSPEND_LIMIT_BYTES &&
                 endpoint->outboundIndicated.bytes <= outboundIndicatedLimit &&
                 endpoint->inboundInjection.bytes <= SUSPEND_LIMIT_BYTES &&
                 endpoint->outboundInjection.bytes <= SUSPEND_LIMIT_BYTES;
  // The request uses requestedSuspendState, so an endpoint whose requested state is SUSPENDED
  // stays suspended even when drained.
  if (drained) RequestSuspendState(endpoint, kind, endpoint->requestedSuspendState);
}

}  // namespace pfapi
