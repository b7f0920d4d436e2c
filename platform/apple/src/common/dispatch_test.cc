#include "apple/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
      overlapped |= running.fetch_add(1) != 0;
      order.push_back(i);
      running.fetch_sub(1);
      if (i == 99) done.Signal();
    });
  }
  ASSERT_TRUE(done.Wait(2'000'000'000));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(Dispatch, LastReferenceMayBeDroppedByTheQueuesOwnBlock) {
  Semaphore done;
  {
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
  EXPECT_FALSE(fired.Wait(1'000'000));
  EXPECT_TRUE(fired.Wait(2'000'000'000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // Not positive: at once. A huge delay does not overflow into the past.
  Semaphore now, never;
  After(-5, GlobalUserInitiatedQueue(), [&] { now.Signal(); });
  After(INT64_MAX, GlobalUserInitiatedQueue(), [&] { never.Signal(); });
  EXPECT_TRUE(now.Wait(2'000'000'000));
  EXPECT_FALSE(never.Wait(20'000'000));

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
    EXPECT_TRUE(quick_done.Wait(500'000'000)) << "round " << round;
    EXPECT_TRUE(long_started.Wait(2'000'000'000));
    release.Signal();
    EXPECT_TRUE(long_done.Wait(2'000'000'000));
  }
}

}  // namespace
}  // namespace apple::dispatch
