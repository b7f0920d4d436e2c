#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "executorch/runtime/platform/log.h"

namespace etref {

struct LogRecord {
  executorch::runtime::LogLevel level;
  std::string file;      // base name of the source file
  std::string function;  // the function that logged
  size_t line;
  std::string message;
};

// While alive, collects every ET_LOG line of the process instead of printing it (Fatal lines
// are printed as well). Captures nest: the innermost one receives the lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Whether a line of `level` from `function` (any, when empty) has exactly `message`.
  bool contains(executorch::runtime::LogLevel level, std::string_view message,
                std::string_view function = {}) const;
  void clear();

  // Called by the logger.
  void add(LogRecord record);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogCapture* previous_;
};

}  // namespace etref
