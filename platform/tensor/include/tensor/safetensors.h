#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tensor/error.h"
#include "tensor/shape.h"

namespace tensor {

// Element types of a safetensors file this library converts to floats. Tensors of the other
// element types the format defines are listed with kOther and are never read.
enum class SafetensorsDType { kF32, kF16, kBF16, kOther };

struct SafetensorsEntry {
  std::string name;
  SafetensorsDType dtype = SafetensorsDType::kOther;
  std::string dtype_name;  // as written in the file, e.g. "F16", "I64"
  Dims shape;              // outermost first
  uint64_t begin = 0;      // absolute byte range in the file, checked against its size
  uint64_t end = 0;
};

struct SafetensorsHeader {
  std::vector<SafetensorsEntry> tensors;        // in name order
  std::map<std::string, std::string> metadata;  // the "__metadata__" object
};

// The largest header accepted; real checkpoints stay far below it.
inline constexpr uint64_t kMaxSafetensorsHeader = 100u << 20;

// Parses the header of a safetensors file held in `file` (the whole file). Every tensor's
// range must lie in the data section and match its shape and element size exactly, and the
// ranges, in the order of their offsets, must cover the data section without overlap or a byte
// that belongs to no tensor; no object of the header may give a key twice. Names, element types
// and the metadata are checked. The tensor data itself is not read.
Result<SafetensorsHeader> ParseSafetensors(std::span<const uint8_t> file);

}  // namespace tensor
