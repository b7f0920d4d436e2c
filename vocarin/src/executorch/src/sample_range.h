#pragma once

#include <optional>
#include <span>
#include <string>

namespace vocarin {

// The largest sample magnitude a recording may hold. Full scale is 1.0; the bound leaves room
// for integer samples handed over unscaled (32-bit ones reach 2^31), and keeps the front end's
// sums and squares over a window of samples far from overflowing float into infinity and NaN,
// which would end in an empty transcript reported as success.
inline constexpr float kMaxSampleMagnitude = 2147483648.0f;

// For the first sample that is NaN, infinite or beyond kMaxSampleMagnitude in magnitude, why
// the samples cannot be transcribed ("sample 3 of 16000 is NaN; ..."); nothing when every
// sample can.
std::optional<std::string> unusableSampleReason(std::span<const float> samples);

}  // namespace vocarin
