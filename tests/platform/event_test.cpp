/*
 * Tests the Event emulation and WaitAny. Auto-reset events are consumed by the wait that sees
 * them, while manual-reset events stay set until Reset. WaitAny returns the index of the first
 * ready item in list order, treats a hung-up socket as readable, and a single Set of an auto-reset
 * event releases exactly one of several waiters.
 */
#include "platform/event.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(EventTest, AutoResetIsConsumedByOneWaitManualResetStays) {
  Event automatic(Event::AUTO_RESET);
  Event manual(Event::MANUAL_RESET);
  EXPECT_FALSE(automatic.Wait(0));
  automatic.Set();
  automatic.Set();  // a second set does not queue a second wake-up
  EXPECT_TRUE(automatic.IsSet());
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));

  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());
  EXPECT_FALSE(manual.Wait(0));
}

TEST(EventTest, WaitAnyReportsTheFirstReadyItemInListOrder) {
  Event first(Event::AUTO_RESET);
  Event second(Event::MANUAL_RESET, true);
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));

  // Only second is set, because its constructor's second argument starts it set; first is clear
  // and the socket is empty, so the index is 1.
  EXPECT_EQ(1, WaitAny({first, second, Waitable::Readable(pair[0])}, 0));
  first.Set();
  EXPECT_EQ(0, WaitAny({first, second}, 0));
  // WaitAny consumed the auto-reset event while reporting it.
  EXPECT_FALSE(first.IsSet());  // consumed by the wait that reported it
  second.Reset();
  // With nothing ready, the 20 ms wait ends in WAIT_TIMEOUT.
  EXPECT_EQ(WAIT_TIMEOUT, WaitAny({first, second, Waitable::Readable(pair[0])}, 20));

  char byte = 1;
  ASSERT_EQ(1, write(pair[1], &byte, 1));
  EXPECT_EQ(2, WaitAny({first, second, Waitable::Readable(pair[0])}, 0));
  close(pair[1]);
  close(pair[0]);
}

TEST(EventTest, HangUpCountsAsReadable) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
  close(pair[1]);
  // WAIT_INFINITE cannot hang here, because the closed peer makes the socket ready at once.
  EXPECT_EQ(0, WaitAny({Waitable::Readable(pair[0])}, WAIT_INFINITE));
  close(pair[0]);
}

// Many waiters on one auto-reset event: each set releases exactly one.
TEST(EventTest, EachSetOfAnAutoResetEventReleasesOneWaiter) {
  Event event(Event::AUTO_RESET);
  Event done(Event::MANUAL_RESET);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // Index 0 counts a release by event; index 1 (done) frees whichever waiter is still blocked
      // once the loop ends.
      if (WaitAny({event, done}, WAIT_INFINITE) == 0) released.fetch_add(1);
    });
  }
  for (int i = 1; i <= 3; ++i) {
    event.Set();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each Set waits, for up to ten seconds, until its release is seen, because a second Set
    // before any waiter wakes would not queue a second wake-up.
    while (released.load() < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  done.Set();
  for (std::thread& waiter : waiters) waiter.join();
  // Four waiters and three Sets: exactly three are released by event and the fourth leaves through
  // done.
  EXPECT_EQ(3, released.load());
}

}  // namespace
}  // namespace platform
