/*
 * Implements the endpoint tables. Each endpoint sits in a hash bucket chain keyed by id modulo
 * BUCKETS, which serves lookup, and in a doubly linked list in creation order, which serves walks.
 * Memory comes from the block pool and the endpoint is built in place. Discard unlinks the
 * endpoint from both structures at once, but the memory is released only when Drop removes the
 * last hold.
 */
#include "pfapi/endpoint.h"

#include <new>

#include "pfapi/block_pool.h"

namespace pfapi {

bool Endpoint::AnyCountAtLeast(uint32_t limit) const {
  return inboundIndicated.bytes >= limit || outboundIndicated.bytes >= limit ||
         inboundInjection.bytes >= limit || outboundInjection.bytes >= limit;
}

template <typename T>
void EndpointTable<T>::Create() {
  // An empty bucket vector marks a table that does not exist, and both Find and Create test for it
  // first.
  buckets_.assign(BUCKETS, nullptr);
}

template <typename T>
void EndpointTable<T>::Destroy() {
  while (listHead_ != nullptr) Discard(static_cast<T*>(listHead_));
  // Swapping with a temporary vector frees the bucket storage, which clear() would keep, and
  // Exists turns false.
  std::vector<Endpoint*>().swap(buckets_);
}

template <typename T>
T* EndpointTable<T>::Find(EndpointId id) const {
  if (buckets_.empty()) return nullptr;
  // Ids that are equal modulo BUCKETS share a chain; for example, ids 5 and 12294 both land in
  // bucket 5.
  for (Endpoint* entry = buckets_[id % BUCKETS]; entry != nullptr; entry = entry->chain) {
    if (entry->id == id) return static_cast<T*>(entry);
  }
  return nullptr;
}

template <typename T>
T* EndpointTable<T>::Create(EndpointId id) {
  if (buckets_.empty()) return nullptr;
  // A duplicate id returns the existing endpoint, so a caller cannot tell a fresh endpoint from an
  // old one.
  if (T* existing = Find(id)) return existing;
  void* memory = Pool().Allocate(sizeof(T));
  if (memory == nullptr) return nullptr;
  T* endpoint = new (memory) T();
  endpoint->id = id;
  Endpoint*& bucket = Bucket(id);
  endpoint->chain = bucket;
  bucket = endpoint;
  endpoint->listPrev = listTail_;
  if (listTail_ == nullptr) {
    listHead_ = endpoint;
  } else {
    listTail_->listNext = endpoint;
  }
  listTail_ = endpoint;
  return endpoint;
}

template <typename T>
void EndpointTable<T>::Discard(T* endpoint) {
  if (endpoint->discarded) return;
  for (Endpoint** link = &Bucket(endpoint->id); *link != nullptr; link = &(*link)->chain) {
    if (*link == endpoint) {
      *link = endpoint->chain;
      break;
    }
  }
  (endpoint->listPrev == nullptr ? listHead_ : endpoint->listPrev->listNext) = endpoint->listNext;
  (endpoint->listNext == nullptr ? listTail_ : endpoint->listNext->listPrev) = endpoint->listPrev;
  endpoint->inboundIndicated.Clear();
  endpoint->outboundIndicated.Clear();
  endpoint->inboundInjection.Clear();
  endpoint->outboundInjection.Clear();
  endpoint->discarded = true;
  // A held endpoint stays allocated with its queues empty, and the last Drop releases it.
  if (endpoint->holds == 0) Pool().Release(endpoint);
}

template <typename T>
void EndpointTable<T>::Drop(T* endpoint) {
  --endpoint->holds;
  if (endpoint->discarded && endpoint->holds == 0) Pool().Release(endpoint);
}

template class EndpointTable<TcpEndpoint>;
template class EndpointTable<UdpEndpoint>;

}  // namespace pfapi
