#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tensor/error.h"
#include "tensor/mmap.h"
#include "tensor/quant.h"
#include "tensor/shape.h"

namespace tensor {

// Value types of GGUF metadata, as numbered in the file.
enum class GgufValueType : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

struct GgufValue;

// An array value. Arrays longer than kMaxGgufArrayKept are skipped over: their type and
// length are kept, their elements are not.
struct GgufArray {
  GgufValueType element_type = GgufValueType::kU8;
  uint64_t length = 0;
  bool skipped = false;
  std::vector<GgufValue> items;
};

inline constexpr uint64_t kMaxGgufArrayKept = 1u << 16;

// One metadata value: integers widen to 64 bits with their signedness, floats to double.
struct GgufValue {
  GgufValueType type = GgufValueType::kU8;
  std::variant<uint64_t, int64_t, double, bool, std::string, std::shared_ptr<GgufArray>> value;
};

struct GgufTensorInfo {
  std::string name;
  Dims dims;  // outermost first (the file stores them innermost first)
  GgmlType type = GgmlType::kF32;
  uint64_t offset = 0;  // absolute offset of the data in the file, within its size
  uint64_t bytes = 0;
};

struct GgufFile {
  uint32_t version = 0;
  uint64_t alignment = 32;
  uint64_t data_offset = 0;  // start of the aligned data section
  std::map<std::string, GgufValue> metadata;
  std::vector<GgufTensorInfo> tensors;  // in file order
};

// Reads the header and tensor table of a GGUF v2 or v3 file through an 8 KiB buffer. Every
// length, count and offset is checked against the source's size and every size computation
// for overflow; element types this library does not read are refused, and so is a tensor
// whose rows are not a whole number of blocks, a tensor name given twice and two tensors whose
// data share a byte. Tensor data is not read.
Result<GgufFile> ParseGguf(const ByteSource& source);

}  // namespace tensor
