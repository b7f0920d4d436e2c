/*
 * Hands each event to one process-wide sink, held as a shared pointer that is swapped and copied
 * under a mutex.
 */
#include "log.h"

#include <memory>
#include <mutex>
#include <utility>

namespace talvo::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

// Replaced whole on set_sink, so emit can call a sink without holding the mutex.
std::shared_ptr<const Sink>& CurrentSink() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::shared_ptr<const Sink> prev = std::exchange(CurrentSink(), std::move(next));
  return prev ? *prev : Sink();
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // The copy keeps this sink alive through the call below even if set_sink replaces it
    // meanwhile, so a replaced sink may still receive an event.
    sink = CurrentSink();
  }
  if (sink) (*sink)(Event{level, target, message, fields});
}

}  // namespace talvo::log
