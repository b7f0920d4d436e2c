#include "tensor/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tensor {
namespace {

// One parallel_for call: its ranges are claimed by index, by workers and by the caller alike.
struct Job {
  const std::function<void(std::size_t, std::size_t)>* fn;
  std::size_t n;
  std::size_t chunk;
  std::size_t chunks;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;

  // Runs ranges until none is left; true when this call finished the last one.
  void Work() {
    std::size_t ran = 0;
    while (true) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks) break;
      const std::size_t begin = i * chunk;
      (*fn)(begin, std::min(n, begin + chunk));
      ++ran;
    }
    if (ran > 0 && done.fetch_add(ran, std::memory_order_acq_rel) + ran == chunks) {
      std::lock_guard<std::mutex> lock(mu);
      finished.notify_all();
    }
  }
};

// How long a thread polls before it sleeps.
constexpr std::chrono::microseconds kSpin{50};

// Polls `done` for up to kSpin; true when it became true.
template <typename F>
bool SpinUntil(F done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

// Workers wait for jobs on a queue. Lock order: `mu_` alone; a Job's own mutex is never
// taken while `mu_` is held.
class Pool {
 public:
  Pool() { Resize(DefaultCount()); }
  ~Pool() { Stop(); }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

  void Resize(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    std::lock_guard<std::mutex> resize(resize_mu_);
    Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = false;
    }
    for (std::size_t i = 1; i < count; ++i) workers_.emplace_back([this] { Loop(); });
    count_.store(count, std::memory_order_relaxed);
  }

  void Run(std::size_t n, std::size_t min_rows,
           const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    min_rows = std::max<std::size_t>(min_rows, 1);
    const std::size_t threads = count();
    // A few ranges per thread so that uneven progress evens out.
    std::size_t chunks = std::min((n + min_rows - 1) / min_rows, threads * 4);
    if (threads == 1 || chunks <= 1) {
      fn(0, n);
      return;
    }
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    job->chunk = (n + chunks - 1) / chunks;
    job->chunks = (n + job->chunk - 1) / job->chunk;
    bool sleeping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(job);
      posted_.fetch_add(1, std::memory_order_release);
      sleeping = sleepers_ > 0;
    }
    if (sleeping) wake_.notify_all();
    job->Work();
    if (!SpinUntil([&] { return job->done.load(std::memory_order_acquire) == job->chunks; })) {
      std::unique_lock<std::mutex> lock(job->mu);
      job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

 private:
  static std::size_t DefaultCount() {
    const std::size_t hw = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hw, 1, 8);
  }

  // Workers spin a little before sleeping: kernels post jobs back to back (one per layer
  // operation), and a futex wake-up costs about as much as a small job.
  void Loop() {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stopping_) return;
        job = TakeLocked();
      }
      if (job) {
        job->Work();
        continue;
      }
      const std::uint64_t seen = posted_.load(std::memory_order_acquire);
      if (SpinUntil([&] { return posted_.load(std::memory_order_acquire) != seen; })) continue;
      std::unique_lock<std::mutex> lock(mu_);
      ++sleepers_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --sleepers_;
    }
  }

  // The first job with unclaimed ranges; jobs whose ranges are all claimed leave the queue
  // (their callers wait for the ranges in flight).
  std::shared_ptr<Job> TakeLocked() {
    while (!queue_.empty()) {
      if (queue_.front()->next.load(std::memory_order_relaxed) < queue_.front()->chunks)
        return queue_.front();
      queue_.pop_front();
    }
    return nullptr;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex resize_mu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  int sleepers_ = 0;                      // workers waiting on `wake_`, guarded by `mu_`
  std::atomic<std::uint64_t> posted_{0};  // jobs ever posted, for spinning workers
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> count_{1};
};

Pool& GlobalPool() {
  static Pool pool;  // joins its workers at exit
  return pool;
}

}  // namespace

void set_num_threads(std::size_t count) { GlobalPool().Resize(count); }

std::size_t num_threads() { return GlobalPool().count(); }

void parallel_for(std::size_t n, std::size_t min_rows,
                  const std::function<void(std::size_t begin, std::size_t end)>& fn) {
  GlobalPool().Run(n, min_rows, fn);
}

}  // namespace tensor
