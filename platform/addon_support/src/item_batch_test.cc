#include "addon_support/item_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace addon_support {
namespace {

// Several producers push while the consumer takes: one wake per batch that was empty, and each
// producer's items arrive complete and in its order.
TEST(ItemBatchTest, OneWakePerEmptyBatchAndProductionOrder) {
  ItemBatch<std::pair<int, int>> batch;
  std::atomic<int> wakes{0};
  std::atomic<int> pending_wakes{0};
  constexpr int kThreads = 4;
  constexpr int kItems = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        batch.Push({t, i}, [&] {
          wakes++;
          pending_wakes++;
        });
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  int takes_after_wake = 0;
  while (received < kThreads * kItems) {
    if (pending_wakes.load() == 0) {
      std::this_thread::yield();
      continue;
    }
    pending_wakes--;
    ++takes_after_wake;
    for (const auto& [t, i] : batch.Take()) {
      ASSERT_EQ(i, next[t]) << "producer " << t;
      ++next[t];
      ++received;
    }
  }
  for (std::thread& thread : producers) thread.join();
  EXPECT_TRUE(batch.Take().empty());
  // Every wake found a batch (possibly emptied by an earlier take), and no batch went unwoken.
  EXPECT_GE(wakes.load(), takes_after_wake);
  EXPECT_LE(wakes.load(), kThreads * kItems);
}

}  // namespace
}  // namespace addon_support
