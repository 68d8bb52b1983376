// Queued data of an endpoint. From `record` onward a chunk is byte for byte a
// driver record, so a flush hands it to the driver without copying.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pfapi/records.h"

namespace pfapi {

struct DataChunk {
  DataChunk* next;
  uint32_t room;  // payload capacity
  DriverRecord record;

  unsigned char* Payload() { return reinterpret_cast<unsigned char*>(&record + 1); }
  uint32_t Length() const { return record.length; }
  uint32_t Space() const { return room - record.length; }
};

// Null when memory runs out. `granularity` as in BlockPool::Allocate.
DataChunk* NewChunk(uint32_t code, EndpointId id, uint32_t room, size_t granularity = 0);
void ReleaseChunk(DataChunk* chunk);

// FIFO of chunks with the byte count of their payloads.
struct ChunkQueue {
  DataChunk* head;
  DataChunk* tail;
  uint32_t bytes;

  bool Empty() const { return head == nullptr; }
  void PushBack(DataChunk* chunk);
  void PushFront(DataChunk* chunk);
  // Unlinks the head and takes its length off the byte count.
  DataChunk* PopFront();
  void Clear();
};

// Appends `length` bytes as TCP data: into the last chunk while it holds data
// and has room, the rest in new chunks of TCP_CHUNK_ROOM; length 0 always adds
// an empty chunk, the end-of-stream marker, and data never joins that marker.
// False if a chunk could not be allocated; the chunks filled before stay.
bool AppendTcpData(ChunkQueue& queue, uint32_t code, EndpointId id, const unsigned char* data,
                   uint32_t length);

}  // namespace pfapi
