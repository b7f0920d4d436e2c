/*
 * Exercises `BlockingPool` with real threads, often holding bodies on a latch so that the test
 * decides when they end and can look at the pool meanwhile. Results come back through atomics and
 * promises captured by reference. The cases cover starting threads on demand, the cap, the
 * retirement of idle threads, shutdown with a queue, and how a value or an exception reaches
 * `done`.
 */
#include "blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

namespace cantrel_addon {
namespace {

using namespace std::chrono_literals;

// Waits up to a few seconds for `pred`; a hang fails the test instead of the run.
template <typename Pred>
bool Eventually(Pred pred) {
  // 500 rounds of 10 ms give about five seconds, plus the time spent in `pred`.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, as the condition may have come true during the final sleep.
  return pred();
}

TEST(BlockingPool, EightBlockedWaitsDoNotStarveARead) {
  BlockingPool pool;
  std::latch release(1);
  std::atomic<int> waits_done{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      release.wait();  // a wait for completion that only the read below lets end
      waits_done.fetch_add(1);
    }));
  }
  std::promise<void> read;
  // The eight threads are blocked, not idle, so `submit` starts a ninth for this body.
  ASSERT_TRUE(pool.submit([&] { read.set_value(); }));
  ASSERT_EQ(read.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waits_done.load(), 0);
  release.count_down();
  pool.shutdown();
  EXPECT_EQ(waits_done.load(), 8);
  EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(BlockingPool, NeverRunsMoreThreadsThanItsCap) {
  BlockingPool pool({.max_threads = 2, .idle_timeout = 10s});
  std::latch release(1);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      const int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      // Raises the peak to `now` unless another thread has stored as much. A failed exchange
      // reloads `seen`, so the next round compares with the current value.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      release.wait();
      running.fetch_sub(1);
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  EXPECT_LE(pool.live_threads(), 2u);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return done.load() == 5; }));
  // Equality also shows that two bodies did overlap, not merely that the cap held.
  EXPECT_EQ(peak.load(), 2);
}

TEST(BlockingPool, RetiresIdleThreadsAndStartsNewOnesOnDemand) {
  BlockingPool pool({.max_threads = 8, .idle_timeout = 20ms});
  // Once four bodies have counted in and are held by `release`, no thread can be idle or retired,
  // so the live count of 4 is exact.
  std::latch started(4), release(1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      started.count_down();
      release.wait();
    }));
  }
  started.wait();
  EXPECT_EQ(pool.live_threads(), 4u);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.live_threads() == 0; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));  // also joins the retired threads
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, ShutdownRunsQueuedBodiesJoinsAndRefusesNewOnes) {
  // One thread for 20 bodies of 1 ms each, so that shutdown will normally find a queue to drain.
  BlockingPool pool({.max_threads = 1, .idle_timeout = 10s});
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::this_thread::sleep_for(1ms);
      ran.fetch_add(1);
    }));
  }
  pool.shutdown();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool.live_threads(), 0u);
  EXPECT_FALSE(pool.submit([&] { ran.fetch_add(1); }));
  pool.shutdown();  // a second shutdown returns at once
  EXPECT_EQ(ran.load(), 20);
}

TEST(BlockingPool, SpawnBlockingReportsTheValueOrTheAbnormalEnd) {
  BlockingPool pool;
  std::promise<base::Expected<int, std::string>> value, thrown;
  // `T` is spelled out because it cannot be deduced from a lambda.
  ASSERT_TRUE(pool.spawn_blocking<int>(
      [] { return 7; }, [&](base::Expected<int, std::string> r) { value.set_value(r); }));
  ASSERT_TRUE(
      pool.spawn_blocking<int>([]() -> int { throw std::runtime_error("boom"); },
                               [&](base::Expected<int, std::string> r) { thrown.set_value(r); }));
  auto v = value.get_future().get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  auto t = thrown.get_future().get();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "blocking task panicked: boom");

  // The thread that ran the failing body still serves.
  std::promise<void> after;
  ASSERT_TRUE(pool.submit([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace cantrel_addon
