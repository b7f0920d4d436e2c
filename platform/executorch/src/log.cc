/*
 * Formats runtime log lines and sends each one either to the installed LogCapture or to stderr.
 * Captures form a stack: constructing one saves the current capture and replaces it, and
 * destroying it puts the saved one back, so they must be destroyed in reverse order of
 * construction. The process-wide mutex guards which capture is installed, while each capture's own
 * mutex guards its records. logf takes them in that order.
 */
#include "executorch/runtime/platform/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "etref/log_capture.h"
#include "executorch/runtime/platform/abort.h"

namespace etref::internal {

// The installed capture. Process-wide with external linkage, so that every copy of this
// library in a process (a shared library and an executable linking it again) uses one.
struct CaptureState {
  std::mutex mutex;
  LogCapture* capture = nullptr;  // guarded by mutex
};

CaptureState& GetCaptureState() {
  static CaptureState state;
  return state;
}

}  // namespace etref::internal

namespace executorch::runtime {

namespace {

char LevelChar(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return 'D';
    case LogLevel::Info:
      return 'I';
    case LogLevel::Error:
      return 'E';
    case LogLevel::Fatal:
      return 'F';
    default:
      return '?';
  }
}

// Returns a pointer into `path`, not a copy: "a/b/log.cc" gives "log.cc", and a path without a
// slash comes back whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

void runtime_abort() { std::abort(); }

namespace internal {

void logf(LogLevel level, const char* filename, const char* function, size_t line,
          const char* format, ...) {
  // Debug lines are compiled in but not emitted, as in release builds of the runtime.
  if (level == LogLevel::Debug) return;
  char stack_buffer[512];
  std::string message;
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up `args`, so a second pass over a long message needs its own copy.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, args);
  va_end(args);
  if (length < 0) {
    // A negative length means formatting failed, and the raw format string is logged instead of
    // losing the line.
    message = format;
  } else if (static_cast<size_t>(length) < sizeof stack_buffer) {
    message.assign(stack_buffer, static_cast<size_t>(length));
  } else {
    // vsnprintf also writes a terminator: a 600-character message needs 601 bytes here and is then
    // trimmed back to 600.
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, copy);
    message.resize(static_cast<size_t>(length));
  }
  va_end(copy);

  const char* base = BaseName(filename);
  {
    etref::internal::CaptureState& state = etref::internal::GetCaptureState();
    // Held while the record is added, so a capture's destructor on another thread waits until the
    // add is done.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.capture != nullptr) {
      state.capture->add({level, base, function, line, message});
      // Fatal lines go on to stderr even when captured, so the reason is visible if the process
      // then aborts.
      if (level != LogLevel::Fatal) return;
    }
  }
  // Set by the first line that reaches stderr, so printed times count from that line and not from
  // process start.
  static const auto start = std::chrono::steady_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // For example, 3661000005 microseconds print as 01:01:01.000005.
  std::fprintf(stderr, "%c %02lld:%02lld:%02lld.%06lld executorch:%s:%zu] %s\n", LevelChar(level),
               static_cast<long long>(us / 3600000000LL),
               static_cast<long long>(us / 60000000LL % 60),
               static_cast<long long>(us / 1000000LL % 60), static_cast<long long>(us % 1000000LL),
               base, line, message.c_str());
  if (level == LogLevel::Fatal) std::fflush(stderr);
}

}  // namespace internal
}  // namespace executorch::runtime

namespace etref {

LogCapture::LogCapture() {
  internal::CaptureState& state = internal::GetCaptureState();
  std::lock_guard<std::mutex> lock(state.mutex);
  previous_ = state.capture;
  state.capture = this;
}

LogCapture::~LogCapture() {
  internal::CaptureState& state = internal::GetCaptureState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.capture = previous_;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

// The message must match in full, not as a substring; an empty `function` matches records from any
// function.
bool LogCapture::contains(executorch::runtime::LogLevel level, std::string_view message,
                          std::string_view function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogRecord& record : records_) {
    if (record.level == level && record.message == message &&
        (function.empty() || record.function == function)) {
      return true;
    }
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void LogCapture::add(LogRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace etref
