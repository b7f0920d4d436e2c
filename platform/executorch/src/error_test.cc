/*
 * Checks the numbers and names of the error, tag and scalar type enums, and the conversions
 * between float and the two 16-bit floating-point types. The enum tests compare against literals
 * written out here, so renumbering an enumerator fails a test even though everything still
 * compiles. The conversion tests mostly compare bit patterns, which tell -0.0 from 0.0 and can be
 * checked for NaN, where float equality cannot. One test reads a golden file from
 * EXECUTORCH_TESTDATA, which the build has to define as a directory path.
 */
#include "executorch/runtime/core/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "executorch/runtime/core/exec_aten/exec_aten.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/core/tag.h"

namespace {

using executorch::aten::BFloat16;
using executorch::aten::Half;
using executorch::aten::ScalarType;
using executorch::runtime::Error;
using executorch::runtime::Tag;

TEST(Error, NumbersAndNamesMatchTheRuntimeTable) {
  struct Row {
    uint32_t code;
    Error error;
    const char* text;
  };
  const std::vector<Row> rows = {
      {0x00, Error::Ok, "Error::Ok"},
      {0x01, Error::Internal, "Error::Internal"},
      {0x02, Error::InvalidState, "Error::InvalidState"},
      {0x03, Error::EndOfMethod, "Error::EndOfMethod"},
      {0x10, Error::NotSupported, "Error::NotSupported"},
      {0x11, Error::NotImplemented, "Error::NotImplemented"},
      {0x12, Error::InvalidArgument, "Error::InvalidArgument"},
      {0x13, Error::InvalidType, "Error::InvalidType"},
      {0x14, Error::OperatorMissing, "Error::OperatorMissing"},
      {0x15, Error::RegistrationExceedingMaxKernels, "Error::RegistrationExceedingMaxKernels"},
      {0x16, Error::RegistrationAlreadyRegistered, "Error::RegistrationAlreadyRegistered"},
      {0x20, Error::NotFound, "Error::NotFound"},
      {0x21, Error::MemoryAllocationFailed, "Error::MemoryAllocationFailed"},
      {0x22, Error::AccessFailed, "Error::AccessFailed"},
      {0x23, Error::InvalidProgram, "Error::InvalidProgram"},
      {0x24, Error::InvalidExternalData, "Error::InvalidExternalData"},
      {0x25, Error::OutOfResources, "Error::OutOfResources"},
      {0x30, Error::DelegateInvalidCompatibility, "Error::DelegateInvalidCompatibility"},
      {0x31, Error::DelegateMemoryAllocationFailed, "Error::DelegateMemoryAllocationFailed"},
      {0x32, Error::DelegateInvalidHandle, "Error::DelegateInvalidHandle"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(row.error), row.code) << row.text;
    // Goes from the raw number to the name, while the check above goes from enumerator to number,
    // so a row passes only if all three agree. to_string is found through its argument's
    // namespace.
    EXPECT_STREQ(to_string(static_cast<Error>(row.code)), row.text) << row.code;
  }
}

TEST(Error, CodesOutsideTheTableAreUnknown) {
  // Includes the first free number after each block: 0x04, 0x17, 0x26 and 0x33.
  for (uint32_t code : {0x04u, 0x0Fu, 0x17u, 0x26u, 0x33u, 51u, 0xFFu, 0xFFFFFFFFu}) {
    EXPECT_STREQ(to_string(static_cast<Error>(code)), "Error::Unknown") << code;
  }
}

TEST(Tag, NumberingMatchesSerializedPrograms) {
  EXPECT_EQ(static_cast<int>(Tag::None), 0);
  EXPECT_EQ(static_cast<int>(Tag::Tensor), 1);
  EXPECT_EQ(static_cast<int>(Tag::Double), 3);
  EXPECT_EQ(static_cast<int>(Tag::Int), 4);
  EXPECT_EQ(static_cast<int>(Tag::Bool), 5);
  EXPECT_EQ(static_cast<int>(Tag::ListOptionalTensor), 11);
}

TEST(ScalarType, NumberingNamesAndElementSizes) {
  struct Row {
    int value;
    ScalarType type;
    const char* name;
    size_t size;
  };
  const std::vector<Row> rows = {
      {0, ScalarType::Byte, "Byte", 1},
      {1, ScalarType::Char, "Char", 1},
      {2, ScalarType::Short, "Short", 2},
      {3, ScalarType::Int, "Int", 4},
      {4, ScalarType::Long, "Long", 8},
      {5, ScalarType::Half, "Half", 2},
      {6, ScalarType::Float, "Float", 4},
      {7, ScalarType::Double, "Double", 8},
      {8, ScalarType::ComplexHalf, "ComplexHalf", 4},
      {9, ScalarType::ComplexFloat, "ComplexFloat", 8},
      {10, ScalarType::ComplexDouble, "ComplexDouble", 16},
      {11, ScalarType::Bool, "Bool", 1},
      {12, ScalarType::QInt8, "QInt8", 1},
      {13, ScalarType::QUInt8, "QUInt8", 1},
      {14, ScalarType::QInt32, "QInt32", 4},
      {15, ScalarType::BFloat16, "BFloat16", 2},
      {22, ScalarType::Bits16, "Bits16", 2},
      {27, ScalarType::UInt16, "UInt16", 2},
      {28, ScalarType::UInt32, "UInt32", 4},
      {29, ScalarType::UInt64, "UInt64", 8},
  };
  // Every type listed here needs both a name and a size; the markers are checked separately below
  // because elementSize aborts for Undefined.
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<int>(row.type), row.value) << row.name;
    EXPECT_STREQ(executorch::runtime::toString(row.type), row.name);
    EXPECT_EQ(executorch::runtime::elementSize(row.type), row.size) << row.name;
  }
  EXPECT_STREQ(executorch::runtime::toString(ScalarType::Undefined), "Undefined");
  EXPECT_STREQ(executorch::runtime::toString(ScalarType::NumOptions), "UNKNOWN_SCALAR");
  // ScalarType is stored as a signed int8_t, so a lookup has to reject values below zero as well
  // as those past the end.
  EXPECT_STREQ(executorch::runtime::toString(static_cast<ScalarType>(-1)), "UNKNOWN_SCALAR");
  EXPECT_STREQ(executorch::runtime::toString(static_cast<ScalarType>(100)), "UNKNOWN_SCALAR");
}

TEST(ScalarTypeDeathTest, ElementSizeOfAnUndefinedTypeAborts) {
  // The statement runs in a child process, and the text must match what that process writes to
  // standard error; 30 is the number of Undefined.
  EXPECT_DEATH(executorch::runtime::elementSize(ScalarType::Undefined), "Unknown ScalarType 30");
}

// Copies the bytes with memcpy because reading a float through an integer pointer would break the
// aliasing rules.
uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(Half, ConvertsWithRoundToNearestEven) {
  struct Row {
    float value;
    uint16_t bits;
  };
  // The largest finite half is 65504, and the next step would be 65536. Their midpoint, 65520, is
  // a tie that goes to infinity, while 65519 still rounds down. At the small end 2^-24 is the
  // smallest subnormal: 2^-25 is half of it and ties to the even 0, but 3 * 2^-26 is three
  // quarters of it and rounds up to 1.
  const std::vector<Row> rows = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {0.5f, 0x3800},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(3.0f, -26), 0x0001},
      {std::ldexp(1.0f, -14), 0x0400},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie: stays even
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie: rounds up to even
      {INFINITY, 0x7C00},
      {-0.0f, 0x8000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Half(row.value).x, row.bits) << row.value;
  }
  EXPECT_EQ(static_cast<float>(Half(0x0001, Half::from_bits())), std::ldexp(1.0f, -24));
  EXPECT_EQ(static_cast<float>(Half(0x7BFF, Half::from_bits())), 65504.0f);
  // 0x3555 has exponent field 13 and mantissa 341, which gives (1 + 341/1024) * 2^-2 =
  // 0.333251953125.
  EXPECT_EQ(static_cast<float>(Half(0x3555, Half::from_bits())), 0.333251953125f);
  EXPECT_TRUE(std::isnan(static_cast<float>(Half(NAN))));
  // Every finite half survives a round trip through float.
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    // An exponent field of all ones means infinity or NaN. NaNs are left out because converting
    // back yields one fixed mantissa, so their other bits would not survive.
    if ((bits & 0x7C00) == 0x7C00) continue;
    const Half h(static_cast<uint16_t>(bits), Half::from_bits());
    // ASSERT stops at the first mismatch, where EXPECT could report tens of thousands.
    ASSERT_EQ(Half(static_cast<float>(h)).x, bits) << bits;
  }
}

// Goldens from numpy's float32 -> float16 conversion (testdata/make_half_golden.py).
TEST(Half, MatchesNumpyOnGoldenValues) {
  std::ifstream golden(std::string(EXECUTORCH_TESTDATA) + "/half_golden.txt");
  ASSERT_TRUE(golden.is_open());
  std::string line;
  size_t checked = 0;
  while (std::getline(golden, line)) {
    if (line.empty() || line[0] == '#') continue;
    uint32_t float_bits = 0;
    unsigned half_bits = 0;
    // Both columns are hexadecimal bit patterns, float first and half second.
    ASSERT_EQ(std::sscanf(line.c_str(), "%x %x", &float_bits, &half_bits), 2) << line;
    ASSERT_EQ(Half(FromBits(float_bits)).x, half_bits) << line;
    ++checked;
  }
  // Without a minimum count, an empty or cut-off golden file would pass with little or nothing
  // compared.
  EXPECT_GT(checked, 2000u);
}

TEST(BFloat16, KeepsTheUpperBitsRoundedToNearestEven) {
  EXPECT_EQ(BFloat16(1.0f).x, 0x3F80);
  // Conversion adds 0x7FFF plus the lowest kept bit, then drops 16 bits. Here that bit is 0, so
  // the sum is 0x3F80FFFF and 0x3F80 stays.
  EXPECT_EQ(BFloat16(FromBits(0x3F808000)).x, 0x3F80);  // tie, even stays
  // The lowest kept bit is 1, so 0x8000 is added in all; the sum 0x3F820000 carries into the upper
  // half.
  EXPECT_EQ(BFloat16(FromBits(0x3F818000)).x, 0x3F82);  // tie, odd rounds up
  // One unit above the tie is enough to carry: 0x3F808001 + 0x7FFF = 0x3F810000.
  EXPECT_EQ(BFloat16(FromBits(0x3F808001)).x, 0x3F81);
  EXPECT_EQ(BFloat16(NAN).x, 0x7FC0);
  EXPECT_EQ(Bits(static_cast<float>(BFloat16(0xC0A0, BFloat16::from_bits()))), 0xC0A00000u);
}

}  // namespace
