#pragma once

#include <cstddef>
#include <cstdint>

namespace executorch::runtime {

enum class LogLevel : uint8_t {
  Debug,
  Info,
  Error,
  Fatal,
  NumLevels,
};

namespace internal {

// Formats one log line and hands it to the log sink (standard error unless a capture is
// installed, see etref/log_capture.h). Fatal lines always reach standard error.
void logf(LogLevel level, const char* filename, const char* function, size_t line,
          const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace internal
}  // namespace executorch::runtime

// ET_LOG(Info, "Loaded model from: %s", path);
#define ET_LOG(_level, _format, ...)                                                       \
  ::executorch::runtime::internal::logf(::executorch::runtime::LogLevel::_level, __FILE__, \
                                        __func__, __LINE__, _format __VA_OPT__(, ) __VA_ARGS__)
