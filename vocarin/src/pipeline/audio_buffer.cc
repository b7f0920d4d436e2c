/*
 * Hands samples from pushing threads to a waiting consumer through one vector under a mutex.
 * Pushes append, and the consumer takes everything at once; after trySetFinished it still receives
 * what was queued before it is told the end.
 */
#include "audio_buffer.h"

namespace vocarin {

bool AudioBuffer::push(const InternalStreamAudioChunk& chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || chunk.data == nullptr || chunk.sample_count == 0) return false;
    if (sample_rate_ && *sample_rate_ != chunk.sample_rate) return false;
    sample_rate_ = chunk.sample_rate;
    samples_.insert(samples_.end(), chunk.data, chunk.data + chunk.sample_count);
  }
  wake_up_.notify_one();
  return true;
}

bool AudioBuffer::popAll(std::vector<float>& out, int32_t& sample_rate) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a push made before the wait
  // is not missed and a spurious wake-up does no harm.
  wake_up_.wait(lock, [this] { return !samples_.empty() || finished_; });
  if (samples_.empty()) return false;
  out.clear();
  // The swap passes the batch on without copying and leaves the cleared vector's capacity to later
  // pushes.
  out.swap(samples_);
  sample_rate = sample_rate_.value_or(0);
  return true;
}

size_t AudioBuffer::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

bool AudioBuffer::trySetFinished() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    finished_ = true;
  }
  wake_up_.notify_all();
  return true;
}

bool AudioBuffer::isFinishedAndEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_ && samples_.empty();
}

}  // namespace vocarin
