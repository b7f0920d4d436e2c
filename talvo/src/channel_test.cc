/*
 * Exercises the bounded channel through the pair that `bounded` returns, first on one thread,
 * where call order alone fixes each result, then with real threads for blocking and contention.
 * Pointer items make ownership visible: a null pointer or a use count shows whether the channel
 * took, kept or destroyed an item. Closing is driven by the lifetime of the ends, so where each
 * sender is copied, moved or reset decides what the receiver sees.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "test_watchdog.h"

namespace talvo::channel {
namespace {

using namespace std::chrono_literals;
using testing::Watchdog;

TEST(Channel, HoldsCapacityItemsInOrderAndLeavesARefusedItemWithTheSender) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(4);
  for (int i = 0; i < 4; ++i) {
    auto item = std::make_unique<int>(i);
    ASSERT_EQ(tx.try_send(item), SendStatus::kSent);
    EXPECT_EQ(item, nullptr);
  }
  auto extra = std::make_unique<int>(4);
  EXPECT_EQ(tx.try_send(extra), SendStatus::kFull);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(*extra, 4);

  auto first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::kItem);
  EXPECT_EQ(**first.item, 0);
  // The receive moved the head to slot 1 and left three items, so this one goes into slot (1 + 3)
  // % 4 = 0 and the reads below cross the wrap.
  EXPECT_EQ(tx.try_send(extra), SendStatus::kSent);
  for (int want : {1, 2, 3, 4}) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::kItem);
    EXPECT_EQ(**r.item, want);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);
  EXPECT_EQ(rx.recv_timeout(5ms).status, RecvStatus::kEmpty);
}

TEST(Channel, ClosesForTheReceiverOnlyAfterTheLastSenderLeftAndTheQueueDrained) {
  auto [tx, rx] = bounded<int>(4);
  {
    Sender<int> copy = tx;
    int v = 7;
    ASSERT_EQ(copy.try_send(v), SendStatus::kSent);
  }
  EXPECT_EQ(rx.try_recv().item, 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty) << "one sender is still there";
  int v = 8;
  ASSERT_EQ(tx.try_send(v), SendStatus::kSent);
  // The sender count drops to 0 with one item queued; the receiver checks the queue before the
  // count, so 8 comes out before kClosed.
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(1s).item, 8) << "items sent before the close are still delivered";
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::kClosed);
  EXPECT_EQ(rx.recv().status, RecvStatus::kClosed);
}

TEST(Channel, ClosesForSendersWhenTheReceiverIsGoneAndDestroysWhatWasQueued) {
  auto [tx, rx] = bounded<std::shared_ptr<int>>(4);
  auto queued = std::make_shared<int>(1);
  std::shared_ptr<int> copy = queued;
  ASSERT_EQ(tx.try_send(copy), SendStatus::kSent);
  // One reference is `queued`, the other sits in the slot; `copy` was moved from.
  EXPECT_EQ(queued.use_count(), 2);
  rx.reset();
  EXPECT_EQ(queued.use_count(), 1);
  auto refused = std::make_shared<int>(2);
  EXPECT_EQ(tx.try_send(refused), SendStatus::kClosed);
  EXPECT_NE(refused, nullptr);
}

TEST(Channel, BlockingReceiveWakesForAnItemAndForTheClose) {
  Watchdog watchdog(10s);
  auto [tx, rx] = bounded<int>(1);
  // Moving `tx` leaves the closure with the only sender, whose destruction at thread end wakes the
  // second recv().
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    int v = 1;
    EXPECT_EQ(tx.try_send(v), SendStatus::kSent);
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(rx.recv().item, 1);
  EXPECT_EQ(rx.recv().status, RecvStatus::kClosed);
  sender.join();
}

TEST(Channel, ManySendersThroughASmallChannelDeliverEveryItemOnceInEachSendersOrder) {
  Watchdog watchdog(20s);
  constexpr int kSenders = 4, kItems = 2000;
  auto [tx, rx] = bounded<std::pair<int, int>>(4);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kItems; ++i) {
        // A full channel leaves the item untouched, so the loop can offer the same one again.
        std::pair<int, int> item{s, i};
        while (tx.try_send(item) == SendStatus::kFull) std::this_thread::yield();
      }
    });
  }
  // The threads hold their own copies, made before this line; keeping this sender would prevent
  // kClosed and the loop below would not end.
  tx.reset();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  for (;;) {
    auto r = rx.recv_timeout(1s);
    if (r.status == RecvStatus::kClosed) break;
    if (r.status == RecvStatus::kEmpty) continue;
    auto [s, i] = *r.item;
    // A lost, repeated or reordered item breaks the count for its sender; order between senders is
    // left open.
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kItems);
}

}  // namespace
}  // namespace talvo::channel
