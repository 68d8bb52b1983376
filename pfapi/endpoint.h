// Endpoint contexts and the two endpoint tables. All of it is guarded by the
// API lock.
//
// A job keeps using its endpoint while the API lock is released around a
// callback or a driver write, and another queue's job may discard that
// endpoint meanwhile (a connect reply while a flush job writes). So a job
// holds the endpoint: a discard unlinks it at once, but the memory stays
// until the last hold is dropped, and the job sees `discarded` when it
// takes the lock again.
#pragma once

#include <cstdint>
#include <vector>

#include "pfapi/data_chunk.h"
#include "pfapi/records.h"

namespace pfapi {

// TcpEndpoint::flags
constexpr uint32_t TCP_FLAG_CLOSED_BY_SWEEP = 0x01;
constexpr uint32_t TCP_FLAG_ESTABLISHED = 0x10;
constexpr uint32_t TCP_FLAG_CLOSED_DELIVERED = 0x20;
constexpr uint32_t TCP_FLAG_DEFERRED_CLOSE = 0x40;
// UdpEndpoint::flags
constexpr uint32_t UDP_FLAG_AWAITING_INBOUND_READY = 0x02;

// Suspend states.
constexpr uint32_t RUNNING = 0;
constexpr uint32_t SUSPENDED = 1;

struct Endpoint {
  Endpoint* listPrev;
  Endpoint* listNext;
  EndpointId id;
  Endpoint* chain;
  ChunkQueue inboundIndicated;   // from the peer, for the inbound callback
  ChunkQueue outboundIndicated;  // from the application, for the outbound callback
  ChunkQueue inboundInjection;   // injected for the application
  ChunkQueue outboundInjection;  // injected for the peer
  unsigned char closedBlock[CLOSED_BLOCK_SIZE];
  uint32_t suspendState;
  uint32_t requestedSuspendState;
  uint32_t flags;
  uint32_t holds;
  bool discarded;

  bool AnyCountAtLeast(uint32_t limit) const;
};

struct TcpEndpoint : Endpoint {
  uint32_t outboundReady;
  uint32_t inboundReady;
  uint32_t lastActivity;
  TcpConnectionInfo info;
};

struct UdpEndpoint : Endpoint {
  UdpSocketInfo socketInfo;
  UdpConnectRequest connectRequest;
};

template <typename T>
class EndpointTable {
 public:
  static constexpr size_t BUCKETS = 12289;

  bool Exists() const { return !buckets_.empty(); }
  void Create();
  // Discards every endpoint and frees the buckets.
  void Destroy();

  T* Find(EndpointId id) const;
  // A fresh endpoint for `id`, or null when memory runs out. If the id is
  // already present the older endpoint is returned unchanged.
  T* Create(EndpointId id);
  void Discard(T* endpoint);

  // Jobs pin the endpoint across lock releases; the last Drop of a discarded
  // endpoint releases it.
  void Hold(T* endpoint) { ++endpoint->holds; }
  void Drop(T* endpoint);

  // List order is creation order.
  T* First() const { return static_cast<T*>(listHead_); }
  static T* Next(T* endpoint) { return static_cast<T*>(endpoint->listNext); }

 private:
  Endpoint*& Bucket(EndpointId id) { return buckets_[id % BUCKETS]; }

  std::vector<Endpoint*> buckets_;
  Endpoint* listHead_ = nullptr;
  Endpoint* listTail_ = nullptr;
};

EndpointTable<TcpEndpoint>& TcpEndpoints();
EndpointTable<UdpEndpoint>& UdpEndpoints();

}  // namespace pfapi
