#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A small Grand Central Dispatch of our own: serial queues and a global concurrent queue served
// by a process-wide pool of worker threads, delayed dispatch and counting semaphores. A queue
// lives as long as a reference to it or a block queued on it does, so releasing the last
// reference from one of its own blocks is safe; nothing waits for a thread to end but the
// pool's own shutdown at process exit.
namespace apple::dispatch {

class Queue;
using QueueRef = std::shared_ptr<Queue>;

// A new serial queue labelled `label`, or null when it cannot be made.
QueueRef QueueCreateSerial(std::string label);

// The process's user-initiated global queue: blocks may run at the same time.
QueueRef GlobalUserInitiatedQueue();

// Runs `block` on `queue` as soon as the queue allows (in order, one at a time, on a serial one).
void Async(const QueueRef& queue, std::function<void()> block);

// Runs `block` on `queue` `delay_ns` nanoseconds from now (at once when not positive).
void After(std::int64_t delay_ns, const QueueRef& queue, std::function<void()> block);

// The queue's label.
const std::string& Label(const Queue& queue);

// A counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(long count = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal();
  // Waits up to `timeout_ns` for a signal; true when one was taken.
  bool Wait(std::int64_t timeout_ns);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace apple::dispatch
