/*
 * Checks the tensor encodings against stored golden files, byte for byte when encoding and bit for
 * bit when decoding, and then against computed expectations where no golden is used. The format
 * tests loop over kFormats, so a new entry there joins them and needs its own golden files. The
 * other tests cover half-float rounding at the edges of the range, non-finite and extreme input,
 * and the sizes that RowBytes must refuse.
 */
#include "tensor/quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testdata_reader.h"

namespace tensor {
namespace {

// has_deq is false when there is no golden for decoding; the dequantize test then skips the
// format.
struct Format {
  GgmlType type;
  const char* file;  // testdata/ggml_<file>.q / .deq
  bool has_deq;
};

const std::vector<Format> kFormats = {
    {GgmlType::kQ4_0, "q4_0", true}, {GgmlType::kQ4_1, "q4_1", true},
    {GgmlType::kQ5_0, "q5_0", true}, {GgmlType::kQ5_1, "q5_1", true},
    {GgmlType::kQ8_0, "q8_0", true}, {GgmlType::kQ8_1, "q8_1", false},
    {GgmlType::kQ4K, "q4_K", true},  {GgmlType::kQ5K, "q5_K", true},
    {GgmlType::kQ6K, "q6_K", true},  {GgmlType::kQ8K, "q8_K", true},
};

// Goldens come from the reference quantizers of the GGML library (testdata/make_ggml_goldens.sh).
TEST(BlockFormats, QuantizeBitExactWithGgml) {
  const std::vector<float> input = ReadTestFloats("testdata/ggml_input.f32");
  // 1280 values make 40 blocks of 32 or 5 of 256, so the one input fits each format in the list.
  ASSERT_EQ(input.size(), 1280u);
  for (const Format& f : kFormats) {
    const std::vector<uint8_t> golden = ReadTestFile(std::string("testdata/ggml_") + f.file + ".q");
    ASSERT_EQ(RowBytes(f.type, input.size()), golden.size()) << f.file;
    std::vector<uint8_t> ours(golden.size());
    QuantizeRow(f.type, input.data(), ours.data(), input.size());
    const size_t bb = InfoOf(f.type).block_bytes;
    // Comparing block by block makes a failure name the block at fault.
    for (size_t b = 0; b < golden.size() / bb; ++b) {
      EXPECT_EQ(0, std::memcmp(ours.data() + b * bb, golden.data() + b * bb, bb))
          << f.file << " block " << b;
    }
  }
}

TEST(BlockFormats, DequantizeBitExactWithGgml) {
  for (const Format& f : kFormats) {
    if (!f.has_deq) continue;
    const std::vector<uint8_t> q = ReadTestFile(std::string("testdata/ggml_") + f.file + ".q");
    const std::vector<float> golden =
        ReadTestFloats(std::string("testdata/ggml_") + f.file + ".deq");
    std::vector<float> ours(golden.size());
    DequantizeRow(f.type, q.data(), ours.data(), ours.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      // Comparing bytes tells 0 from -0 and lets identical NaNs match, which == would not. The
      // counter rises on each mismatch, but only the first five are printed.
      if (std::memcmp(&ours[i], &golden[i], 4) != 0 && mismatches++ < 5) {
        ADD_FAILURE() << f.file << " value " << i << ": " << ours[i] << " vs " << golden[i];
      }
    }
    EXPECT_EQ(mismatches, 0u) << f.file;
  }
}

// q8_1 has no decoding golden, so its output is compared with the original input within the
// quantization error.
TEST(BlockFormats, Q8_1DequantizesToScaleTimesLevels) {
  const std::vector<uint8_t> q = ReadTestFile("testdata/ggml_q8_1.q");
  const std::vector<float> input = ReadTestFloats("testdata/ggml_input.f32");
  std::vector<float> ours(input.size());
  DequantizeRow(GgmlType::kQ8_1, q.data(), ours.data(), ours.size());
  for (size_t b = 0; b < ours.size(); b += kQK) {
    // The tolerance follows the block's own largest magnitude, because that sets its scale: a
    // level is amax / 127, and half of it amax / 254.
    float amax = 0;
    for (size_t j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(input[b + j]));
    // Half a level plus the half-precision error of the scale at the top level; scales below
    // the half-precision range flush to zero.
    const float tolerance = amax * (1.0f / 254 + 1.0f / 1024) + 1e-5f;
    for (size_t j = b; j < b + kQK; ++j) EXPECT_NEAR(ours[j], input[j], tolerance) << j;
  }
}

TEST(HalfFloats, RoundTripAndRoundToNearestEven) {
  struct Case {
    const char* name;
    float in;
    uint16_t half;
  };
  // The inputs sit on or beside the limits of the half format. 65520 lies midway between 65504 and
  // 65536 and goes to infinity, while 65519 still rounds down.
  const std::vector<Case> cases = {
      {"one", 1.0f, 0x3C00},
      {"minus two", -2.0f, 0xC000},
      {"max", 65504.f, 0x7BFF},
      {"rounds to inf", 65520.f, 0x7C00},
      {"just below inf", 65519.f, 0x7BFF},
      {"smallest subnormal", 5.9604645e-8f, 0x0001},
      {"half of smallest ties to zero", 2.9802322e-8f, 0x0000},
      {"tie to even down", 1.0f + 1.0f / 2048, 0x3C00},
      {"tie to even up", 1.0f + 3.0f / 2048, 0x3C02},
      {"largest subnormal", 6.0975552e-5f, 0x03FF},
      {"infinity", INFINITY, 0x7C00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fp32ToFp16(c.in), c.half) << c.name;
    if (c.half != 0x7C00 || std::isinf(c.in)) {
      // Finite inputs above 65504 are left out of this comparison.
      if (std::fabs(c.in) <= 65504.f || std::isinf(c.in)) {
        EXPECT_EQ(Fp16ToFp32(c.half), Fp16ToFp32(Fp32ToFp16(c.in))) << c.name;
      }
    }
  }
  EXPECT_TRUE(std::isnan(Fp16ToFp32(Fp32ToFp16(NAN))));
  // Row conversion (vectorised where the CPU allows) against the scalar one, every half value
  // including infinities and NaNs, at an odd byte offset.
  std::vector<uint8_t> halves(2 * 65536 + 1);
  // Each half is written low byte first, starting at index 1 so that the 16-bit values are
  // misaligned.
  for (uint32_t h = 0; h < 65536; ++h) {
    halves[1 + 2 * h] = static_cast<uint8_t>(h);
    halves[2 + 2 * h] = static_cast<uint8_t>(h >> 8);
  }
  std::vector<float> row(65536);
  DequantizeRow(GgmlType::kF16, halves.data() + 1, row.data(), row.size());
  for (uint32_t h = 0; h < 65536; ++h) {
    const float one = Fp16ToFp32(static_cast<uint16_t>(h));
    // Bits are compared because a NaN never equals itself.
    ASSERT_EQ(std::memcmp(&row[h], &one, 4), 0) << std::hex << h;
  }
  // 0x7C00 is infinity, so the loop stops just before it; these patterns have the sign bit clear
  // and include zero and the subnormals.
  for (uint32_t h = 0; h < 0x7C00; ++h) {  // every finite half survives a round trip
    ASSERT_EQ(Fp32ToFp16(Fp16ToFp32(static_cast<uint16_t>(h))), h);
  }
}

// Weights from a file may hold anything: quantizing them must stay defined behaviour (the
// sanitizer builds check) and leave the blocks around them intact.
TEST(BlockFormats, QuantizingNonFiniteAndExtremeValuesIsDefined) {
  // Two super-blocks of 256: the first receives the odd values, the second holds an ordinary sine
  // wave. Each odd value sits in a separate 32-value block.
  std::vector<float> x(512, 0.5f);
  for (size_t i = 256; i < 512; ++i) x[i] = std::sin(0.1f * static_cast<float>(i));
  x[1] = NAN;
  x[40] = INFINITY;
  x[70] = -INFINITY;
  x[100] = 3e38f;
  x[130] = 1e-42f;  // subnormal
  x[160] = -3e38f;
  for (int i = 192; i < 224; ++i) x[i] = 1e-39f;  // a block whose scale underflows
  for (const Format& f : kFormats) {
    // 512 is a multiple of each block size in the list, so RowBytes has a value to dereference.
    std::vector<uint8_t> q(*RowBytes(f.type, x.size()));
    QuantizeRow(f.type, x.data(), q.data(), x.size());
    std::vector<float> y(x.size());
    DequantizeRow(f.type, q.data(), y.data(), y.size());
    for (size_t i = 256; i < 512; ++i) {  // the clean super-block is unaffected
      // With magnitudes up to 1, a q4_0 step is about 0.125, so half a step, 0.0625, fits this
      // bound.
      ASSERT_NEAR(y[i], x[i], 0.08f) << f.file << " value " << i;
    }
  }
}

TEST(BlockFormats, RowBytesRefusesPartialBlocksAndOverflow) {
  // Two blocks of 32 levels, each with a 2-byte scale, take 68 bytes.
  EXPECT_EQ(RowBytes(GgmlType::kQ8_0, 64), 68u);
  EXPECT_FALSE(RowBytes(GgmlType::kQ8_0, 33).has_value());
  EXPECT_FALSE(RowBytes(GgmlType::kQ4K, 128).has_value());
  // Four bytes per value would exceed the range of size_t, so the result is empty instead of a
  // wrapped size.
  EXPECT_FALSE(RowBytes(GgmlType::kF32, UINT64_MAX / 2).has_value());
  // An empty row is valid and has size 0, which differs from a refused one.
  EXPECT_EQ(RowBytes(GgmlType::kF32, 0), 0u);
  EXPECT_FALSE(GgmlTypeFromId(10).has_value());  // a type this library does not read
  EXPECT_FALSE(GgmlTypeFromId(UINT32_MAX).has_value());
}

}  // namespace
}  // namespace tensor
