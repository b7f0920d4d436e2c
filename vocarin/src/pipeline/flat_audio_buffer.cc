/*
 * Appends samples at the back and drops them from the front while tracking the absolute position
 * of the first one held. Trimming moves that position by exactly the number of samples erased, so
 * the remaining samples keep their places on the timeline.
 */
#include "flat_audio_buffer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vocarin {

FlatAudioBuffer::FlatAudioBuffer(int32_t sample_rate_hz) : sample_rate_hz_(sample_rate_hz) {
  if (sample_rate_hz <= 0) {
    throw std::runtime_error("FlatAudioBuffer: sample_rate_hz must be positive, got " +
                             std::to_string(sample_rate_hz));
  }
}

void FlatAudioBuffer::append(const float* data, size_t count) {
  // Tested before the pointer, so a null pointer with a zero count is accepted.
  if (count == 0) return;
  if (data == nullptr) {
    throw std::invalid_argument("FlatAudioBuffer requires non-null data for non-empty append");
  }
  samples_.insert(samples_.end(), data, data + count);
}

int64_t FlatAudioBuffer::trimToTimeMs(int64_t ms) { return trimToSample(samplesFromMs(ms)); }

int64_t FlatAudioBuffer::trimToSample(int64_t sample) {
  if (samples_.empty() || start_sample_ >= sample) return 0;
  // Stops at the end of the held audio: holding [19200, 24000), a trim to 80000 drops 4800 and
  // leaves the start at 24000.
  const int64_t new_start = std::min(sample, endSample());
  const int64_t dropped = new_start - start_sample_;
  // erase moves the kept samples to the front of the same storage.
  samples_.erase(samples_.begin(), samples_.begin() + dropped);
  start_sample_ = new_start;
  return dropped;
}

int64_t FlatAudioBuffer::absoluteTimeMsFromRelativeTimeMs(int64_t ms) const {
  return (start_sample_ + ms * sample_rate_hz_ / 1000) * 1000 / sample_rate_hz_;
}

void FlatAudioBuffer::clear() {
  samples_.clear();
  start_sample_ = 0;
}

}  // namespace vocarin
