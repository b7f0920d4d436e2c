#include "tensor/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tensor {
namespace {

// One participant's share of a job: chunks [front, back), packed into one word so that the
// owner taking from the front and thieves taking from the back never take the same chunk.
struct alignas(64) Share {
  std::atomic<std::uint64_t> range{0};

  static std::uint64_t Pack(std::uint64_t front, std::uint64_t back) { return front << 32 | back; }
  void Set(std::size_t front, std::size_t back) {
    range.store(Pack(front, back), std::memory_order_relaxed);
  }
  bool Empty() const {
    const std::uint64_t r = range.load(std::memory_order_relaxed);
    return (r >> 32) >= (r & 0xFFFFFFFFu);
  }
  // Claims the first (owner) or last (thief) chunk left; false when none is.
  bool Take(bool from_front, std::size_t* chunk) {
    std::uint64_t r = range.load(std::memory_order_relaxed);
    while (true) {
      const std::uint64_t front = r >> 32, back = r & 0xFFFFFFFFu;
      if (front >= back) return false;
      const std::uint64_t next = from_front ? Pack(front + 1, back) : Pack(front, back - 1);
      if (range.compare_exchange_weak(r, next, std::memory_order_relaxed)) {
        *chunk = from_front ? front : back - 1;
        return true;
      }
    }
  }
};

// One parallel_for call, owned by its caller. Its chunks are dealt out in equal contiguous
// shares, one per participant (the caller and each worker that joins, in order of joining):
// each reads its own stretch of memory front to back, and only a participant that has
// finished its share takes chunks from the back of another's (a straggler's, or a share
// whose worker never came). The completion counter sits on its own cache line.
struct Job {
  static constexpr std::size_t kMaxShares = 16;

  const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::size_t chunk = 0;
  std::size_t chunks = 0;
  std::size_t shares = 0;
  std::array<Share, kMaxShares> share;
  alignas(64) std::atomic<std::size_t> joined{0};
  alignas(64) std::atomic<std::size_t> done{0};
  // Set by the caller, under `mu`, before it sleeps on `finished`. The wake-up handshake is a
  // store-then-load on each side (the caller: `waiting`, then `done`; the last worker: `done`,
  // then `waiting`), so all four accesses are seq_cst: in their single total order either the
  // worker sees `waiting` and notifies under `mu` (which the caller holds until it sleeps), or
  // the caller's check of `done` comes after the final count. Acquire/release alone would let
  // both read the old values and the caller sleep forever.
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::condition_variable finished;

  // Splits `chunks` into `parts` shares (at most kMaxShares).
  void Deal(std::size_t parts) {
    shares = std::min(parts, kMaxShares);
    for (std::size_t s = 0; s < shares; ++s)
      share[s].Set(s * chunks / shares, (s + 1) * chunks / shares);
  }

  bool HasWork() const {
    for (std::size_t s = 0; s < shares; ++s)
      if (!share[s].Empty()) return true;
    return false;
  }

  // Runs this participant's share, then whatever is left of the others'.
  void Work() {
    const std::size_t me = joined.fetch_add(1, std::memory_order_relaxed);
    std::size_t ran = 0;
    for (std::size_t k = 0; k < shares; ++k) {
      const std::size_t s = (me + k) % shares;
      const bool own = k == 0 && me < shares;
      std::size_t i;
      while (share[s].Take(own, &i)) {
        const std::size_t begin = i * chunk;
        (*fn)(begin, std::min(n, begin + chunk));
        ++ran;
      }
    }
    if (ran > 0 && done.fetch_add(ran, std::memory_order_seq_cst) + ran == chunks &&
        waiting.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(mu);
      finished.notify_all();
    }
  }

  bool Finished() const { return done.load(std::memory_order_seq_cst) == chunks; }
};

// A place where a job is published to the workers. `users` counts the workers looking at
// `job`; the caller clears `job` and waits for `users` to drop to 0 before its Job dies.
struct alignas(64) Slot {
  std::atomic<Job*> job{nullptr};
  std::atomic<int> users{0};
};

// How long a thread polls before it sleeps. Operations come back to back (one per layer),
// and a futex wake-up costs about as much as a small job.
constexpr std::chrono::microseconds kSpin{100};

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

// Jobs are published in a fixed set of slots that workers scan without locking; a call that
// finds every slot taken (deep nesting, many callers) runs on its own thread. Lock order:
// `resize_mu_` before `mu_`; a Job's own mutex is never taken together with either.
class Pool {
 public:
  Pool() { Resize(DefaultCount()); }
  ~Pool() { Stop(); }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

  void Resize(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    std::lock_guard<std::mutex> resize(resize_mu_);
    Stop();
    stopping_.store(false, std::memory_order_relaxed);
    for (std::size_t i = 1; i < count; ++i) workers_.emplace_back([this] { Loop(); });
    count_.store(count, std::memory_order_relaxed);
  }

  void Run(std::size_t n, std::size_t min_rows,
           const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    min_rows = std::max<std::size_t>(min_rows, 1);
    const std::size_t threads = count();
    // A few ranges per thread so that uneven progress evens out.
    const std::size_t chunks = std::min((n + min_rows - 1) / min_rows, threads * 4);
    if (threads == 1 || chunks <= 1) {
      fn(0, n);
      return;
    }
    Job job;
    job.fn = &fn;
    job.n = n;
    job.chunk = (n + chunks - 1) / chunks;
    job.chunks = (n + job.chunk - 1) / job.chunk;
    job.Deal(std::min(threads, job.chunks));
    Slot* slot = Publish(&job);
    if (slot == nullptr) {
      fn(0, n);
      return;
    }
    job.Work();
    if (!SpinUntil([&] { return job.Finished(); })) {
      std::unique_lock<std::mutex> lock(job.mu);
      job.waiting.store(true, std::memory_order_seq_cst);
      job.finished.wait(lock, [&] { return job.Finished(); });
    }
    // Workers that saw the job may still be leaving it (their claims failed).
    slot->job.store(nullptr, std::memory_order_seq_cst);
    while (slot->users.load(std::memory_order_seq_cst) != 0) _mm_pause();
  }

 private:
  static constexpr std::size_t kSlots = 16;

  static std::size_t DefaultCount() {
    const std::size_t hw = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hw, 1, 8);
  }

  // Puts `job` in a free slot and wakes the workers; nullptr when no slot is free.
  Slot* Publish(Job* job) {
    for (Slot& slot : slots_) {
      Job* expected = nullptr;
      if (slot.job.load(std::memory_order_relaxed) != nullptr ||
          !slot.job.compare_exchange_strong(expected, job, std::memory_order_seq_cst))
        continue;
      posted_.fetch_add(1, std::memory_order_seq_cst);
      if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        wake_.notify_all();
      }
      return &slot;
    }
    return nullptr;
  }

  // Works on every published job with ranges left; true when any was found.
  bool Scan() {
    bool found = false;
    for (Slot& slot : slots_) {
      if (slot.job.load(std::memory_order_relaxed) == nullptr) continue;
      slot.users.fetch_add(1, std::memory_order_seq_cst);
      Job* job = slot.job.load(std::memory_order_seq_cst);
      if (job != nullptr && job->HasWork()) {
        job->Work();
        found = true;
      }
      slot.users.fetch_sub(1, std::memory_order_release);
    }
    return found;
  }

  void Loop() {
    while (true) {
      const std::uint64_t seen = posted_.load(std::memory_order_seq_cst);
      if (stopping_.load(std::memory_order_acquire)) return;
      if (Scan()) continue;
      auto posted = [&] {
        return posted_.load(std::memory_order_seq_cst) != seen ||
               stopping_.load(std::memory_order_acquire);
      };
      if (SpinUntil(posted)) continue;
      std::unique_lock<std::mutex> lock(mu_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      wake_.wait(lock, posted);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::array<Slot, kSlots> slots_;
  std::mutex resize_mu_;
  std::mutex mu_;  // guards the sleep of workers on `wake_`
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  // The workers' sleep is the same seq_cst handshake as a Job's: Publish bumps `posted_`, then
  // reads `sleepers_`; a worker bumps `sleepers_` under `mu_`, then reads `posted_`.
  std::atomic<int> sleepers_{0};                      // workers waiting on `wake_`
  alignas(64) std::atomic<std::uint64_t> posted_{0};  // jobs ever posted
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
