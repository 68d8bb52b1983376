/*
 * Checks the databuf pool. A freed buffer goes back to the pool, and alloc hands it out again with
 * every byte before its link zeroed and the link pointing at itself. The pool holds at most
 * KUVO_DATABUF_POOL_MAX buffers and frees the rest. kuvo_databuf_new never takes from the pool,
 * yet its buffer joins the pool when freed. Tests drain the pool first, so that counts start at
 * zero.
 */
#include "kuvo/common/databuf.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Takes every buffer the pool holds, so that a test starts from an empty pool.
std::vector<databuf*> EmptyThePool() {
  std::vector<databuf*> taken;
  while (kuvo_databuf_pool_count() > 0) taken.push_back(kuvo_databuf_alloc());
  return taken;
}

void FreeAll(std::vector<databuf*>& bufs) {
  for (databuf* b : bufs) kuvo_databuf_free(b);
  bufs.clear();
}

// Bytes after link are not checked; the link must be an empty circular list.
bool AllZeroButLink(const databuf* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < offsetof(databuf, link); i++) {
    if (p[i] != 0) return false;
  }
  return b->link.next == &b->link && b->link.prev == &b->link;
}

TEST(Databuf, ReusedBufferIsEntirelyZero) {
  std::vector<databuf*> held = EmptyThePool();
  databuf* b = kuvo_databuf_alloc();
  ASSERT_NE(nullptr, b);
  // Every field is dirtied so that a reused buffer that kept old contents would fail
  // AllZeroButLink.
  memset(b->data, 0xAB, sizeof(b->data));
  memset(&b->req, 0xCD, sizeof(b->req));
  b->length = 77;
  b->kind = KUVO_DATABUF_KIND_DOWNSTREAM;
  kuvo_databuf_free(b);
  EXPECT_EQ(1u, kuvo_databuf_pool_count());

  databuf* again = kuvo_databuf_alloc();
  EXPECT_EQ(b, again);
  EXPECT_TRUE(AllZeroButLink(again));
  EXPECT_EQ(0u, kuvo_databuf_pool_count());
  kuvo_databuf_free(again);
  FreeAll(held);
}

TEST(Databuf, PoolKeepsAtMost1024AndReleasesTheRest) {
  std::vector<databuf*> bufs = EmptyThePool();
  while (bufs.size() < KUVO_DATABUF_POOL_MAX + 5) bufs.push_back(kuvo_databuf_alloc());
  for (size_t i = 0; i < bufs.size(); i++) {
    kuvo_databuf_free(bufs[i]);
    // The count rises by one per free up to the maximum, then stays there for the last five frees.
    EXPECT_EQ(std::min<size_t>(i + 1, KUVO_DATABUF_POOL_MAX), kuvo_databuf_pool_count());
  }
  // Freeing null leaves the count unchanged.
  kuvo_databuf_free(nullptr);
  EXPECT_EQ(uint32_t{KUVO_DATABUF_POOL_MAX}, kuvo_databuf_pool_count());
}

TEST(Databuf, NewBufferNeverComesFromThePool) {
  std::vector<databuf*> held = EmptyThePool();
  // Leaves exactly one buffer pooled, so a count still at 1 after new shows the pool was not used.
  kuvo_databuf_free(kuvo_databuf_alloc());
  databuf* fresh = kuvo_databuf_new();
  ASSERT_NE(nullptr, fresh);
  EXPECT_TRUE(AllZeroButLink(fresh));
  EXPECT_EQ(1u, kuvo_databuf_pool_count());
  kuvo_databuf_free(fresh);
  EXPECT_EQ(2u, kuvo_databuf_pool_count());
  FreeAll(held);
}

}  // namespace
