/*
 * Builds pool-backed chunks whose trailing DriverRecord and payload already form a driver record.
 * It links them into singly linked FIFO queues that keep a running count of payload bytes.
 * AppendTcpData fills the tail chunk before allocating another, so queued TCP data needs few
 * records.
 */
#include "pfapi/data_chunk.h"

#include <algorithm>
#include <cstring>

#include "pfapi/block_pool.h"

namespace pfapi {

DataChunk* NewChunk(uint32_t code, EndpointId id, uint32_t room, size_t granularity) {
  // The size covers the link fields ahead of record, the record header and room payload bytes, so
  // Payload() has exactly room bytes.
  void* memory = Pool().Allocate(offsetof(DataChunk, record) + sizeof(DriverRecord) + room,
                                 granularity);
  if (memory == nullptr) return nullptr;
  DataChunk* chunk = static_cast<DataChunk*>(memory);
  chunk->next = nullptr;
  chunk->room = room;
  // The length starts at 0; writers raise it as they fill the payload.
  chunk->record = DriverRecord{code, id, 0};
  return chunk;
}

void ReleaseChunk(DataChunk* chunk) { Pool().Release(chunk); }

void ChunkQueue::PushBack(DataChunk* chunk) {
  chunk->next = nullptr;
  if (tail == nullptr) {
    head = chunk;
  } else {
    tail->next = chunk;
  }
  tail = chunk;
  // Counts only the payload already present; AppendTcpData adds the bytes it copies after PushBack
  // itself.
  bytes += chunk->Length();
}

void ChunkQueue::PushFront(DataChunk* chunk) {
  chunk->next = head;
  head = chunk;
  if (tail == nullptr) tail = chunk;
  bytes += chunk->Length();
}

DataChunk* ChunkQueue::PopFront() {
  DataChunk* chunk = head;
  if (chunk == nullptr) return nullptr;
  head = chunk->next;
  if (head == nullptr) tail = nullptr;
  chunk->next = nullptr;
  // Clamped at zero so the unsigned count cannot wrap around.
  bytes -= std::min(bytes, chunk->Length());
  return chunk;
}

void ChunkQueue::Clear() {
  while (DataChunk* chunk = PopFront()) ReleaseChunk(chunk);
  // Set to zero outright, whatever the pops left behind.
  bytes = 0;
}

bool AppendTcpData(ChunkQueue& queue, uint32_t code, EndpointId id, const unsigned char* data,
                   uint32_t length) {
  if (length == 0) {
    DataChunk* marker = NewChunk(code, id, TCP_CHUNK_ROOM);
    if (marker == nullptr) return false;
    queue.PushBack(marker);
    return true;
  }
  while (length > 0) {
    DataChunk* last = queue.tail;
    // Length() > 0 keeps data out of an empty end-of-stream marker, so data queued after a marker
    // starts a fresh chunk.
    bool appendable = last != nullptr && last->Length() > 0 && last->Space() > 0;
    if (!appendable) {
      DataChunk* fresh = NewChunk(code, id, TCP_CHUNK_ROOM);
      if (fresh == nullptr) return false;
      queue.PushBack(fresh);
      last = fresh;
    }
    // If the tail has 100 bytes of space and 250 arrive, 100 go there and the next pass puts 150
    // in a new chunk.
    uint32_t part = std::min(length, last->Space());
    std::memcpy(last->Payload() + last->Length(), data, part);
    last->record.length += part;
    queue.bytes += part;
    data += part;
    length -= part;
  }
  return true;
}

}  // namespace pfapi
