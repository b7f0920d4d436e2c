#pragma once

// ItemBatch: items a producer thread hands to JavaScript in batches, one queued call per batch.

#include <deque>
#include <mutex>
#include <utility>

namespace addon_support {

// The first item of an empty batch wakes the JavaScript thread once (one call of a thread-safe
// function), and that call delivers every item the batch holds by then, one callback call
// each, in production order. Producers never wait for JavaScript, and a fast producer costs one
// queued call per batch instead of one per item.
//
// Thread safety: Push from any thread, Take on the JavaScript thread.
template <typename Item>
class ItemBatch {
 public:
  // Adds `item`; calls `wake()` when the batch was empty. A wake that fails (the function was
  // released or finalised) leaves the item to be dropped with the batch.
  template <typename Wake>
  void Push(Item item, Wake&& wake) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = items_.empty();
      items_.push_back(std::move(item));
    }
    if (first) std::forward<Wake>(wake)();
  }

  // The items to deliver now; the batch is empty afterwards.
  std::deque<Item> Take() {
    std::deque<Item> taken;
    std::lock_guard lock(mu_);
    taken.swap(items_);
    return taken;
  }

 private:
  std::mutex mu_;
  std::deque<Item> items_;  // grows by blocks: no moves of queued items
};

}  // namespace addon_support
