#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tensor {

// Element types of GGML/GGUF tensors, numbered as the GGUF file format numbers them. Only the
// types this library reads are listed; any other id is refused by the parsers.
enum class GgmlType : uint32_t {
  kF32 = 0,
  kF16 = 1,
  kQ4_0 = 2,
  kQ4_1 = 3,
  kQ5_0 = 6,
  kQ5_1 = 7,
  kQ8_0 = 8,
  kQ8_1 = 9,
  kQ4K = 12,
  kQ5K = 13,
  kQ6K = 14,
  kQ8K = 15,
  kBF16 = 30,
};

// Geometry of one element type: `block_size` values are stored in `block_bytes` bytes (1 and
// the element size for the float types).
struct GgmlTypeInfo {
  GgmlType type;
  std::string_view name;
  size_t block_size;
  size_t block_bytes;
  bool quantized;
};

// Info of a GGUF type id, or nothing for ids this library does not read.
std::optional<GgmlTypeInfo> GgmlTypeFromId(uint32_t id);
GgmlTypeInfo InfoOf(GgmlType type);

// Bytes taken by `n` values of `type`, or nothing when `n` is not a whole number of blocks or
// the size overflows.
std::optional<size_t> RowBytes(GgmlType type, uint64_t n);

// IEEE half and bfloat16 conversions; float to half/bfloat16 rounds to nearest even.
float Fp16ToFp32(uint16_t h);
uint16_t Fp32ToFp16(float f);
float Bf16ToFp32(uint16_t h);

// Quantizes `n` floats (a whole number of blocks) into blocks of a quantized `type`, with the
// reference rounding of the GGML block formats (bit-exact with it).
void QuantizeRow(GgmlType type, const float* x, void* blocks, size_t n);
// Expands `n` values (a whole number of blocks) of any readable `type` into floats.
void DequantizeRow(GgmlType type, const void* data, float* y, size_t n);

// Block layouts. Half-precision fields are raw IEEE half bits.
inline constexpr size_t kQK = 32;    // values per block of the small formats
inline constexpr size_t kQKK = 256;  // values per super-block of the K formats

struct BlockQ4_0 {
  uint16_t d;
  uint8_t qs[kQK / 2];
};
struct BlockQ4_1 {
  uint16_t d, m;
  uint8_t qs[kQK / 2];
};
struct BlockQ5_0 {
  uint16_t d;
  uint8_t qh[4];
  uint8_t qs[kQK / 2];
};
struct BlockQ5_1 {
  uint16_t d, m;
  uint8_t qh[4];
  uint8_t qs[kQK / 2];
};
struct BlockQ8_0 {
  uint16_t d;
  int8_t qs[kQK];
};
struct BlockQ8_1 {
  uint16_t d, s;  // s = d * sum(qs)
  int8_t qs[kQK];
};
struct BlockQ4K {
  uint16_t d, dmin;
  uint8_t scales[12];  // 8 six-bit scales and 8 six-bit mins
  uint8_t qs[kQKK / 2];
};
struct BlockQ5K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qh[kQKK / 8];
  uint8_t qs[kQKK / 2];
};
struct BlockQ6K {
  uint8_t ql[kQKK / 2];
  uint8_t qh[kQKK / 4];
  int8_t scales[kQKK / 16];
  uint16_t d;
};
struct BlockQ8K {
  float d;
  int8_t qs[kQKK];
  int16_t bsums[kQKK / 16];  // sums of each 16 qs
};

static_assert(sizeof(BlockQ4_0) == 18 && sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_0) == 22 &&
              sizeof(BlockQ5_1) == 24 && sizeof(BlockQ8_0) == 34 && sizeof(BlockQ8_1) == 36 &&
              sizeof(BlockQ4K) == 144 && sizeof(BlockQ5K) == 176 && sizeof(BlockQ6K) == 210 &&
              sizeof(BlockQ8K) == 292);

}  // namespace tensor
