/*
 * Walks the samples in order and stops at the first unusable one, building a message for that one
 * alone, so a usable recording costs just a comparison per sample.
 */
#include "sample_range.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace vocarin {

std::optional<std::string> unusableSampleReason(std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    if (std::fabs(v) <= kMaxSampleMagnitude) continue;  // false for NaN too
    std::string what;
    if (std::isnan(v)) {
      what = "NaN";
    } else if (std::isinf(v)) {
      what = "infinite";
    } else {
      char text[32];
      // Shortest digits that read back as the same float, such as 1e+30.
      what.assign(text, std::to_chars(text, text + sizeof text, v).ptr);
    }
    return "sample " + std::to_string(i) + " of " + std::to_string(samples.size()) + " is " + what +
           "; a recording must hold finite samples of magnitude at most 2147483648";
  }
  return std::nullopt;
}

}  // namespace vocarin
