#pragma once

// Delivery of engine callbacks to JavaScript through typed thread-safe functions: each queued
// item is an owned copy, freed after delivery or, when the function is finalized with items
// still queued (env is null then), without delivery.

#include <napi.h>

#include <memory>
#include <utility>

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
