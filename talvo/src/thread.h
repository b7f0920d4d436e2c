#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/expected.h"

namespace talvo {

// An operating-system thread whose body may fail without taking the process down: an exception
// that leaves the body is caught on the thread and reported by `join` instead of terminating.
// The owner joins it; a thread still running when its `Thread` is destroyed is joined there,
// never detached, so the owner must make sure the body ends.
class Thread {
 public:
  // Starts `body` on a new thread; none when the system cannot start one.
  static std::optional<Thread> spawn(std::function<void()> body);

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  ~Thread();

  // Waits for the body to end. Success when it returned; otherwise the text of the exception
  // that escaped it. Joins once: later calls succeed at once.
  [[nodiscard]] base::Expected<void, std::string> join();

 private:
  explicit Thread(std::thread thread, std::shared_ptr<std::string> failure);

  std::thread thread_;
  // Written by the thread before it ends, read after the join.
  std::shared_ptr<std::string> failure_;
};

}  // namespace talvo
