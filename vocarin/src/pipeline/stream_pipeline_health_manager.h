#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vocarin {

// Latches the first failure of a stream and hands its message to the error emitter once.
// Later failures are dropped. The mutex is a leaf: it guards the latch only and is released
// before the emitter runs, so the emitter may be slow or report again without deadlock.
class StreamPipelineHealthManager {
 public:
  using ErrorEmitter = std::function<void(std::string)>;

  // Throws std::invalid_argument for an empty emitter.
  explicit StreamPipelineHealthManager(ErrorEmitter emitter);

  bool isHealthy() const;
  // The first failure's message; nullopt while healthy.
  std::optional<std::string> failure() const;
  // The first call records `message` and emits it (exceptions from the emitter pass out);
  // every later call does nothing.
  void reportFailure(std::string message);

 private:
  ErrorEmitter emitter_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace vocarin
