/*
 * Turns the bytes of a safetensors file into a list of tensor entries with absolute byte ranges
 * plus a metadata map, without copying any tensor data. ParseSafetensors wraps ParseChecked, which
 * first bounds the header length, then goes over the header text for nesting depth, for repeated
 * keys and for the parse proper. Each entry is then checked on its own, and CheckCoverage looks at
 * all of them together. The order counts: later steps do arithmetic that relies on bounds the
 * earlier ones established. Malformed input comes back as an Error with one common prefix.
 */
#include "tensor/safetensors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

namespace tensor {

namespace {

// An ordinary tensor entry reaches depth 3: the root object, the tensor's object and its shape
// array.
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
  // Widths are in bits because F6 and F4 elements do not fill a byte. Types marked kOther still
  // need their width, so that their byte range can be checked against their shape.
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
  // `*kind` is left unset here, so a caller has to test for 0 before using it.
  return 0;
}

// Nesting depth of a JSON text, strings skipped; bounds the parser's work on hostile input.
int JsonDepth(std::string_view text) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character along with its backslash, so that \" does not end the string
      // and a bracket after it is not counted.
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

// Finds the first key that an object of the header gives twice, in one pass over the text: the
// JSON parser would keep one of the two values without a word, so that two readers of one file
// could see different tensors. Stops at that key.
class DuplicateKeys final : public nlohmann::json::json_sax_t {
 public:
  bool found() const { return found_; }
  const std::string& message() const { return message_; }

  // Each object gets a key set of its own: "dtype" may appear in every tensor's object, but only
  // once in each.
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    return true;
  }
  bool key(string_t& key) override {
    // With one object open, the key belongs to the root. Deeper down, entry_ still names the root
    // key whose value is being read, which is what the message needs.
    const bool top = objects_.size() == 1;
    if (!objects_.back().insert(key).second) {
      found_ = true;
      message_ =
          top ? Named(key) + " is given twice" : Named(entry_) + " gives '" + key + "' twice";
      // Returning false makes sax_parse stop, so the message is about the first repeated key in
      // the text.
      return false;
    }
    if (top) entry_ = key;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the parse proper reports it
  }

 private:
  static std::string Named(const std::string& key) {
    return key == "__metadata__" ? key : "tensor '" + key + "'";
  }

  std::vector<std::set<std::string>> objects_;  // the keys of each object being read
  std::string entry_;                           // the top-level key being read
  bool found_ = false;
  std::string message_;
};

bool ReadU64(const nlohmann::json& v, uint64_t* out) {
  // The JSON library stores a literal without a minus sign as unsigned and one with it as signed,
  // so both kinds are looked at. Fractions, and integers too large for 64 bits, are held as
  // floating point and refused.
  if (!v.is_number_unsigned()) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
  }
  *out = v.get<uint64_t>();
  return true;
}

// The tensors' data, taken in the order of their offsets, must cover the data section exactly:
// each begins where the one before ended and the last ends at the end of the file. Overlapping
// tensors would alias each other's bytes, and bytes no tensor owns could carry a second file.
Result<void> CheckCoverage(const std::vector<SafetensorsEntry>& tensors, uint64_t data_start,
                           uint64_t data_size) {
  // Sorts pointers, so the caller's list keeps its order.
  std::vector<const SafetensorsEntry*> order;
  order.reserve(tensors.size());
  for (const SafetensorsEntry& t : tensors) order.push_back(&t);
  // With equal begins the smaller end comes first, so an empty tensor [4, 4) precedes its
  // neighbour [4, 8) and leaves `covered` at 4. The name breaks the remaining ties, which makes
  // the message the same on each run.
  std::sort(order.begin(), order.end(), [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
    return std::tie(a->begin, a->end, a->name) < std::tie(b->begin, b->end, b->name);
  });
  // Entries hold positions in the file; messages give them relative to the data section, as the
  // header does.
  auto range = [data_start](uint64_t begin, uint64_t end) {
    return "[" + std::to_string(begin - data_start) + ", " + std::to_string(end - data_start) + ")";
  };
  const SafetensorsEntry* previous = nullptr;
  uint64_t covered = data_start;
  for (const SafetensorsEntry* t : order) {
    // `previous` is set whenever this is true: `covered` starts at data_start and no entry begins
    // before that, so the first tensor cannot get here. Example: after [0, 8), a tensor at [4, 12)
    // has 4 < 8 and overlaps.
    if (t->begin < covered) {
      return InvalidSafetensors("tensor '" + t->name + "' data " + range(t->begin, t->end) +
                                " overlaps tensor '" + previous->name + "' data " +
                                range(previous->begin, previous->end));
    }
    if (t->begin > covered) {
      return InvalidSafetensors("data bytes " + range(covered, t->begin) + " before tensor '" +
                                t->name + "' belong to no tensor");
    }
    previous = t;
    covered = t->end;
  }
  // Also catches a file with data but no tensors, where `previous` is still null.
  if (covered < data_start + data_size) {
    return InvalidSafetensors(
        "data bytes " + range(covered, data_start + data_size) +
        (previous ? " after tensor '" + previous->name + "'" : std::string()) +
        " belong to no tensor");
  }
  return {};
}

Result<SafetensorsHeader> ParseChecked(std::span<const uint8_t> file) {
  if (file.size() < 8) return InvalidSafetensors("shorter than its 8-byte header length");
  uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 followed by
  // six zeros give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | file[i];
  // Compares with size - 8, which cannot wrap after the check above, whereas header_len + 8 could.
  if (header_len > file.size() - 8) {
    return InvalidSafetensors("header length " + std::to_string(header_len) + " runs past the end");
  }
  if (header_len > kMaxSafetensorsHeader) {
    return InvalidSafetensors("header of " + std::to_string(header_len) + " bytes is too large");
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), header_len);
  if (JsonDepth(text) > kMaxJsonDepth) return InvalidSafetensors("header nests too deeply");
  // The result is ignored on purpose: this pass stops silently at bad JSON, and the parse below
  // reports it.
  DuplicateKeys duplicates;
  (void)nlohmann::json::sax_parse(text, &duplicates);
  if (duplicates.found()) return InvalidSafetensors(duplicates.message());
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return InvalidSafetensors("header is not valid JSON");
  if (!root.is_object()) return InvalidSafetensors("header is not a JSON object");

  const uint64_t data_start = 8 + header_len;
  const uint64_t data_size = file.size() - data_start;
  SafetensorsHeader header;
  // The library keeps object members sorted by key, so header.tensors comes out in name order, not
  // in the order of the text.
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
    // Starts at 1, so an empty shape, a scalar, counts as one element.
    uint64_t count = 1;
    for (const auto& d : *shape) {
      uint64_t n;
      if (!ReadU64(d, &n)) return InvalidSafetensors(where + " has a bad dimension");
      // Tests by division before multiplying; n = 0 is let through first because it cannot divide.
      // Once a zero has made the count 0, no later dimension can overflow it.
      if (n != 0 && count > std::numeric_limits<uint64_t>::max() / n) {
        return InvalidSafetensors(where + " has too many elements");
      }
      count *= n;
      entry.shape.push_back(static_cast<size_t>(n));
    }
    // The count may fit while its bits do not: F64 with shape [2^61, 4] has 2^63 elements, which
    // times 64 exceeds 64 bits.
    if (count > std::numeric_limits<uint64_t>::max() / bits) {
      return InvalidSafetensors(where + " has too many elements");
    }
    const uint64_t total_bits = count * bits;
    // Three F4 elements are 12 bits and are refused; four are 16 bits, exactly 2 bytes.
    if (total_bits % 8 != 0) return InvalidSafetensors(where + " does not fill whole bytes");
    uint64_t begin, end;
    if (!ReadU64((*offsets)[0], &begin) || !ReadU64((*offsets)[1], &end) || begin > end) {
      return InvalidSafetensors(where + " has bad data_offsets");
    }
    // begin <= end holds by now, so checking `end` bounds the whole range.
    if (end > data_size) {
      return InvalidSafetensors(where + " data [" + std::to_string(begin) + ", " +
                                std::to_string(end) + ") runs past the end of the file");
    }
    if (end - begin != total_bits / 8) {
      return InvalidSafetensors(where + " holds " + std::to_string(end - begin) +
                                " bytes but its shape " + DimsString(entry.shape) + " of " +
                                entry.dtype_name + " needs " + std::to_string(total_bits / 8));
    }
    // From here on the range counts from the start of the file, so it can be applied directly to
    // the bytes passed in.
    entry.begin = data_start + begin;
    entry.end = data_start + end;
    header.tensors.push_back(std::move(entry));
  }
  if (auto covered = CheckCoverage(header.tensors, data_start, data_size); !covered) {
    return base::Unexpected(std::move(covered).error());
  }
  return header;
}

}  // namespace

Result<SafetensorsHeader> ParseSafetensors(std::span<const uint8_t> file) {
  // The JSON values, strings and vectors built while parsing report exhausted memory by throwing;
  // this turns that into the Error callers expect.
  try {
    return ParseChecked(file);
  } catch (const std::bad_alloc&) {
    return base::Unexpected(Error::OutOfMemory("safetensors header does not fit in memory"));
  }
}

}  // namespace tensor
