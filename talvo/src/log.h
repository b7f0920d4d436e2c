#pragma once

#include <functional>
#include <span>
#include <string_view>

// Structured log events of the speech-synthesis code: a level, a target naming the module, a
// message and named fields. Events go to one process-wide sink; with none installed (the
// default) they are dropped.
namespace talvo::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

struct Field {
  std::string_view name;
  std::string_view value;
};

// Borrowed for the duration of the sink call only.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` (empty: drop events) and returns the previous one. Safe from any thread; a
// sink may be called from several threads at once.
Sink set_sink(Sink sink);

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

}  // namespace talvo::log
