/*
 * Implements the public API: starting and stopping the driver, rules, injection, TCP options,
 * connection close and process path lookup. Injection only queues data on the endpoint under the
 * API lock and posts a readiness code to the flush queue, whose worker does the writing. Rules,
 * options and queries go straight to the driver. Calls other than StartDriver return
 * NOT_INITIALIZED or FAIL until the device is open. StopDriver stops the reader before it closes
 * the device and frees the tables.
 */
#include "pfapi/pfapi.h"

#include <cstring>

#include "pfapi/api_state.h"
#include "pfapi/auto_lock.h"
#include "pfapi/block_pool.h"
#include "pfapi/event_queue.h"
#include "pfapi/idle_sweep.h"
#include "pfapi/pf_event.h"
#include "pfapi/record_io.h"
#include "platform/last_error.h"

namespace pfapi {
namespace {

constexpr size_t INJECTED_DATAGRAM_GRANULARITY = 4096;

// A null slot would crash a worker at its first event, so a table with one is
// refused at start instead.
bool TableComplete(const EventHandlerTable* handlers) {
  if (handlers == nullptr) return false;
  // The table is read as an array of pointers, so EventHandlerTable must hold only pointer-sized
  // slots.
  const auto* slots = reinterpret_cast<void* const*>(handlers);
  for (size_t i = 0; i < sizeof(EventHandlerTable) / sizeof(void*); ++i) {
    if (slots[i] == nullptr) return false;
  }
  return true;
}

// Opens the device and prepares the tables. Returns the status to report,
// or SUCCESS with `readerFailed` set when the reader could not start.
Status StartLocked(const char* driverName, const EventHandlerTable* handlers, bool* readerFailed) {
  // A second start while the API runs reports success and keeps the first device and handlers.
  if (ApiStarted()) return SUCCESS;
  DriverIo& io = CurrentDriverIo();
  Status status = io.Open(driverName);
  if (status != SUCCESS) return status;
  TcpEndpoints().Create();
  UdpEndpoints().Create();
  SetApiStarted(true);
  ResetIdleSweepClock();
  // Installed first: the workers the reader starts announce themselves through it.
  InstallHandlers(handlers);
  *readerFailed = io.StartReader(handlers) != SUCCESS;
  return SUCCESS;
}

Status InjectTcp(EndpointId id, const char* data, int length, bool inbound) {
  AutoLock lock(ApiLock());
  if (!CurrentDriverIo().IsOpen()) return NOT_INITIALIZED;
  // A null data pointer is accepted only with length 0, which queues an empty chunk, the same
  // end-of-stream marker that CloseTcpConnection appends.
  if (!TcpEndpoints().Exists() || length < 0 || (data == nullptr && length > 0)) return FAIL;
  TcpEndpoint* endpoint = TcpEndpoints().Find(id);
  if (endpoint == nullptr) return INVALID_ENDPOINT_ID;
  ChunkQueue& queue = inbound ? endpoint->inboundInjection : endpoint->outboundInjection;
  bool queued = AppendTcpData(queue, inbound ? TCP_INBOUND_DATA : TCP_OUTBOUND_DATA, id,
                              reinterpret_cast<const unsigned char*>(data),
                              static_cast<uint32_t>(length));
  (inbound ? endpoint->inboundReady : endpoint->outboundReady) = 0;
  // Readiness is posted even when the append failed, so data queued earlier still gets flushed.
  flushQueue.PushAndWake(inbound ? TCP_INBOUND_READY : TCP_OUTBOUND_READY, id);
  return queued ? SUCCESS : FAIL;
}

// Lays out a datagram chunk's payload: remote address, options header and
// bytes, datagram.
DataChunk* NewDatagramChunk(uint32_t code, EndpointId id, const unsigned char* remoteAddress,
                            const char* data, uint32_t length, const UdpOptions* options) {
  uint32_t optionLength = options == nullptr ? 0 : options->length;
  uint32_t payloadLength = static_cast<uint32_t>(UDP_PAYLOAD_HEADER_SIZE) + optionLength + length;
  DataChunk* chunk = NewChunk(code, id, payloadLength, INJECTED_DATAGRAM_GRANULARITY);
  if (chunk == nullptr) return nullptr;
  unsigned char* payload = chunk->Payload();
  uint16_t family;
  std::memcpy(&family, remoteAddress, sizeof(family));
  // An IPv4 address copies only IPV4_SOCKET_ADDRESS_SIZE bytes, and the memset before it leaves
  // the rest of the SocketAddress slot zeroed.
  size_t addressLength = family == AF_INET ? IPV4_SOCKET_ADDRESS_SIZE : sizeof(SocketAddress);
  std::memset(payload, 0, sizeof(SocketAddress));
  std::memcpy(payload, remoteAddress, addressLength);
  UdpOptions header{options == nullptr ? 0 : options->header, optionLength};
  std::memcpy(payload + UDP_OPTIONS_OFFSET, &header, sizeof(header));
  if (optionLength > 0) {
    std::memcpy(payload + UDP_PAYLOAD_HEADER_SIZE, UdpOptionsData(options), optionLength);
  }
  if (length > 0) std::memcpy(payload + UDP_PAYLOAD_HEADER_SIZE + optionLength, data, length);
  // The record length covers the header, the options and the datagram; for example, 4 option bytes
  // and a 100-byte datagram give UDP_PAYLOAD_HEADER_SIZE + 104.
  chunk->record.length = payloadLength;
  return chunk;
}

Status InjectUdp(EndpointId id, const unsigned char* remoteAddress, const char* data, int length,
                 const UdpOptions* options, bool inbound) {
  AutoLock lock(ApiLock());
  if (!CurrentDriverIo().IsOpen()) return NOT_INITIALIZED;
  // Unlike InjectTcp, data must be non-null even when length is 0.
  if (!UdpEndpoints().Exists() || remoteAddress == nullptr || data == nullptr || length < 0 ||
      static_cast<uint32_t>(length) > MAX_DATAGRAM_LENGTH ||
      (options != nullptr && options->length > MAX_DATAGRAM_LENGTH)) {
    return FAIL;
  }
  UdpEndpoint* endpoint = UdpEndpoints().Find(id);
  if (endpoint == nullptr) return INVALID_ENDPOINT_ID;
  uint32_t code = inbound ? UDP_INBOUND_DATA : UDP_OUTBOUND_DATA;
  DataChunk* chunk = NewDatagramChunk(code, id, remoteAddress, data,
                                      static_cast<uint32_t>(length), options);
  if (chunk == nullptr) return FAIL;
  if (inbound) {
    endpoint->inboundInjection.PushBack(chunk);
    // The driver takes one inbound datagram per readiness record; while one
    // is outstanding, the next waits for that record.
    if (!(endpoint->flags & UDP_FLAG_AWAITING_INBOUND_READY)) {
      flushQueue.PushAndWake(UDP_INBOUND_READY, id);
    }
  } else {
    endpoint->outboundInjection.PushBack(chunk);
    flushQueue.PushAndWake(UDP_OUTBOUND_READY, id);
  }
  return SUCCESS;
}

bool DriverOpen() {
  AutoLock lock(ApiLock());
  return CurrentDriverIo().IsOpen();
}

}  // namespace

Status StartDriver(const char* driverName, const EventHandlerTable* handlers) {
  if (driverName == nullptr || !TableComplete(handlers)) return FAIL;
  bool readerFailed = false;
  Status status;
  {
    AutoLock lock(ApiLock());
    status = StartLocked(driverName, handlers, &readerFailed);
  }
  // StopDriver takes the API lock itself and first stops the reader, so it runs only after the
  // lock above has been released.
  if (readerFailed) {
    StopDriver();
    return FAIL;
  }
  return status;
}

void StopDriver() {
  DriverIo& io = CurrentDriverIo();
  // The reader stops and the handlers are removed before the device closes and before the API lock
  // is taken for the tables.
  io.StopReader();
  InstallHandlers(nullptr);
  io.Close();
  AutoLock lock(ApiLock());
  // When the API was not started, only the device steps above run.
  if (!ApiStarted()) return;
  SetApiStarted(false);
  TcpEndpoints().Destroy();
  UdpEndpoints().Destroy();
  // Entries left behind name endpoints that are gone; a later start must not
  // run them against new endpoints that reuse the ids.
  handlerQueue.Clear();
  flushQueue.Clear();
  Pool().Clear();
}

Status InstallRule(const FilterRule* rule, bool atHead) {
  if (!DriverOpen()) return NOT_INITIALIZED;
  if (rule == nullptr) return FAIL;
  // Rules go straight to the driver as a copied record with endpoint 0.
  return WriteRecordCopy(atHead ? ADD_RULE_HEAD : ADD_RULE_TAIL, 0, rule, sizeof(FilterRule));
}

Status ClearRules() {
  if (!DriverOpen()) return NOT_INITIALIZED;
  return WriteRecordCopy(CLEAR_RULES, 0, nullptr, 0);
}

Status InjectTcpInbound(EndpointId id, const char* data, int length) {
  return InjectTcp(id, data, length, true);
}

Status InjectTcpOutbound(EndpointId id, const char* data, int length) {
  return InjectTcp(id, data, length, false);
}

Status InjectUdpInbound(EndpointId id, const unsigned char* remoteAddress, const char* data,
                        int length, const UdpOptions* options) {
  return InjectUdp(id, remoteAddress, data, length, options, true);
}

Status InjectUdpOutbound(EndpointId id, const unsigned char* remoteAddress, const char* data,
                         int length, const UdpOptions* options) {
  return InjectUdp(id, remoteAddress, data, length, options, false);
}

Status SetTcpOption(EndpointId id, uint32_t option, const void* value, uint32_t valueLength) {
  DriverRecord* record;
  {
    AutoLock lock(ApiLock());
    if (!CurrentDriverIo().IsOpen()) return NOT_INITIALIZED;
    if (value == nullptr || valueLength < TCP_OPTION_MIN_VALUE ||
        valueLength > MAX_DATAGRAM_LENGTH) {
      return FAIL;
    }
    if (TcpEndpoints().Find(id) == nullptr) return INVALID_ENDPOINT_ID;
    uint32_t length = static_cast<uint32_t>(sizeof(TcpOptionRequest)) + valueLength +
                      TCP_OPTION_PADDING;
    // The record is allocated under the lock and filled after it: the request header, then the
    // value, then TCP_OPTION_PADDING zero bytes.
    record = NewRecord(SET_TCP_OPTION, id, length);
    if (record == nullptr) return FAIL;
  }
  auto* payload = reinterpret_cast<unsigned char*>(record + 1);
  TcpOptionRequest request{TCP_OPTION_KIND, 0, TCP_OPTION_LEVEL, TCP_OPTION_COMMAND, option,
                           valueLength};
  std::memcpy(payload, &request, sizeof(request));
  std::memcpy(payload + sizeof(request), value, valueLength);
  std::memset(payload + sizeof(request) + valueLength, 0, TCP_OPTION_PADDING);
  return WriteAndRelease(record);
}

Status CloseTcpConnection(EndpointId id) {
  {
    AutoLock lock(ApiLock());
    if (!CurrentDriverIo().IsOpen()) return FAIL;
    if (TcpEndpoint* endpoint = TcpEndpoints().Find(id)) {
      // An empty outbound chunk is queued as end of stream and outboundReady is cleared, so the
      // flush queue sends it; an unknown id skips this but still reaches the driver's close and
      // reports success.
      endpoint->outboundReady = 0;
      AppendTcpData(endpoint->outboundInjection, TCP_OUTBOUND_DATA, id, nullptr, 0);
      flushQueue.PushAndWake(TCP_OUTBOUND_READY, id);
    }
  }
  CurrentDriverIo().CloseTcp(id);
  return SUCCESS;
}

bool GetProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity) {
  if (!DriverOpen()) return false;
  // A missing or small buffer is reported through the platform's last error rather than through a
  // status.
  if (buffer == nullptr || capacity < PROCESS_PATH_MIN_CAPACITY) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return CurrentDriverIo().QueryProcessPath(processId, buffer, capacity);
}

}  // namespace pfapi
