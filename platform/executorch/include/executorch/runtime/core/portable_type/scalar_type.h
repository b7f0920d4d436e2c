/*
 * Numbers the element types a tensor can declare, from Byte at 0 to UInt64 at 29, followed by two
 * markers that are not element types.
 */
#pragma once

#include <cstdint>

namespace executorch::runtime::etensor {

// Element type of a tensor, numbered as in serialized programs.
enum class ScalarType : int8_t {
  Byte = 0,
  Char = 1,
  Short = 2,
  Int = 3,
  Long = 4,
  Half = 5,
  Float = 6,
  Double = 7,
  ComplexHalf = 8,
  ComplexFloat = 9,
  ComplexDouble = 10,
  Bool = 11,
  QInt8 = 12,
  QUInt8 = 13,
  QInt32 = 14,
  BFloat16 = 15,
  QUInt4x2 = 16,
  QUInt2x4 = 17,
  Bits1x8 = 18,
  Bits2x4 = 19,
  Bits4x2 = 20,
  Bits8 = 21,
  Bits16 = 22,
  Float8_e5m2 = 23,
  Float8_e4m3fn = 24,
  Float8_e5m2fnuz = 25,
  Float8_e4m3fnuz = 26,
  UInt16 = 27,
  UInt32 = 28,
  UInt64 = 29,
  Undefined = 30,
  // One past Undefined, so it equals the count of the enumerators before it.
  NumOptions = 31,
};

}  // namespace executorch::runtime::etensor
