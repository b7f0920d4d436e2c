#pragma once

// PoolWork: one piece of an add-on's work on the host's pool (a prediction, an upload, a
// transcription, a stream's finish) that its environment stops when the process exits or the
// environment ends (on EnvironmentTeardown::pool_work). Free of Node-API, so that it can be
// tested on its own.

#include <atomic>
#include <functional>
#include <utility>

#include "addon_support/stop_list.h"

namespace addon_support {

// The list's StopAll (the teardown's, on the JavaScript thread) runs `stop`. Work that has not
// reached its engine yet checks Ending() before it starts; work that reached the engine just
// after the stop (the stop found nothing to stop) is stopped again by Restop() from its first
// callback. Made while the list is already stopped (the process is exiting), it is stopped as it
// is made.
class PoolWork {
 public:
  // On the thread that queues the work (the JavaScript thread). `stop` asks the work to end; it
  // may be called several times and from any thread, and must leave every object usable
  // (JavaScript may still run afterwards). `list` is the environment's teardown's pool_work().
  PoolWork(StopList& list, std::function<void()> stop) : stop_(std::move(stop)) {
    registration_ = list.Add([this] {
      ending_.store(true, std::memory_order_release);
      stop_();
    });
  }
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;

  // Any thread: true once the work has been told to end.
  bool Ending() const { return ending_.load(std::memory_order_acquire); }
  // Any thread (the work's own callbacks): stops the work again when it has been told to end.
  void Restop() const {
    if (Ending()) stop_();
  }
  // The thread that queued the work: the work is over; the list no longer stops it.
  void Done() { registration_.Reset(); }

 private:
  std::function<void()> stop_;
  std::atomic<bool> ending_{false};
  StopList::Registration registration_;  // last: reset before the rest goes
};

}  // namespace addon_support
