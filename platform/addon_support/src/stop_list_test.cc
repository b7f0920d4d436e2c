#include "addon_support/stop_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace addon_support {
namespace {

TEST(StopListTest, StopAllRunsEachRegisteredStopOnceInOrder) {
  StopList list;
  std::vector<int> ran;
  auto first = list.Add([&] { ran.push_back(1); });
  auto second = list.Add([&] { ran.push_back(2); });
  auto gone = list.Add([&] { ran.push_back(3); });
  gone.Reset();
  EXPECT_FALSE(list.Stopped());
  list.StopAll();
  list.StopAll();
  EXPECT_TRUE(list.Stopped());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(StopListTest, AddAfterStopAllStopsAtOnce) {
  StopList list;
  list.StopAll();
  int ran = 0;
  auto late = list.Add([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  late.Reset();  // empty: nothing to take off
  EXPECT_EQ(ran, 1);
}

TEST(StopListTest, StopsMayResetRegistrationsAndAddNewOnes) {
  StopList list;
  std::vector<int> ran;
  StopList::Registration later;
  StopList::Registration self;
  StopList::Registration added;
  self = list.Add([&] {
    ran.push_back(1);
    self.Reset();                                 // its own: no wait on the stopping thread
    later.Reset();                                // one still to come: it does not run
    added = list.Add([&] { ran.push_back(3); });  // runs at once
  });
  later = list.Add([&] { ran.push_back(2); });
  list.StopAll();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(StopListTest, ResetOnAnotherThreadWaitsForItsRunningStop) {
  StopList list;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> stop_returned{false};
  auto registration = list.Add([&] {
    entered.set_value();
    while (!release) std::this_thread::yield();
    stop_returned = true;
  });
  std::thread stopper([&] { list.StopAll(); });
  entered.get_future().wait();
  std::atomic<bool> reset_returned{false};
  std::thread resetter([&] {
    registration.Reset();
    // What the stop refers to may be destroyed now: the stop must have returned.
    EXPECT_TRUE(stop_returned);
    reset_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reset_returned);
  release = true;
  resetter.join();
  stopper.join();
  EXPECT_TRUE(reset_returned);
}

// Producers come and go on several threads while the list is stopped: every stop runs at most
// once, and a producer still registered when StopAll ends has been stopped.
TEST(StopListTest, ProducersComingAndGoingWhileStopping) {
  std::mt19937 random(31);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    StopList list;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    struct Producer {
      std::atomic<int> stops{0};
      StopList::Registration registration;
      bool kept = false;
    };
    std::vector<std::unique_ptr<Producer>> producers;
    for (int i = 0; i < kThreads * kPerThread; ++i)
      producers.push_back(std::make_unique<Producer>());
    const unsigned seed = random();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 local(seed + t);
        for (int i = 0; i < kPerThread; ++i) {
          Producer& p = *producers[t * kPerThread + i];
          p.registration = list.Add([&p] { p.stops++; });
          p.kept = local() % 2 == 0;
          if (!p.kept) p.registration.Reset();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    list.StopAll();
    for (std::thread& thread : threads) thread.join();
    for (const auto& p : producers) {
      EXPECT_LE(p->stops, 1);
      if (p->kept) {
        EXPECT_EQ(p->stops, 1);
      }
    }
  }
}

}  // namespace
}  // namespace addon_support
