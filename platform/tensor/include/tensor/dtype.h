#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tensor {

// Element types of a tensor. Block-quantized weights are not tensors of their own dtype: they
// live in the quantized matrix type and are used through `linear`.
enum class DType : std::uint8_t { kF32, kBF16 };

std::string_view DTypeName(DType dtype);
inline std::size_t DTypeSize(DType dtype) { return dtype == DType::kF32 ? 4 : 2; }

// bf16 is the upper half of an f32. Conversion rounds to nearest, ties to even; NaN stays a
// (quiet) NaN instead of rounding into infinity.
inline std::uint16_t f32_to_bf16(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

inline float bf16_to_f32(std::uint16_t value) {
  std::uint32_t bits = static_cast<std::uint32_t>(value) << 16;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

}  // namespace tensor
