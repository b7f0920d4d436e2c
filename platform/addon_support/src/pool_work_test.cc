#include "addon_support/pool_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "addon_support/stop_list.h"

namespace addon_support {
namespace {

TEST(PoolWorkTest, StoppedOnceByTheListUntilDoneAndAgainByEachRestop) {
  StopList list;
  int stops = 0;
  PoolWork work(list, [&] { ++stops; });
  PoolWork done(list, [&] { stops += 100; });
  work.Restop();  // not told to end yet: nothing
  done.Done();
  EXPECT_FALSE(work.Ending());
  list.StopAll();
  EXPECT_TRUE(work.Ending());
  EXPECT_FALSE(done.Ending());
  EXPECT_EQ(stops, 1);
  work.Restop();
  EXPECT_EQ(stops, 2);
}

TEST(PoolWorkTest, MadeAfterTheListStoppedIsStoppedAsItIsMade) {
  StopList list;
  list.StopAll();
  int stops = 0;
  PoolWork work(list, [&] { ++stops; });
  EXPECT_TRUE(work.Ending());
  EXPECT_EQ(stops, 1);
}

TEST(PoolWorkTest, WorkOnAnotherThreadSeesTheStopAndRestopsItself) {
  // The work's thread checks and restops while the list is stopped on this one, as a pool
  // thread does while the JavaScript thread runs the teardown.
  for (int round = 0; round < 200; ++round) {
    StopList list;
    std::atomic<int> stops{0};
    PoolWork work(list, [&] { stops.fetch_add(1, std::memory_order_relaxed); });
    std::thread worker([&] {
      while (!work.Ending()) std::this_thread::yield();
      work.Restop();
    });
    list.StopAll();
    worker.join();
    work.Done();
    EXPECT_EQ(stops.load(), 2) << "round " << round;
  }
}

}  // namespace
}  // namespace addon_support
