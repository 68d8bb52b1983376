/*
 * Checks BlockPool's cache of released blocks: each size class holds at most MAX_BLOCKS_PER_CLASS
 * blocks, at most MAX_CLASSES classes are kept, and Allocate reuses cached blocks before new ones.
 * Clear empties the cache.
 */
#include "pfapi/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pfapi {
namespace {

TEST(BlockPoolTest, EachSizeCachesAtMostAHundredBlocks) {
  BlockPool pool;
  std::vector<void*> blocks;
  for (int i = 0; i < 101; ++i) blocks.push_back(pool.Allocate(64));
  for (void* block : blocks) pool.Release(block);
  // The 101st release is not cached once the class is full.
  EXPECT_EQ(pool.CachedBlocks(64), BlockPool::MAX_BLOCKS_PER_CLASS);
  // Cached blocks are handed out again before the heap is asked.
  void* reused = pool.Allocate(64);
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), reused), blocks.end());
  pool.Release(reused);
  pool.Clear();
  EXPECT_EQ(pool.CachedBlocks(64), 0u);
}

TEST(BlockPoolTest, GranularityRoundsStrictlyUpAndKeepsAlignment) {
  BlockPool pool;
  struct Case {
    size_t size;
    size_t classSize;
  };
  // With granularity 4096, sizes 1 and 4095 fall in class 4096, while 4096 and 5000 fall in 8192,
  // so an exact multiple moves up a class.
  for (Case c : {Case{1, 4096}, Case{4095, 4096}, Case{4096, 8192}, Case{5000, 8192}}) {
    void* block = pool.Allocate(c.size, 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    pool.Release(block);
    EXPECT_EQ(pool.CachedBlocks(c.classSize), 1u) << c.size;
    pool.Clear();
  }
}

TEST(BlockPoolTest, AHundredSizeClassesAtMost) {
  BlockPool pool;
  // Sizes 8, 16, … create MAX_CLASSES + 1 classes; only the last is refused.
  for (size_t size = 1; size <= BlockPool::MAX_CLASSES + 1; ++size) {
    pool.Release(pool.Allocate(size * 8));
  }
  EXPECT_EQ(pool.CachedBlocks(BlockPool::MAX_CLASSES * 8), 1u);
  EXPECT_EQ(pool.CachedBlocks((BlockPool::MAX_CLASSES + 1) * 8), 0u);
}

}  // namespace
}  // namespace pfapi
