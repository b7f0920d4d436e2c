#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vocarin {

// The one sample rate that streams and transcriptions take (mono, 16 kHz).
inline constexpr int32_t kPcmSampleRate = 16000;

// The samples a processor holds, with their absolute position on its flat timeline. Grows at
// the back, shrinks from the front. Times convert with int64 arithmetic truncating toward
// zero: ms = sample x 1000 / rate.
class FlatAudioBuffer {
 public:
  // Throws std::runtime_error for a rate <= 0.
  explicit FlatAudioBuffer(int32_t sample_rate_hz);

  // Throws std::invalid_argument for a null `data` with `count` > 0.
  void append(const float* data, size_t count);

  // Drops held samples before the absolute sample (or time); returns how many were dropped.
  // An empty buffer never moves.
  int64_t trimToTimeMs(int64_t ms);
  int64_t trimToSample(int64_t sample);

  int64_t samplesFromMs(int64_t ms) const { return ms * sample_rate_hz_ / 1000; }
  int64_t msFromSamples(int64_t samples) const { return samples * 1000 / sample_rate_hz_; }
  // A time measured from the start of the held audio, moved onto the flat timeline.
  int64_t absoluteTimeMsFromRelativeTimeMs(int64_t ms) const;

  int64_t startSample() const { return start_sample_; }
  int64_t endSample() const { return start_sample_ + static_cast<int64_t>(samples_.size()); }
  int64_t startMs() const { return msFromSamples(startSample()); }
  int64_t endMs() const { return msFromSamples(endSample()); }
  int64_t lengthMs() const { return msFromSamples(static_cast<int64_t>(samples_.size())); }
  std::span<const float> samples() const { return samples_; }
  size_t sampleCount() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  int32_t sampleRateHz() const { return sample_rate_hz_; }

  // Drops everything and starts the timeline again at 0.
  void clear();

 private:
  int32_t sample_rate_hz_;
  int64_t start_sample_ = 0;
  std::vector<float> samples_;
};

}  // namespace vocarin
