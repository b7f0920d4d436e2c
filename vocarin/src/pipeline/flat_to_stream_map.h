#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vocarin {

// Where each piece of a processor's flat timeline lies on the stream timeline. Pieces are
// contiguous on the flat side and increasing, possibly with gaps, on the stream side; pieces
// contiguous on both sides are merged. Lookups are binary searches; conversions truncate
// toward zero (sample = ms x rate / 1000, ms = sample x 1000 / rate).
class FlatToStreamMap {
 public:
  struct Span {
    int64_t flat_start = 0;
    int64_t stream_start = 0;
    int64_t length = 0;  // > 0
  };

  // Throws std::runtime_error for a rate <= 0.
  explicit FlatToStreamMap(int32_t sample_rate_hz);

  // Maps the next `count` flat samples to the stream samples from `stream_start_sample` on.
  // Throws std::invalid_argument for a negative start.
  void append(size_t count, int64_t stream_start_sample);

  // A flat position inside a piece maps into it; past the end it keeps the last piece's
  // offset, before the first the first piece's; with no piece, the anchor left by the last
  // trim applies.
  int64_t flatToStreamMs(int64_t flat_ms) const;
  int64_t streamSampleFromFlatSample(int64_t flat_sample) const;

  // Forget the mapping before a flat (or stream) position; return the flat samples forgotten.
  int64_t trimToFlatTimeMs(int64_t flat_ms);
  int64_t trimToFlatSample(int64_t flat_sample);
  int64_t trimToStreamTime(int64_t stream_ms);
  int64_t trimToStreamSample(int64_t stream_sample);

  int64_t samplesFromMs(int64_t ms) const { return ms * sample_rate_hz_ / 1000; }
  int64_t msFromSamples(int64_t samples) const { return samples * 1000 / sample_rate_hz_; }

  bool empty() const { return spans_.empty(); }
  int64_t flatStartSample() const;
  int64_t flatStartMs() const { return msFromSamples(flatStartSample()); }
  int64_t flatEndSample() const { return flat_end_; }
  int64_t flatEndMs() const { return msFromSamples(flat_end_); }
  int64_t streamStartMs() const;
  int64_t streamEndMs() const;
  const std::vector<Span>& spans() const { return spans_; }

  void clear();

 private:
  int32_t sample_rate_hz_;
  int64_t empty_flat_position_ = 0;
  int64_t empty_stream_position_ = 0;
  int64_t flat_end_ = 0;
  std::vector<Span> spans_;
};

}  // namespace vocarin
