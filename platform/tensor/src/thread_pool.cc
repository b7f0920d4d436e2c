#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(job);
    }
    wake_.notify_all();
    job->Work();
    {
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

  void Loop() {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = queue_.front();
        // A job whose ranges are all claimed leaves the queue; its caller waits for the rest.
        if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
          queue_.pop_front();
          continue;
        }
      }
      job->Work();
    }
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
