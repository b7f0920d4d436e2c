#pragma once

#include <string>
#include <string_view>

namespace orlix::diagnostics {

// 0 errors only ... 4 everything.
using LogLevel = int;

// Writes the library's diagnostics to standard error when their level is at most its own.
class Logger {
 public:
  Logger(LogLevel level, std::string name);

  LogLevel level() const { return level_; }
  const std::string& name() const { return name_; }
  void Log(LogLevel level, std::string_view message) const;

 private:
  LogLevel level_;
  std::string name_;
};

}  // namespace orlix::diagnostics
