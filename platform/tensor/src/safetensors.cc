#include "tensor/safetensors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace tensor {

namespace {

constexpr int kMaxJsonDepth = 32;

base::Unexpected<Error> InvalidSafetensors(const std::string& what) {
  return base::Unexpected(Error::Msg("invalid safetensors file: " + what));
}

// Element size of every element type the format defines, or 0 for an unknown one.
size_t DTypeBits(const std::string& name, SafetensorsDType* kind) {
  struct Known {
    const char* name;
    size_t bits;
    SafetensorsDType kind;
  };
  static constexpr Known kKnown[] = {
      {"F32", 32, SafetensorsDType::kF32},      {"F16", 16, SafetensorsDType::kF16},
      {"BF16", 16, SafetensorsDType::kBF16},    {"F64", 64, SafetensorsDType::kOther},
      {"I64", 64, SafetensorsDType::kOther},    {"U64", 64, SafetensorsDType::kOther},
      {"I32", 32, SafetensorsDType::kOther},    {"U32", 32, SafetensorsDType::kOther},
      {"I16", 16, SafetensorsDType::kOther},    {"U16", 16, SafetensorsDType::kOther},
      {"I8", 8, SafetensorsDType::kOther},      {"U8", 8, SafetensorsDType::kOther},
      {"BOOL", 8, SafetensorsDType::kOther},    {"F8_E4M3", 8, SafetensorsDType::kOther},
      {"F8_E5M2", 8, SafetensorsDType::kOther}, {"F8_E8M0", 8, SafetensorsDType::kOther},
      {"F6_E2M3", 6, SafetensorsDType::kOther}, {"F6_E3M2", 6, SafetensorsDType::kOther},
      {"F4", 4, SafetensorsDType::kOther},
  };
  for (const Known& k : kKnown) {
    if (name == k.name) {
      *kind = k.kind;
      return k.bits;
    }
  }
  return 0;
}

// Nesting depth of a JSON text, strings skipped; bounds the parser's work on hostile input.
int JsonDepth(std::string_view text) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return max_depth;
}

bool ReadU64(const nlohmann::json& v, uint64_t* out) {
  if (!v.is_number_unsigned()) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
  }
  *out = v.get<uint64_t>();
  return true;
}

Result<SafetensorsHeader> ParseChecked(std::span<const uint8_t> file) {
  if (file.size() < 8) return InvalidSafetensors("shorter than its 8-byte header length");
  uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | file[i];
  if (header_len > file.size() - 8) {
    return InvalidSafetensors("header length " + std::to_string(header_len) + " runs past the end");
  }
  if (header_len > kMaxSafetensorsHeader) {
    return InvalidSafetensors("header of " + std::to_string(header_len) + " bytes is too large");
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), header_len);
  if (JsonDepth(text) > kMaxJsonDepth) return InvalidSafetensors("header nests too deeply");
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return InvalidSafetensors("header is not valid JSON");
  if (!root.is_object()) return InvalidSafetensors("header is not a JSON object");

  const uint64_t data_start = 8 + header_len;
  const uint64_t data_size = file.size() - data_start;
  SafetensorsHeader header;
  for (const auto& [key, value] : root.items()) {
    if (key == "__metadata__") {
      if (!value.is_object()) return InvalidSafetensors("__metadata__ is not an object");
      for (const auto& [mkey, mvalue] : value.items()) {
        if (!mvalue.is_string())
          return InvalidSafetensors("__metadata__ value of '" + mkey + "' is not a string");
        header.metadata[mkey] = mvalue.get<std::string>();
      }
      continue;
    }
    const std::string where = "tensor '" + key + "'";
    if (!value.is_object()) return InvalidSafetensors(where + " is not an object");
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string())
      return InvalidSafetensors(where + " has no dtype");
    if (shape == value.end() || !shape->is_array())
      return InvalidSafetensors(where + " has no shape");
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
      return InvalidSafetensors(where + " has no data_offsets pair");
    }
    SafetensorsEntry entry;
    entry.name = key;
    entry.dtype_name = dtype->get<std::string>();
    const size_t bits = DTypeBits(entry.dtype_name, &entry.dtype);
    if (bits == 0) return InvalidSafetensors(where + " has unknown dtype " + entry.dtype_name);
    // Count elements with overflow checks; a count of bits beyond 2^64 cannot fit any file.
    if (shape->size() > 8) return InvalidSafetensors(where + " has more than 8 dimensions");
    uint64_t count = 1;
    for (const auto& d : *shape) {
      uint64_t n;
      if (!ReadU64(d, &n)) return InvalidSafetensors(where + " has a bad dimension");
      if (n != 0 && count > std::numeric_limits<uint64_t>::max() / n) {
        return InvalidSafetensors(where + " has too many elements");
      }
      count *= n;
      entry.shape.push_back(static_cast<size_t>(n));
    }
    if (count > std::numeric_limits<uint64_t>::max() / bits) {
      return InvalidSafetensors(where + " has too many elements");
    }
    const uint64_t total_bits = count * bits;
    if (total_bits % 8 != 0) return InvalidSafetensors(where + " does not fill whole bytes");
    uint64_t begin, end;
    if (!ReadU64((*offsets)[0], &begin) || !ReadU64((*offsets)[1], &end) || begin > end) {
      return InvalidSafetensors(where + " has bad data_offsets");
    }
    if (end > data_size) {
      return InvalidSafetensors(where + " data [" + std::to_string(begin) + ", " +
                                std::to_string(end) + ") runs past the end of the file");
    }
    if (end - begin != total_bits / 8) {
      return InvalidSafetensors(where + " holds " + std::to_string(end - begin) +
                                " bytes but its shape " + DimsString(entry.shape) + " of " +
                                entry.dtype_name + " needs " + std::to_string(total_bits / 8));
    }
    entry.begin = data_start + begin;
    entry.end = data_start + end;
    header.tensors.push_back(std::move(entry));
  }
  return header;
}

}  // namespace

Result<SafetensorsHeader> ParseSafetensors(std::span<const uint8_t> file) {
  try {
    return ParseChecked(file);
  } catch (const std::bad_alloc&) {
    return base::Unexpected(Error::OutOfMemory("safetensors header does not fit in memory"));
  }
}

}  // namespace tensor
