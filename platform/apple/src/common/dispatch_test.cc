/*
 * Checks serial queues, delayed blocks, counting semaphores and process exit through the public
 * calls. Blocks report back by signalling a semaphore on the test's stack, and the test waits for
 * it with a limit in nanoseconds, so a block that does not run shows as a failed check and not as
 * a hang.
 */
#include "apple/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace apple::dispatch {
namespace {

TEST(Dispatch, SerialQueueRunsItsBlocksInOrderOneAtATime) {
  QueueRef queue = QueueCreateSerial("test.serial");
  ASSERT_TRUE(queue);
  EXPECT_EQ(Label(*queue), "test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  Semaphore done;
  for (int i = 0; i < 100; ++i) {
    Async(queue, [&, i] {
      // fetch_add gives the count before the addition: 0 when no other block is inside, 1 or more
      // when two overlap.
      overlapped |= running.fetch_add(1) != 0;
      order.push_back(i);
      running.fetch_sub(1);
      if (i == 99) done.Signal();
    });
  }
  // Block 99 signals after its own push, so if the blocks ran in order all 100 entries are in
  // place here.
  ASSERT_TRUE(done.Wait(2'000'000'000));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(Dispatch, LastReferenceMayBeDroppedByTheQueuesOwnBlock) {
  Semaphore done;
  {
    // The inner scope drops both `queue` and the local `holder`, so the reset in the block can be
    // what releases the last reference.
    QueueRef queue = QueueCreateSerial("test.self-release");
    auto holder = std::make_shared<QueueRef>(queue);
    Async(queue, [holder, &done] {
      holder->reset();  // drops a reference from inside
      done.Signal();
    });
  }
  EXPECT_TRUE(done.Wait(2'000'000'000));
}

TEST(Dispatch, AfterWaitsItsDelayAndSemaphoresTimeOut) {
  Semaphore fired;
  const auto start = std::chrono::steady_clock::now();
  After(50'000'000, GlobalUserInitiatedQueue(), [&] { fired.Signal(); });
  // 1 ms is well short of the 50 ms delay, so this wait must time out and leave the signal for the
  // next one.
  EXPECT_FALSE(fired.Wait(1'000'000));
  EXPECT_TRUE(fired.Wait(2'000'000'000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // Not positive: at once. A huge delay does not overflow into the past.
  Semaphore now, never;
  After(-5, GlobalUserInitiatedQueue(), [&] { now.Signal(); });
  After(INT64_MAX, GlobalUserInitiatedQueue(), [&] { never.Signal(); });
  EXPECT_TRUE(now.Wait(2'000'000'000));
  EXPECT_FALSE(never.Wait(20'000'000));

  // Starting at 2, two waits of no time succeed and the third finds nothing left; a negative
  // timeout acts like 0.
  Semaphore counted(2);
  EXPECT_TRUE(counted.Wait(0));
  EXPECT_TRUE(counted.Wait(0));
  EXPECT_FALSE(counted.Wait(0));
  EXPECT_FALSE(counted.Wait(-1));
}

}  // namespace
}  // namespace apple::dispatch

namespace apple::dispatch {
namespace {

TEST(Dispatch, ABlockIsNotHeldBackByALongOneOnAnotherQueue) {
  for (int round = 0; round < 20; ++round) {
    Semaphore long_started, quick_done, release, long_done;
    Async(QueueCreateSerial("test.long"), [&] {
      long_started.Signal();
      release.Wait(2'000'000'000);
      long_done.Signal();
    });
    Async(GlobalUserInitiatedQueue(), [&] { quick_done.Signal(); });
    // The long block holds on for up to 2 s unless released, so a signal within 500 ms shows that
    // the quick block did not wait for it.
    EXPECT_TRUE(quick_done.Wait(500'000'000)) << "round " << round;
    EXPECT_TRUE(long_started.Wait(2'000'000'000));
    release.Signal();
    // The long block uses this round's semaphores by reference, so the round must not end before
    // it is done.
    EXPECT_TRUE(long_done.Wait(2'000'000'000));
  }
}

}  // namespace
}  // namespace apple::dispatch

namespace apple::dispatch {
namespace {

// As on the platform, exiting does not wait for queued work: a serial queue holding ten
// seconds of blocks, and a pending timer, let the process leave once the running block ends.
TEST(DispatchDeathTest, ExitRunsNoBlockThatHasNotStarted) {
  // This style starts the child by running the test binary afresh, so it does not inherit a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        QueueRef queue = QueueCreateSerial("test.backlog");
        Semaphore first_started;
        for (int i = 0; i < 50; ++i) {
          Async(queue, [&first_started] {
            first_started.Signal();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          });
        }
        After(60'000'000'000, GlobalUserInitiatedQueue(), [] {});
        first_started.Wait(2'000'000'000);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Running the whole backlog would take 50 x 200 ms = 10 s and the timer 60 s, so 5 s tells
  // either wait from a prompt exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace apple::dispatch
