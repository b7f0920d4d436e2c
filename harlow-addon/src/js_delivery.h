#pragma once

// Delivery of engine callbacks to JavaScript through typed thread-safe functions: each queued
// item is an owned copy, freed after delivery or, when the function is finalized with items
// still queued (env is null then), without delivery.

#include <napi.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Runs `call` (which calls into JavaScript) inside its own handle scope. A JavaScript
// exception it raises is handed to the host as an uncaught exception, so it neither ends the
// process from here nor stops later deliveries.
template <typename Call>
void DeliverToJs(Napi::Env env, Call&& call) {
  Napi::HandleScope scope(env);
  try {
    std::forward<Call>(call)();
  } catch (const Napi::Error& error) {
    napi_fatal_exception(env, error.Value());
  }
}

// Queues `item` without blocking; an item that cannot be queued is freed and lost.
template <typename Tsfn, typename Item>
bool QueueItem(Tsfn& tsfn, std::unique_ptr<Item> item) {
  if (tsfn.NonBlockingCall(item.get()) != napi_ok) return false;
  item.release();  // now owned by the queue
  return true;
}

// Items a producer thread hands to JavaScript in batches: the first item of an empty batch
// queues one call of the thread-safe function, and that call delivers every item the batch
// holds by then, one callback call each and in production order. Producers never wait for
// JavaScript, and a fast producer costs one queued call per batch instead of one per item.
template <typename Item>
class ItemBatch {
 public:
  // Any thread. Items pushed after the function is released are dropped with the batch.
  template <typename Tsfn>
  void Push(Tsfn& tsfn, Item item) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = items_.empty();
      items_.push_back(std::move(item));
    }
    if (first) tsfn.NonBlockingCall(nullptr);
  }

  // JavaScript thread: the items to deliver now.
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
