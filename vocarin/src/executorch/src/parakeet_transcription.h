#pragma once

#include <cstdint>

namespace vocarin {

// Milliseconds of encoder frame `frame` for frames of `frame_seconds`: the double
// (frame_seconds x frame) x 1000.0 truncated toward zero, in that order, so 0.08 s x 803 is
// 64239 ms, one less than the exact product.
inline int64_t encoderFramesToMs(double frame_seconds, int64_t frame) {
  return static_cast<int64_t>((frame_seconds * static_cast<double>(frame)) * 1000.0);
}

}  // namespace vocarin
