// Size-class cache for the API's frequent allocations: endpoint contexts,
// chunks, jobs and outgoing records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pfapi {

class BlockPool {
 public:
  static constexpr size_t MAX_CLASSES = 100;
  static constexpr size_t MAX_BLOCKS_PER_CLASS = 100;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // Null when memory runs out. With granularity g > 0 the size is raised to
  // the next multiple of g strictly above it, so datagram chunks of nearby
  // sizes share a class.
  void* Allocate(size_t size, size_t granularity = 0);
  void Release(void* block);
  // Returns every cached block to the heap and forgets all classes.
  void Clear();

  size_t CachedBlocks(size_t size);

  // Tests: every allocation after `remaining` more succeed fails, until reset
  // with SIZE_MAX.
  void FailAllocationsAfter(size_t remaining);

 private:
  // The header keeps the caller's memory 16-byte aligned.
  struct alignas(16) Header {
    Header* next;
    size_t size;
  };
  struct SizeClass {
    size_t size;
    Header* head;
    size_t count;
  };

  SizeClass* FindClassLocked(size_t size);

  std::mutex lock_;
  SizeClass classes_[MAX_CLASSES] = {};
  size_t classCount_ = 0;
  size_t allocationsLeft_ = SIZE_MAX;
};

// The API's pool.
BlockPool& Pool();

}  // namespace pfapi
