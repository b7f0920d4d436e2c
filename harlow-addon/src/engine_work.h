#pragma once

#include <napi.h>

#include <atomic>
#include <functional>

#include "addon_support/stop_list.h"

// One piece of engine work (a prediction, an upload) that its environment stops when it ends.
//
// The environment's teardown runs `stop` on the JavaScript thread. Work that had not reached
// the engine yet checks Ending() before it starts; work that reached the engine just after the
// stop (the stop found nothing to stop) is stopped again by Restop() from its first callback.
class EngineWork {
 public:
  // JavaScript thread. `stop` asks the engine to end this work; it may be called several times
  // and from any thread.
  EngineWork(Napi::Env env, std::function<void()> stop);
  EngineWork(const EngineWork&) = delete;
  EngineWork& operator=(const EngineWork&) = delete;

  // Any thread: true once the environment has begun to end.
  bool Ending() const { return ending_.load(std::memory_order_acquire); }
  // Any thread (the engine's callbacks): stops the work again when the environment is ending.
  void Restop() const {
    if (Ending()) stop_();
  }
  // JavaScript thread: the work is over; the teardown no longer stops it.
  void Done() { registration_.Reset(); }

 private:
  std::function<void()> stop_;
  std::atomic<bool> ending_{false};
  addon_support::StopList::Registration registration_;  // last: reset before the rest goes
};
