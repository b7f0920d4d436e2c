#include "apple/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch_pool.h"

namespace apple::dispatch {

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  Queue(std::string label, bool serial) : label_(std::move(label)), serial_(serial) {}

  void Push(std::function<void()> block);
  const std::string& label() const { return label_; }

 private:
  // Runs the queued blocks in order until none is left (serial queues only).
  void Drain();

  const std::string label_;
  const bool serial_;
  std::mutex mutex_;
  std::deque<std::function<void()>> blocks_;
  bool scheduled_ = false;  // a Drain is queued or running
};

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits are taken as this one (about 31 years), which the clock can still add to now.
constexpr std::int64_t kLongestWaitNs = 1'000'000'000'000'000'000;

// Set when the process exits: from then on no block starts (those running finish), and a
// stand-in's sleep inside a block ends (SleepUnlessExiting). Set and signalled under
// `exit_mutex`, so that a sleeper cannot miss it.
std::atomic<bool> exiting{false};
std::mutex exit_mutex;
std::condition_variable exit_signal;

// The worker threads and the timer thread behind every queue. Workers are started when more
// blocks wait than workers are idle (up to kMaxWorkers, so blocks that wait on each other still
// run). When the process exits, blocks that have not started never run, as timers that have not
// fired never fire; the blocks running then finish and every thread is joined.
class Pool {
 public:
  static Pool& Get() {
    static Pool pool;
    return pool;
  }

  void Submit(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // exiting: dropped with the rest
    work_.push_back(std::move(work));
    // Every waiting block needs a thread of its own: a woken worker counts as idle until it
    // runs, so comparing with the idle count alone could leave a block waiting behind a long one.
    if (work_.size() > idle_ && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Work(); });
    }
    work_ready_.notify_one();
  }

  void At(Clock::time_point when, QueueRef queue, std::function<void()> block) {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(when, next_timer_++), Timer{std::move(queue), std::move(block)});
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { Time(); });
    timer_changed_.notify_one();
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      std::lock_guard exit_lock(exit_mutex);
      exiting = true;
    }
    exit_signal.notify_all();
    work_ready_.notify_all();
    timer_changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    if (timer_thread_.joinable()) timer_thread_.join();
  }

 private:
  static constexpr std::size_t kMaxWorkers = 64;

  struct Timer {
    QueueRef queue;
    std::function<void()> block;
  };

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      --idle_;
      if (stopping_) return;
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // drop what the block held before taking the lock again
      lock.lock();
    }
  }

  void Time() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (timers_.empty()) {
        timer_changed_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first.first) {
        timer_changed_.wait_until(lock, first->first.first);
        continue;
      }
      Timer timer = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      Async(timer.queue, std::move(timer.block));
      timer = Timer{};
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable timer_changed_;
  std::deque<std::function<void()>> work_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Timer> timers_;
  std::uint64_t next_timer_ = 0;
  std::thread timer_thread_;
  bool stopping_ = false;
};

}  // namespace

void Queue::Push(std::function<void()> block) {
  if (!serial_) {
    Pool::Get().Submit(std::move(block));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    if (scheduled_) return;
    scheduled_ = true;
  }
  Pool::Get().Submit([self = shared_from_this()] { self->Drain(); });
}

void Queue::Drain() {
  for (;;) {
    std::function<void()> block;
    {
      std::lock_guard lock(mutex_);
      if (blocks_.empty() || exiting) {
        scheduled_ = false;
        return;
      }
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    block();
  }
}

void SleepUnlessExiting(std::chrono::nanoseconds duration) {
  std::unique_lock lock(exit_mutex);
  exit_signal.wait_for(lock, duration, [] { return exiting.load(); });
}

QueueRef MakeSerialQueue(std::string label) {
  return std::make_shared<Queue>(std::move(label), true);
}

QueueRef GlobalUserInitiatedQueue() {
  static const QueueRef queue = std::make_shared<Queue>("global.user-initiated", false);
  return queue;
}

void Async(const QueueRef& queue, std::function<void()> block) {
  if (queue) queue->Push(std::move(block));
}

void After(std::int64_t delay_ns, const QueueRef& queue, std::function<void()> block) {
  if (!queue) return;
  if (delay_ns <= 0) {
    Async(queue, std::move(block));
    return;
  }
  Pool::Get().At(Clock::now() + std::chrono::nanoseconds(std::min(delay_ns, kLongestWaitNs)), queue,
                 std::move(block));
}

const std::string& Label(const Queue& queue) { return queue.label(); }

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable signalled;
  long count;
};

Semaphore::Semaphore(long count) : state_(new State{{}, {}, count}) {}
Semaphore::~Semaphore() = default;

void Semaphore::Signal() {
  // Notified under the lock: a waiter that takes the count may destroy the semaphore at once.
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->signalled.notify_one();
}

bool Semaphore::Wait(std::int64_t timeout_ns) {
  std::unique_lock lock(state_->mutex);
  const bool taken = state_->signalled.wait_for(
      lock, std::chrono::nanoseconds(std::clamp<std::int64_t>(timeout_ns, 0, kLongestWaitNs)),
      [this] { return state_->count > 0; });
  if (taken) --state_->count;
  return taken;
}

}  // namespace apple::dispatch
