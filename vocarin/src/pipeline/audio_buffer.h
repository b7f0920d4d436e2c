#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "stream_audio.h"

namespace vocarin {

// The queue of samples between the thread that pushes a stream's audio and its worker. No
// upper bound: when the worker falls behind, samples accumulate and reach it as one batch.
// The mutex is a leaf, held only for queue operations, never while the pipeline runs.
class AudioBuffer {
 public:
  // Copies the samples to the end of the queue and wakes the worker. Refuses (false) a null or
  // empty chunk, a chunk after trySetFinished, and a rate other than the first chunk's.
  bool push(const InternalStreamAudioChunk& chunk);
  // Waits for samples or the end; moves the whole queue into `out`, sets `sample_rate` and
  // answers true, or answers false once finished and drained.
  bool popAll(std::vector<float>& out, int32_t& sample_rate);
  size_t size() const;
  // Marks the end of the stream once (true the first time) and wakes every waiter.
  bool trySetFinished();
  bool isFinishedAndEmpty() const;

 private:
  std::vector<float> samples_;
  std::optional<int32_t> sample_rate_;
  mutable std::mutex mutex_;
  std::condition_variable wake_up_;
  bool finished_ = false;
};

}  // namespace vocarin
