#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace cantrel_addon {

// Threads for bodies that block for long: loading a bundle, starting a segment, waiting for a
// segment, reading its next chunk. A small fixed pool would let a few long waits starve the
// reads they wait for, so a thread is started whenever a body is queued and no thread is idle,
// up to `max_threads`; a thread idle for `idle_timeout` is retired (and joined by the pool).
// `shutdown`, also run by the destructor, refuses new bodies, lets the queued ones run and
// joins every thread. One owner (the module); `submit` may be called from any thread.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `body`. False, and `body` dropped unrun, once shutdown has begun or when no thread
  // could be started and none is running to take it. An exception leaving `body` is swallowed
  // so that the thread survives; use `spawn_blocking` to learn of it.
  [[nodiscard]] bool submit(std::function<void()> body);

  // Runs `body` on the pool, then `done` on the same thread with its value or, when `body`
  // threw, the description of that abnormal end. False as for `submit` (neither is run).
  template <typename T>
  [[nodiscard]] bool spawn_blocking(std::function<T()> body,
                                    std::function<void(base::Expected<T, std::string>)> done);

  // Refuses new bodies, waits for the queued and running ones and joins every thread. Must not
  // be called from a body. Later calls return at once.
  void shutdown();

  // Threads running a body or idle; retired ones are not counted.
  std::size_t live_threads() const;

  // The description of a body that ended by an exception.
  static std::string AbnormalEnd(std::exception_ptr e);

 private:
  using Worker = std::list<std::thread>::iterator;

  void Run(Worker self);
  // Joins the threads that retired; called without `mu_`.
  void JoinRetired(std::vector<std::thread> retired);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_;         // a body was queued, or shutdown began
  std::condition_variable all_retired_;  // the last thread left `threads_`
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;    // every thread not yet joined
  std::vector<std::thread> retired_;  // retired threads, ended or about to, to be joined
  std::size_t idle_ = 0;              // threads waiting for a body
  bool stopping_ = false;
};

template <typename T>
bool BlockingPool::spawn_blocking(std::function<T()> body,
                                  std::function<void(base::Expected<T, std::string>)> done) {
  return submit([body = std::move(body), done = std::move(done)] {
    std::string abnormal;
    try {
      if constexpr (std::is_void_v<T>) {
        body();
      } else {
        done(body());
        return;
      }
    } catch (...) {
      abnormal = AbnormalEnd(std::current_exception());
    }
    if (abnormal.empty()) {
      if constexpr (std::is_void_v<T>) done({});
    } else {
      done(base::Unexpected(std::move(abnormal)));
    }
  });
}

}  // namespace cantrel_addon
