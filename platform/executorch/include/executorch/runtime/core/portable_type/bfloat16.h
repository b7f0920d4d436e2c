#pragma once

#include <cstdint>
#include <cstring>

namespace executorch::runtime::etensor {

namespace internal {

inline float bf16_bits_to_float(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Upper half of the float's bits, rounded to nearest even; NaN becomes the quiet 0x7FC0.
inline uint16_t float_to_bf16_bits(float f) {
  if (f != f) return 0x7FC0;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

}  // namespace internal

// Brain floating point element: the upper 16 bits of a float.
struct alignas(2) BFloat16 {
  uint16_t x = 0;

  struct from_bits_t {};
  static constexpr from_bits_t from_bits() { return from_bits_t(); }

  BFloat16() = default;
  constexpr BFloat16(uint16_t bits, from_bits_t) : x(bits) {}
  /* implicit */ BFloat16(float value) : x(internal::float_to_bf16_bits(value)) {}
  operator float() const { return internal::bf16_bits_to_float(x); }
};

}  // namespace executorch::runtime::etensor
