/*
 * Both readers take the same mutex as the writer, and failure returns a copy, so a caller on
 * another thread never holds a reference into the latch.
 */
#include "stream_pipeline_health_manager.h"

#include <stdexcept>

namespace vocarin {

StreamPipelineHealthManager::StreamPipelineHealthManager(ErrorEmitter emitter)
    : emitter_(std::move(emitter)) {
  if (!emitter_) {
    throw std::invalid_argument(
        "StreamPipelineHealthManager initialized with an invalid error emitter");
  }
}

bool StreamPipelineHealthManager::isHealthy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !failure_.has_value();
}

std::optional<std::string> StreamPipelineHealthManager::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void StreamPipelineHealthManager::reportFailure(std::string message) {
  ErrorEmitter emitter;
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return;
    // Copied here and moved below, so the latch keeps its own text for failure() while the emitter
    // receives a separate string.
    failure_ = message;
    emitter = emitter_;
    copy = std::move(message);
  }
  emitter(std::move(copy));
}

}  // namespace vocarin
