/*
 * Caches freed blocks in up to 100 lists, each keyed by an exact size, each holding at most 100
 * blocks, all behind one mutex. Every block has a Header in front of the caller's memory that
 * records its size, so Release finds the block's class without being told the size. A block that
 * finds no class, or a full one, goes back to the heap. A countdown lets tests make allocations
 * fail.
 */
#include "pfapi/block_pool.h"

#include <cstdlib>

namespace pfapi {

BlockPool::~BlockPool() { Clear(); }

BlockPool::SizeClass* BlockPool::FindClassLocked(size_t size) {
  for (size_t i = 0; i < classCount_; ++i) {
    if (classes_[i].size == size) return &classes_[i];
  }
  return nullptr;
}

void* BlockPool::Allocate(size_t size, size_t granularity) {
  // Rounds strictly upward: with granularity 64, size 100 becomes 128 and size 128 becomes 192.
  if (granularity > 0) size = (size / granularity + 1) * granularity;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (allocationsLeft_ == 0) return nullptr;
    // SIZE_MAX means no limit; under any other value, every allocation uses up one step, whether
    // it is served from the cache or the heap.
    if (allocationsLeft_ != SIZE_MAX) --allocationsLeft_;
    SizeClass* sizeClass = FindClassLocked(size);
    if (sizeClass != nullptr && sizeClass->head != nullptr) {
      Header* header = sizeClass->head;
      sizeClass->head = header->next;
      --sizeClass->count;
      return header + 1;
    }
  }
  // Runs outside the lock; the size has no class until a block of that size is first released.
  void* memory = std::malloc(sizeof(Header) + size);
  if (memory == nullptr) return nullptr;
  Header* header = static_cast<Header*>(memory);
  header->next = nullptr;
  header->size = size;
  return header + 1;
}

void BlockPool::Release(void* block) {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SizeClass* sizeClass = FindClassLocked(header->size);
    // Classes are made on release, never on allocation, and only Clear removes them.
    if (sizeClass == nullptr && classCount_ < MAX_CLASSES) {
      sizeClass = &classes_[classCount_++];
      *sizeClass = SizeClass{header->size, nullptr, 0};
    }
    if (sizeClass != nullptr && sizeClass->count < MAX_BLOCKS_PER_CLASS) {
      header->next = sizeClass->head;
      sizeClass->head = header;
      ++sizeClass->count;
      return;
    }
  }
  // Reached when all 100 classes exist without this size, or when the class list is full.
  std::free(header);
}

void BlockPool::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < classCount_; ++i) {
    for (Header* header = classes_[i].head; header != nullptr;) {
      Header* next = header->next;
      std::free(header);
      header = next;
    }
  }
  // Blocks still in use are not tracked, and their later release creates classes again.
  classCount_ = 0;
}

size_t BlockPool::CachedBlocks(size_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  SizeClass* sizeClass = FindClassLocked(size);
  return sizeClass == nullptr ? 0 : sizeClass->count;
}

void BlockPool::FailAllocationsAfter(size_t remaining) {
  std::lock_guard<std::mutex> guard(lock_);
  allocationsLeft_ = remaining;
}

}  // namespace pfapi
