/*
 * Exercises uv_qproc, which carries items pushed from any thread to a callback on the loop thread.
 * Harness owns the loop, the queue processor and a check handle that counts loop iterations. It
 * records each delivery with the iteration it arrived in, and can push a further item or start
 * closing from inside the callback. Tests cover per-producer order across two threads, delivery of
 * a callback's own push in a later iteration, and close delivering queued items once before its
 * callback.
 */
#include "kuvo/common/qproc.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct TestItem {
  uv_qproc_item_t item;
  int producer;
  int seq;
};

TestItem* NewItem(int producer, int seq) {
  TestItem* t = new TestItem();
  // Process gets only the uv_qproc_item_t, so self leads back to the TestItem it frees.
  t->item.self = t;
  t->producer = producer;
  t->seq = seq;
  return t;
}

// Loop-side record of what the queue processor delivered.
struct Harness {
  uv_loop_t loop;
  uv_qproc_t qproc;
  uv_check_t check;
  int iteration = 0;
  std::vector<std::pair<int, int>> delivered;  // (producer, seq)
  std::vector<int> delivered_iteration;
  int close_cb_called = 0;
  int delivered_at_close = -1;
  size_t close_after = 0;  // close once this many items arrived (0: never)
  bool push_from_callback = false;

  Harness() {
    EXPECT_EQ(0, uv_loop_init(&loop));
    uv_qproc_init(&loop, &qproc, Process);
    uv_check_init(&loop, &check);
    check.data = this;
    // The check runs once per loop iteration. Unreferencing it keeps it from holding uv_run open
    // on its own.
    uv_check_start(&check, [](uv_check_t* h) { static_cast<Harness*>(h->data)->iteration++; });
    uv_unref((uv_handle_t*)&check);
  }

  static Harness* Of(uv_qproc_t* q) {
    // Recovers the Harness from its qproc member by subtracting the member's offset; valid only
    // for the qproc inside a Harness.
    return reinterpret_cast<Harness*>(reinterpret_cast<char*>(q) - offsetof(Harness, qproc));
  }

  static void Process(uv_qproc_t* q, uv_qproc_item_t* item) {
    Harness* h = Of(q);
    TestItem* t = static_cast<TestItem*>(item->self);
    h->delivered.emplace_back(t->producer, t->seq);
    h->delivered_iteration.push_back(h->iteration);
    // Only the seq 0 item pushes, so exactly one extra item follows it.
    if (h->push_from_callback && t->seq == 0) uv_qproc_push(q, &NewItem(t->producer, 1)->item);
    delete t;
    if (h->close_after != 0 && h->delivered.size() == h->close_after) uv_qproc_close(q, Closed);
  }

  static void Closed(uv_qproc_t* q) {
    Harness* h = Of(q);
    h->close_cb_called++;
    // Closing the check removes the last handle, so uv_run can return.
    uv_close((uv_handle_t*)&h->check, nullptr);
    h->delivered_at_close = static_cast<int>(h->delivered.size());
  }

  // Runs until the queue processor has closed, then checks that nothing is left.
  void RunToEnd() {
    ASSERT_EQ(0, uv_run(&loop, UV_RUN_DEFAULT));
    // uv_loop_close returns 0 only once every handle has closed.
    ASSERT_EQ(0, uv_loop_close(&loop));
  }
};

TEST(QueueProcessor, ItemsFromTwoThreadsKeepEachProducersOrder) {
  constexpr int kPerProducer = 20000;
  Harness h;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; p++) {
    producers.emplace_back([&h, p] {
      for (int i = 0; i < kPerProducer; i++) uv_qproc_push(&h.qproc, &NewItem(p, i)->item);
    });
  }
  while (h.delivered.size() < 2u * kPerProducer) uv_run(&h.loop, UV_RUN_ONCE);
  // Producers must be done before closing begins.
  for (auto& t : producers) t.join();
  uv_qproc_close(&h.qproc, Harness::Closed);
  h.RunToEnd();

  ASSERT_EQ(2u * kPerProducer, h.delivered.size());
  int next[2] = {0, 0};
  // Each producer's items must arrive as 0, 1, 2, …; how the two producers interleave is free.
  for (auto [producer, seq] : h.delivered) {
    ASSERT_EQ(next[producer], seq) << "producer " << producer;
    next[producer]++;
  }
  EXPECT_EQ(1, h.close_cb_called);
}

TEST(QueueProcessor, ItemPushedByCallbackWaitsForALaterIteration) {
  Harness h;
  h.push_from_callback = true;
  h.close_after = 2;
  uv_qproc_push(&h.qproc, &NewItem(0, 0)->item);
  h.RunToEnd();
  ASSERT_EQ(2u, h.delivered.size());
  EXPECT_EQ(std::make_pair(0, 1), h.delivered[1]);
  EXPECT_LT(h.delivered_iteration[0], h.delivered_iteration[1]);
}

TEST(QueueProcessor, CloseDeliversQueuedItemsOnceBeforeCloseCallback) {
  Harness h;
  for (int i = 0; i < 3; i++) uv_qproc_push(&h.qproc, &NewItem(0, i)->item);
  uv_qproc_close(&h.qproc, Harness::Closed);
  uv_qproc_close(&h.qproc, Harness::Closed);  // already closing: no effect
  h.RunToEnd();
  uv_qproc_close(&h.qproc, Harness::Closed);  // closed: no effect

  std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {0, 2}};
  EXPECT_EQ(expected, h.delivered);
  EXPECT_EQ(1, h.close_cb_called);
  // All three items were delivered before the close callback ran.
  EXPECT_EQ(3, h.delivered_at_close);
}

}  // namespace
