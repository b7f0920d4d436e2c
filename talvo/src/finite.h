#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace talvo {

// The index of the first NaN or infinite value of `v`; none when every value is finite. Whole
// blocks are first tested with a branch-free scan of the exponent bits that the compiler
// vectorises, so a finite array costs one cheap pass.
inline std::optional<std::size_t> FirstNonFinite(std::span<const float> v) {
  constexpr std::size_t kBlock = 256;
  std::size_t start = 0;
  for (; start + kBlock <= v.size(); start += kBlock) {
    std::int32_t bad = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The magnitude's bits order as the magnitude; infinity is 0x7f800000, NaNs above it.
      const auto magnitude =
          static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(v[start + i]) & 0x7fffffffu);
      bad |= magnitude > 0x7f7fffff ? 1 : 0;
    }
    if (bad != 0) break;
  }
  for (std::size_t i = start; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return i;
  }
  return std::nullopt;
}

}  // namespace talvo
