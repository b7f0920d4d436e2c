/*
 * Keeps a list of pieces that tie runs of flat samples to their places in the stream. append grows
 * the list at the flat end, the conversions look positions up in it, and the trims drop or shorten
 * pieces at the front. When a trim removes the last piece, a flat and stream anchor pair takes
 * over, so conversions and start positions carry on from there. The flat end survives trims and
 * goes back to zero only in clear.
 */
#include "flat_to_stream_map.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vocarin {

FlatToStreamMap::FlatToStreamMap(int32_t sample_rate_hz) : sample_rate_hz_(sample_rate_hz) {
  if (sample_rate_hz <= 0) {
    // The rate is the divisor in msFromSamples, so zero must not get through.
    throw std::runtime_error("FlatToStreamMap: sample_rate_hz must be positive, got " +
                             std::to_string(sample_rate_hz));
  }
}

void FlatToStreamMap::append(size_t count, int64_t stream_start_sample) {
  if (count == 0) return;
  if (stream_start_sample < 0) {
    throw std::invalid_argument("FlatToStreamMap requires stream_start_sample >= 0");
  }
  const int64_t n = static_cast<int64_t>(count);
  // With {0, 0, 100} stored, a start of 100 extends that piece to 150 for 50 more samples, while a
  // start of 500 leaves a gap and adds {100, 500, 50}.
  if (!spans_.empty() && spans_.back().stream_start + spans_.back().length == stream_start_sample) {
    spans_.back().length += n;
  } else {
    spans_.push_back({flat_end_, stream_start_sample, n});
  }
  flat_end_ += n;
}

int64_t FlatToStreamMap::streamSampleFromFlatSample(int64_t s) const {
  if (spans_.empty()) return s + empty_stream_position_ - empty_flat_position_;
  // Finds the first piece that ends after s. With {0, 0, 100} and {100, 500, 50}, s = 100 falls in
  // the second and gives 500; s = 170 is past both and gives 570 from the last one.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), s, [](int64_t value, const Span& span) {
    return value < span.flat_start + span.length;
  });
  const Span& span = it == spans_.end() ? spans_.back() : *it;
  return s - span.flat_start + span.stream_start;
}

int64_t FlatToStreamMap::flatToStreamMs(int64_t flat_ms) const {
  return msFromSamples(streamSampleFromFlatSample(samplesFromMs(flat_ms)));
}

int64_t FlatToStreamMap::trimToFlatTimeMs(int64_t flat_ms) {
  return trimToFlatSample(samplesFromMs(flat_ms));
}

int64_t FlatToStreamMap::trimToFlatSample(int64_t t) {
  if (spans_.empty() || spans_.front().flat_start >= t) return 0;
  const int64_t old_start = spans_.front().flat_start;
  const int64_t x = std::min(t, flat_end_);
  // Taken before the erase, since the lookup needs the pieces that are about to go.
  const int64_t y = streamSampleFromFlatSample(x);
  auto keep = std::find_if(spans_.begin(), spans_.end(),
                           [x](const Span& span) { return span.flat_start + span.length > x; });
  spans_.erase(spans_.begin(), keep);
  // The cut falls inside this piece, so both starts move by the same amount: trimming {100, 500,
  // 50} to 120 leaves {120, 520, 30}.
  if (!spans_.empty() && spans_.front().flat_start < x) {
    Span& first = spans_.front();
    const int64_t cut = x - first.flat_start;
    first.stream_start += cut;
    first.length -= cut;
    first.flat_start = x;
  }
  if (spans_.empty()) {
    empty_flat_position_ = x;
    empty_stream_position_ = y;
  }
  return flatStartSample() - old_start;
}

int64_t FlatToStreamMap::trimToStreamTime(int64_t stream_ms) {
  if (spans_.empty()) return 0;
  return trimToStreamSample(samplesFromMs(stream_ms));
}

int64_t FlatToStreamMap::trimToStreamSample(int64_t t) {
  if (spans_.empty() || spans_.front().stream_start >= t) return 0;
  const int64_t old_start = spans_.front().flat_start;
  const int64_t x = flat_end_;
  const int64_t y = streamSampleFromFlatSample(x);
  auto keep = std::find_if(spans_.begin(), spans_.end(),
                           [t](const Span& span) { return span.stream_start + span.length > t; });
  spans_.erase(spans_.begin(), keep);
  // Where t lies in a gap, the first kept piece already starts after it and stays whole.
  if (!spans_.empty() && spans_.front().stream_start < t) {
    Span& first = spans_.front();
    const int64_t cut = t - first.stream_start;
    first.flat_start += cut;
    first.length -= cut;
    first.stream_start = t;
  }
  if (spans_.empty()) {
    empty_flat_position_ = x;
    empty_stream_position_ = std::min(y, t);
  }
  return flatStartSample() - old_start;
}

int64_t FlatToStreamMap::flatStartSample() const {
  // After a trim that removed every piece this equals flat_end_, where the next append starts.
  return spans_.empty() ? empty_flat_position_ : spans_.front().flat_start;
}

int64_t FlatToStreamMap::streamStartMs() const {
  return msFromSamples(spans_.empty() ? empty_stream_position_ : spans_.front().stream_start);
}

int64_t FlatToStreamMap::streamEndMs() const {
  return msFromSamples(spans_.empty() ? empty_stream_position_
                                      : spans_.back().stream_start + spans_.back().length);
}

void FlatToStreamMap::clear() {
  spans_.clear();
  empty_flat_position_ = 0;
  empty_stream_position_ = 0;
  flat_end_ = 0;
}

}  // namespace vocarin
