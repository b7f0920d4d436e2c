/*
 * Runs a body on a `std::thread` and hands the text of an escaped exception to the joiner through
 * a shared string. The thread writes it before ending and `join` reads it afterwards, so no lock
 * is needed. An empty string means success.
 */
#include "thread.h"

#include <cxxabi.h>

#include <exception>
#include <system_error>
#include <utility>

namespace talvo {

namespace {

// What a caught exception says about itself.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::optional<Thread> Thread::spawn(std::function<void()> body) {
  auto failure = std::make_shared<std::string>();
  try {
    std::thread t([body = std::move(body), failure]() mutable {
      try {
        body();
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind through us
      } catch (...) {
        *failure = describe(std::current_exception());
        // An exception may carry no text, which `join` would take for success.
        if (failure->empty()) *failure = "unknown exception";
      }
    });
    return Thread(std::move(t), std::move(failure));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

Thread::Thread(std::thread thread, std::shared_ptr<std::string> failure)
    : thread_(std::move(thread)), failure_(std::move(failure)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable `std::thread` terminates the process, so the old body is waited
    // for first.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

base::Expected<void, std::string> Thread::join() {
  if (!thread_.joinable()) return {};
  thread_.join();
  if (failure_ && !failure_->empty()) {
    return base::Unexpected(std::exchange(*failure_, std::string()));
  }
  return {};
}

}  // namespace talvo
