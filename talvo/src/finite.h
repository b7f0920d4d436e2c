#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace talvo {

// The index of the first NaN or infinite value of `v`; none when every value is finite. Blocks
// are first tested with a branch-free scan of the exponent bits, so a finite array costs one
// cheap pass.
inline std::optional<std::size_t> FirstNonFinite(std::span<const float> v) {
  constexpr std::size_t kBlock = 1024;
  constexpr std::uint32_t kExponent = 0x7f800000u;  // all ones: infinity or NaN
  for (std::size_t start = 0; start < v.size(); start += kBlock) {
    const std::size_t end = start + kBlock < v.size() ? start + kBlock : v.size();
    std::uint32_t bad = 0;
    for (std::size_t i = start; i < end; ++i) {
      bad |= (std::bit_cast<std::uint32_t>(v[i]) & kExponent) == kExponent;
    }
    if (bad == 0) continue;
    for (std::size_t i = start; i < end; ++i) {
      if (!std::isfinite(v[i])) return i;
    }
  }
  return std::nullopt;
}

}  // namespace talvo
