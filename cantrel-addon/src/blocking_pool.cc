#include "blocking_pool.h"

#include <stdexcept>
#include <system_error>

namespace cantrel_addon {

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::string BlockingPool::AbnormalEnd(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("blocking task panicked: ") + ex.what();
  } catch (...) {
    return "blocking task panicked";
  }
}

bool BlockingPool::submit(std::function<void()> body) {
  std::vector<std::thread> retired;
  bool queued = true;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    retired.swap(retired_);
    queue_.push_back(std::move(body));
    if (idle_ >= queue_.size() || threads_.size() >= options_.max_threads) {
      work_.notify_one();
    } else {
      threads_.emplace_back();
      const Worker self = std::prev(threads_.end());
      try {
        *self = std::thread([this, self] { Run(self); });
      } catch (const std::system_error&) {
        // Out of threads: a running one takes the body later, else nobody will.
        threads_.erase(self);
        if (threads_.empty()) {
          queue_.pop_back();
          queued = false;
        }
      }
    }
  }
  JoinRetired(std::move(retired));
  return queued;
}

void BlockingPool::Run(Worker self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = work_.wait_for(lock, options_.idle_timeout,
                                       [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long: retire
      continue;
    }
    std::function<void()> body = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      body();
    } catch (...) {
      // The body's own business; the thread goes on serving.
    }
    body = nullptr;  // release captures before the lock, never under it
    lock.lock();
  }
  // Hand our own handle to whoever joins next; we only return after this.
  retired_.push_back(std::move(*self));
  threads_.erase(self);
  if (threads_.empty()) all_retired_.notify_all();
}

void BlockingPool::JoinRetired(std::vector<std::thread> retired) {
  for (std::thread& t : retired) t.join();
}

void BlockingPool::shutdown() {
  std::vector<std::thread> retired;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    all_retired_.wait(lock, [this] { return threads_.empty(); });
    retired.swap(retired_);
  }
  JoinRetired(std::move(retired));
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace cantrel_addon
