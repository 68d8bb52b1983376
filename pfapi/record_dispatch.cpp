#include <cstring>

#include "pfapi/api_state.h"
#include "pfapi/auto_lock.h"
#include "pfapi/block_pool.h"
#include "pfapi/event_queue.h"
#include "pfapi/record_io.h"

// Records from the driver become endpoint state and queue entries. The lengths
// in a record are the driver's word; every payload is checked against the
// size its code needs before it is read, and a record that fails is dropped.
namespace pfapi {
namespace {

const unsigned char* PayloadOf(const DriverRecord* record) {
  return reinterpret_cast<const unsigned char*>(record + 1);
}

template <typename Record>
bool ReadPayload(const DriverRecord* record, Record* out) {
  if (record->length < sizeof(Record)) return false;
  std::memcpy(out, PayloadOf(record), sizeof(Record));
  return true;
}

void KeepClosedBlock(Endpoint* endpoint, const DriverRecord* record) {
  if (endpoint != nullptr && record->length >= CLOSED_BLOCK_SIZE) {
    std::memcpy(endpoint->closedBlock, PayloadOf(record), CLOSED_BLOCK_SIZE);
  }
}

// The queue entry a record produces, made once the API lock is released.
struct Push {
  enum Target { NONE, HANDLER, FLUSH };
  Target target = NONE;
  uint32_t code = 0;

  void ToHandler(uint32_t pushed) {
    target = HANDLER;
    code = pushed;
  }
  void ToFlush(uint32_t pushed) {
    target = FLUSH;
    code = pushed;
  }
};

void HandleEstablished(EndpointId id, const TcpConnectionInfo& info, Push& push) {
  TcpEndpoint* endpoint = TcpEndpoints().Find(id);
  if (endpoint == nullptr) {
    endpoint = TcpEndpoints().Create(id);
    if (endpoint == nullptr) return;
    endpoint->lastActivity = TickCount();
  }
  endpoint->info = info;
  endpoint->flags |= TCP_FLAG_ESTABLISHED;
  push.ToHandler(TCP_ESTABLISHED);
}

void HandleTcpData(const DriverRecord* record, Push& push) {
  TcpEndpoint* endpoint = TcpEndpoints().Find(record->endpointId);
  if (endpoint == nullptr) return;
  endpoint->lastActivity = TickCount();
  bool inbound = record->code == TCP_INBOUND_DATA;
  ChunkQueue& queue = inbound ? endpoint->inboundIndicated : endpoint->outboundIndicated;
  // Data longer than a chunk's room is split over several chunks, never
  // written past one.
  AppendTcpData(queue, record->code, record->endpointId, PayloadOf(record), record->length);
  bool full = endpoint->AnyCountAtLeast(SUSPEND_LIMIT_BYTES) ||
              (!inbound && endpoint->outboundIndicated.bytes >= OUTBOUND_INDICATED_LIMIT_BYTES);
  if (full) RequestSuspendState(endpoint, TCP_ENDPOINT, SUSPENDED);
  push.ToHandler(record->code);
}

void HandleTcpConnectRequest(EndpointId id, const TcpConnectionInfo& info, Push& push) {
  // An id still held keeps its older endpoint; the request is its event.
  if (TcpEndpoints().Find(id) == nullptr) {
    TcpEndpoint* endpoint = TcpEndpoints().Create(id);
    if (endpoint == nullptr) return;
    endpoint->info = info;
    endpoint->lastActivity = TickCount();
  }
  push.ToHandler(TCP_CONNECT_REQUEST);
}

void HandleUdpOpened(EndpointId id, const UdpSocketInfo& info, Push& push) {
  if (UdpEndpoints().Find(id) == nullptr) {
    UdpEndpoint* endpoint = UdpEndpoints().Create(id);
    if (endpoint == nullptr) return;
    endpoint->socketInfo = info;
  }
  push.ToHandler(UDP_OPENED);
}

// A socket the API has not seen yet (opened before the API started, or its
// open record was lost) is created from what the record tells.
UdpEndpoint* FindOrCreateUdp(EndpointId id, uint16_t family) {
  UdpEndpoint* endpoint = UdpEndpoints().Find(id);
  if (endpoint != nullptr) return endpoint;
  endpoint = UdpEndpoints().Create(id);
  if (endpoint != nullptr) endpoint->socketInfo.family = family;
  return endpoint;
}

void HandleUdpData(const DriverRecord* record, Push& push) {
  uint32_t length = record->length;
  if (length < UDP_PAYLOAD_HEADER_SIZE || length > UDP_CHUNK_ROOM) return;
  UdpOptions options;
  std::memcpy(&options, PayloadOf(record) + UDP_OPTIONS_OFFSET, sizeof(options));
  if (options.length > length - UDP_PAYLOAD_HEADER_SIZE) return;
  uint16_t family;
  std::memcpy(&family, PayloadOf(record), sizeof(family));
  UdpEndpoint* endpoint = FindOrCreateUdp(record->endpointId, family);
  if (endpoint == nullptr) return;
  DataChunk* chunk = NewChunk(record->code, record->endpointId, length, 4096);
  if (chunk == nullptr) return;
  std::memcpy(chunk->Payload(), PayloadOf(record), length);
  chunk->record.length = length;
  bool inbound = record->code == UDP_INBOUND_DATA;
  (inbound ? endpoint->inboundIndicated : endpoint->outboundIndicated).PushBack(chunk);
  if (endpoint->AnyCountAtLeast(SUSPEND_LIMIT_BYTES)) {
    RequestSuspendState(endpoint, UDP_ENDPOINT, SUSPENDED);
  }
  push.ToHandler(record->code);
}

void HandleUdpConnectRequest(EndpointId id, const UdpConnectRequest& request, Push& push) {
  // The driver holds the connect until it gets a reply, so a request for an
  // unknown socket creates it rather than leave the connect hanging.
  UdpEndpoint* endpoint = FindOrCreateUdp(id, request.family);
  if (endpoint == nullptr) return;
  if (endpoint->socketInfo.processId == 0) {
    endpoint->socketInfo.processId = request.processId;
    endpoint->socketInfo.local = request.local;
  }
  endpoint->connectRequest = request;
  push.ToHandler(UDP_CONNECT_REQUEST);
}

void HandleLocked(const DriverRecord* record, const TcpConnectionInfo* refreshed, Push& push) {
  EndpointId id = record->endpointId;
  switch (record->code) {
    case TCP_ESTABLISHED:
      HandleEstablished(id, *refreshed, push);
      break;
    case TCP_CLOSED:
      KeepClosedBlock(TcpEndpoints().Find(id), record);
      push.ToHandler(TCP_CLOSED);
      break;
    case TCP_INBOUND_DATA:
    case TCP_OUTBOUND_DATA:
      HandleTcpData(record, push);
      break;
    case TCP_INBOUND_READY:
    case TCP_OUTBOUND_READY:
    case UDP_INBOUND_READY:
    case UDP_OUTBOUND_READY:
      push.ToFlush(record->code);
      break;
    case UDP_OPENED: {
      UdpSocketInfo info;
      if (ReadPayload(record, &info)) HandleUdpOpened(id, info, push);
      break;
    }
    case UDP_CLOSED:
      KeepClosedBlock(UdpEndpoints().Find(id), record);
      push.ToHandler(UDP_CLOSED);
      break;
    case UDP_INBOUND_DATA:
    case UDP_OUTBOUND_DATA:
      HandleUdpData(record, push);
      break;
    case TCP_CONNECT_REQUEST: {
      TcpConnectionInfo info;
      if (ReadPayload(record, &info)) HandleTcpConnectRequest(id, info, push);
      break;
    }
    case UDP_CONNECT_REQUEST: {
      UdpConnectRequest request;
      if (ReadPayload(record, &request)) HandleUdpConnectRequest(id, request, push);
      break;
    }
    case TCP_DEFERRED_CLOSE:
      if (TcpEndpoint* endpoint = TcpEndpoints().Find(id)) endpoint->flags |= TCP_FLAG_DEFERRED_CLOSE;
      break;
    default:
      break;
  }
}

}  // namespace

void DispatchRecord(const DriverRecord* record) {
  if (InstalledHandlers() == nullptr) return;
  uint32_t code = record->code;
  EndpointId id = record->endpointId;
  if (code == TCP_FLUSH_REQUEST) {
    flushQueue.PushAndWake(TCP_FLUSH_REQUEST, id);
    return;
  }
  // The local address is asked of the driver before the lock is taken, so the
  // device round trip holds up no other thread.
  TcpConnectionInfo refreshed{};
  if (code == TCP_ESTABLISHED) {
    if (!ReadPayload(record, &refreshed)) return;
    SocketAddress local{};
    if (CurrentDriverIo().RefreshLocalAddress(id, &local) == 0) refreshed.local = local;
  }
  Push push;
  {
    AutoLock lock(ApiLock());
    if (!ApiStarted() || InstalledHandlers() == nullptr) return;
    HandleLocked(record, &refreshed, push);
  }
  if (push.target == Push::HANDLER) handlerQueue.Push(push.code, id);
  if (push.target == Push::FLUSH) flushQueue.Push(push.code, id);
}

bool DispatchBatch(const unsigned char* buffer, size_t length, const IpPacketHook& ipPackets) {
  bool any = false;
  size_t offset = 0;
  while (length - offset >= sizeof(DriverRecord)) {
    const auto* record = reinterpret_cast<const DriverRecord*>(buffer + offset);
    // Reading a record that runs past `length` would read beyond what the
    // driver wrote, so the batch ends before it.
    size_t remaining = length - offset - sizeof(DriverRecord);
    if (record->length > remaining) break;
    if (record->code == IP_PACKET_INBOUND || record->code == IP_PACKET_OUTBOUND) {
      if (ipPackets) ipPackets(*record, reinterpret_cast<const unsigned char*>(record + 1));
    } else {
      DispatchRecord(record);
    }
    any = true;
    offset += sizeof(DriverRecord) + record->length;
  }
  return any;
}

}  // namespace pfapi
