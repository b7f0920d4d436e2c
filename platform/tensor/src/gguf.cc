/*
 * Reads the header of a GGUF file front to back and turns it into a GgufFile holding metadata and
 * tensor descriptions; tensor data is range-checked but not read. ParseGguf wraps ParseChecked,
 * which pulls fields through one BufferedReader in file order: magic, version, counts, key-value
 * pairs, tensor entries. That order matters, since the reader's position is the only record of
 * where the next field starts and the data section begins at an aligned offset after the last
 * entry. Counts and lengths are held against the bytes left before they drive an allocation.
 * Failures travel back as error results, mostly through GGUF_TRY.
 */
#include "tensor/gguf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

namespace tensor {

namespace {

// A refill asks the source for this many bytes, or for whatever is left near the end of the file.
constexpr size_t kBufferSize = 8192;
constexpr uint32_t kMaxDims = 4;
constexpr int kMaxArrayDepth = 4;
constexpr uint64_t kMaxStringLength = 1u << 24;
constexpr uint64_t kMaxTensors = 1u << 20;
constexpr uint64_t kMaxKeys = 1u << 20;
// Array elements kept over the whole file; later arrays are skipped. Bounds the memory that
// metadata can take whatever the file size.
constexpr uint64_t kMaxKeptArrayItems = 1u << 22;

base::Unexpected<Error> Invalid(const std::string& what) {
  return base::Unexpected(Error::Msg("invalid GGUF file: " + what));
}

// Sequential little-endian reads over a ByteSource through a fixed buffer.
class BufferedReader {
 public:
  explicit BufferedReader(const ByteSource& source) : source_(source), buffer_(kBufferSize) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return source_.size() - pos_; }

  Result<void> Read(void* out, size_t n) {
    if (n > remaining()) return Invalid("unexpected end of file at byte " + std::to_string(pos_));
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      // The buffer is refilled when the position lies outside the window it holds, including on
      // the first read, when the window is empty. A read may straddle two windows: with a window
      // of [0, 8192), four bytes at 8190 take two from it, refill at 8192 and take two more.
      if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kBufferSize, remaining()));
        auto r = source_.ReadAt(pos_, std::span<uint8_t>(buffer_.data(), len));
        if (!r) return base::Unexpected(r.error());
        buf_start_ = pos_;
        buf_len_ = len;
      }
      const size_t at = static_cast<size_t>(pos_ - buf_start_);
      const size_t take = std::min(n, buf_len_ - at);
      std::memcpy(dst, buffer_.data() + at, take);
      dst += take;
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Moves only the position. The next Read sees whether it still falls inside the buffered window
  // and refills if not, so a long skip costs no I/O.
  Result<void> Skip(uint64_t n) {
    if (n > remaining()) return Invalid("unexpected end of file at byte " + std::to_string(pos_));
    pos_ += n;
    return {};
  }

  template <typename T>
  Result<T> Get() {
    uint8_t raw[sizeof(T)];
    auto r = Read(raw, sizeof raw);
    if (!r) return base::Unexpected(r.error());
    T v;
    std::memcpy(&v, raw, sizeof v);  // GGUF is little-endian, as is every host we build for
    return v;
  }

  Result<std::string> String() {
    auto len = Get<uint64_t>();
    if (!len) return base::Unexpected(len.error());
    // Checked before the string is allocated, so a bogus length cannot request a huge block. The
    // message subtracts 8 to point at the length prefix, which has already been consumed.
    if (*len > remaining() || *len > kMaxStringLength) {
      return Invalid("string of " + std::to_string(*len) + " bytes at byte " +
                     std::to_string(pos_ - 8) + " is too long");
    }
    std::string s(static_cast<size_t>(*len), '\0');
    auto r = Read(s.data(), s.size());
    if (!r) return base::Unexpected(r.error());
    return s;
  }

 private:
  const ByteSource& source_;
  std::vector<uint8_t> buffer_;
  uint64_t buf_start_ = 0;
  size_t buf_len_ = 0;
  uint64_t pos_ = 0;
};

// Evaluates a Result expression, returns its error from the enclosing function, or declares var
// with the moved value. It expands to several statements, so it needs a braced scope and a name
// not yet used there.
#define GGUF_TRY(var, expr)                                         \
  auto var##_result = (expr);                                       \
  if (!var##_result) return base::Unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// Encoded size in bytes of a fixed-size value. Strings and arrays give 0, which ReadArray uses as
// the test for elements whose size varies.
size_t ScalarSize(GgufValueType t) {
  switch (t) {
    case GgufValueType::kU8:
    case GgufValueType::kI8:
    case GgufValueType::kBool:
      return 1;
    case GgufValueType::kU16:
    case GgufValueType::kI16:
      return 2;
    case GgufValueType::kU32:
    case GgufValueType::kI32:
    case GgufValueType::kF32:
      return 4;
    case GgufValueType::kU64:
    case GgufValueType::kI64:
    case GgufValueType::kF64:
      return 8;
    default:
      return 0;
  }
}

// Declared ahead because ReadArray and ReadValue call each other for nested arrays.
Result<GgufValue> ReadValue(BufferedReader& in, uint32_t raw_type, int depth, uint64_t* budget);

// Widens integers to 64 bits and floats to double, so a consumer deals with few alternatives;
// v.type keeps the width used in the file. An i8 of -1 is stored as int64_t -1 with type kI8.
Result<GgufValue> ReadScalar(BufferedReader& in, GgufValueType type) {
  GgufValue v;
  v.type = type;
  uint8_t raw[8] = {};
  auto r = in.Read(raw, ScalarSize(type));
  if (!r) return base::Unexpected(r.error());
  auto load = [&](auto tag) {
    decltype(tag) x;
    std::memcpy(&x, raw, sizeof x);
    return x;
  };
  switch (type) {
    case GgufValueType::kU8:
      v.value = uint64_t{load(uint8_t{})};
      break;
    case GgufValueType::kU16:
      v.value = uint64_t{load(uint16_t{})};
      break;
    case GgufValueType::kU32:
      v.value = uint64_t{load(uint32_t{})};
      break;
    case GgufValueType::kU64:
      v.value = load(uint64_t{});
      break;
    case GgufValueType::kI8:
      v.value = int64_t{load(int8_t{})};
      break;
    case GgufValueType::kI16:
      v.value = int64_t{load(int16_t{})};
      break;
    case GgufValueType::kI32:
      v.value = int64_t{load(int32_t{})};
      break;
    case GgufValueType::kI64:
      v.value = load(int64_t{});
      break;
    case GgufValueType::kF32:
      v.value = double{load(float{})};
      break;
    case GgufValueType::kF64:
      v.value = load(double{});
      break;
    case GgufValueType::kBool:
      v.value = raw[0] != 0;
      break;
    default:
      break;
  }
  return v;
}

Result<GgufValue> ReadArray(BufferedReader& in, int depth, uint64_t* budget) {
  // Top-level values start at depth 0 and each nesting adds one, so four levels of arrays pass and
  // a fifth is refused. This bounds the recursion, whatever the file says.
  if (depth >= kMaxArrayDepth) return Invalid("arrays nest too deeply");
  GGUF_TRY(elem_raw, in.Get<uint32_t>());
  GGUF_TRY(length, in.Get<uint64_t>());
  // Needed here although ReadValue checks too: an empty array never reaches ReadValue for an
  // element.
  if (elem_raw > static_cast<uint32_t>(GgufValueType::kF64)) {
    return Invalid("unknown array element type " + std::to_string(elem_raw));
  }
  const auto elem = static_cast<GgufValueType>(elem_raw);
  // Every element takes at least one byte (strings and arrays take eight).
  const size_t min_size = ScalarSize(elem) ? ScalarSize(elem) : 8;
  // Dividing instead of multiplying avoids overflow, and it also guarantees that length *
  // ScalarSize(elem) below fits. With 100 bytes left, at most 25 u32 elements are accepted.
  if (length > in.remaining() / min_size) {
    return Invalid("array of " + std::to_string(length) + " elements runs past the end");
  }
  auto array = std::make_shared<GgufArray>();
  array->element_type = elem;
  array->length = length;
  // A skipped array still records its element type and length; only its items stay empty. The
  // budget is charged just for kept arrays, and before the elements are read, so nested arrays
  // draw on what remains.
  array->skipped = length > kMaxGgufArrayKept || length > *budget;
  if (!array->skipped) *budget -= length;
  // Fixed-size elements can be jumped over in one step. Strings and nested arrays must be parsed
  // one by one even when dropped, because only their own length fields tell where the next element
  // starts.
  if (array->skipped && ScalarSize(elem)) {
    auto r = in.Skip(length * ScalarSize(elem));
    if (!r) return base::Unexpected(r.error());
  } else {
    if (!array->skipped) array->items.reserve(static_cast<size_t>(length));
    for (uint64_t i = 0; i < length; ++i) {
      GGUF_TRY(item, ReadValue(in, elem_raw, depth + 1, budget));
      if (!array->skipped) array->items.push_back(std::move(item));
    }
  }
  GgufValue v;
  v.type = GgufValueType::kArray;
  v.value = std::move(array);
  return v;
}

Result<GgufValue> ReadValue(BufferedReader& in, uint32_t raw_type, int depth, uint64_t* budget) {
  if (raw_type > static_cast<uint32_t>(GgufValueType::kF64)) {
    return Invalid("unknown metadata value type " + std::to_string(raw_type));
  }
  const auto type = static_cast<GgufValueType>(raw_type);
  if (type == GgufValueType::kArray) return ReadArray(in, depth, budget);
  if (type == GgufValueType::kString) {
    GGUF_TRY(s, in.String());
    GgufValue v;
    v.type = type;
    v.value = std::move(s);
    return v;
  }
  return ReadScalar(in, type);
}

// No two tensors may share a byte of data: one would alias the other. Padding between tensors
// (each is aligned) and after the last is allowed.
Result<void> CheckApart(const GgufFile& file) {
  std::vector<const GgufTensorInfo*> order;
  order.reserve(file.tensors.size());
  for (const GgufTensorInfo& t : file.tensors) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const GgufTensorInfo* a, const GgufTensorInfo* b) {
    return std::tie(a->offset, a->bytes, a->name) < std::tie(b->offset, b->bytes, b->name);
  });
  // Subtracts the data offset again so that messages show offsets as the file states them.
  auto range = [&file](const GgufTensorInfo& t) {
    return "[" + std::to_string(t.offset - file.data_offset) + ", " +
           std::to_string(t.offset - file.data_offset + t.bytes) + ")";
  };
  const GgufTensorInfo* previous = nullptr;
  for (const GgufTensorInfo* t : order) {
    if (t->bytes == 0) continue;  // holds no byte to share
    if (previous && t->offset < previous->offset + previous->bytes) {
      return Invalid("tensor '" + t->name + "' data " + range(*t) + " overlaps tensor '" +
                     previous->name + "' data " + range(*previous));
    }
    previous = t;
  }
  return {};
}

Result<GgufFile> ParseChecked(const ByteSource& source) {
  BufferedReader in(source);
  GgufFile file;
  char magic[4];
  {
    // A file too short for four bytes gets the same message as one with the wrong magic.
    auto r = in.Read(magic, 4);
    if (!r || std::memcmp(magic, "GGUF", 4) != 0) return Invalid("no GGUF magic");
  }
  GGUF_TRY(version, in.Get<uint32_t>());
  if (version != 2 && version != 3) {
    return Invalid("version " + std::to_string(version) + " is not supported (2 or 3)");
  }
  file.version = version;
  GGUF_TRY(tensor_count, in.Get<uint64_t>());
  GGUF_TRY(kv_count, in.Get<uint64_t>());
  // A key-value pair takes at least 12 bytes, a tensor entry at least 24.
  if (kv_count > in.remaining() / 12) return Invalid("metadata count runs past the end");
  if (tensor_count > in.remaining() / 24) return Invalid("tensor count runs past the end");
  if (kv_count > kMaxKeys) return Invalid(std::to_string(kv_count) + " metadata keys is too many");
  if (tensor_count > kMaxTensors)
    return Invalid(std::to_string(tensor_count) + " tensors is too many");
  // One budget is shared by pointer across all keys and nesting levels, so many medium arrays are
  // limited as well as a single big one.
  uint64_t budget = kMaxKeptArrayItems;

  for (uint64_t i = 0; i < kv_count; ++i) {
    GGUF_TRY(key, in.String());
    GGUF_TRY(type, in.Get<uint32_t>());
    GGUF_TRY(value, ReadValue(in, type, 0, &budget));
    // Tested explicitly because emplace would otherwise keep the first value and silently drop the
    // second.
    if (file.metadata.count(key)) return Invalid("duplicate metadata key '" + key + "'");
    file.metadata.emplace(std::move(key), std::move(value));
  }
  if (auto it = file.metadata.find("general.alignment"); it != file.metadata.end()) {
    const GgufValue& v = it->second;
    const uint64_t* a = std::get_if<uint64_t>(&v.value);
    // Clearing the lowest set bit leaves zero only for a power of two: 32 & 31 is 0, while 48 & 47
    // is 32. Zero is excluded separately, as it would pass that test and then divide by zero in
    // the padding step. Without the key, file.alignment keeps its initial value.
    if (v.type != GgufValueType::kU32 || !a || *a == 0 || (*a & (*a - 1)) != 0) {
      return Invalid("general.alignment must be a u32 power of two");
    }
    file.alignment = *a;
  }

  std::set<std::string> names;
  file.tensors.reserve(static_cast<size_t>(tensor_count));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    GgufTensorInfo t;
    GGUF_TRY(name, in.String());
    t.name = std::move(name);
    const std::string where = "tensor '" + t.name + "'";
    if (!names.insert(t.name).second) return Invalid("duplicate " + where);
    GGUF_TRY(n_dims, in.Get<uint32_t>());
    if (n_dims > kMaxDims) return Invalid(where + " has " + std::to_string(n_dims) + " dimensions");
    uint64_t count = 1;
    uint64_t inner = 1;
    t.dims.resize(n_dims);
    for (uint32_t d = 0; d < n_dims; ++d) {
      GGUF_TRY(n, in.Get<uint64_t>());
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Invalid(where + " has a negative dimension");
      }
      // Tests the product before forming it. A zero dimension skips the division and makes count
      // 0, giving a tensor with no bytes.
      if (n != 0 && count > std::numeric_limits<uint64_t>::max() / n) {
        return Invalid(where + " has too many elements");
      }
      count *= n;
      if (d == 0) inner = n;
      // Dimensions are stored in reverse, so file order 4096, 32000 becomes {32000, 4096}. With no
      // dimensions, count and inner stay 1.
      t.dims[n_dims - 1 - d] = static_cast<size_t>(n);  // innermost first in the file
    }
    GGUF_TRY(type_id, in.Get<uint32_t>());
    const auto info = GgmlTypeFromId(type_id);
    if (!info) return Invalid(where + " has unsupported element type " + std::to_string(type_id));
    t.type = info->type;
    // Blocks may not span rows. Once the innermost dimension is a multiple of the block size, so
    // is count, and the division below is exact: for blocks of 32 values in 18 bytes, 10 rows of
    // 64 values make 20 blocks, or 360 bytes.
    if (inner % info->block_size != 0) {
      return Invalid(where + " has rows of " + std::to_string(inner) +
                     " values, not a multiple of the " + std::string(info->name) + " block size " +
                     std::to_string(info->block_size));
    }
    const uint64_t blocks = count / info->block_size;
    if (blocks > std::numeric_limits<uint64_t>::max() / info->block_bytes) {
      return Invalid(where + " is too large");
    }
    t.bytes = blocks * info->block_bytes;
    GGUF_TRY(offset, in.Get<uint64_t>());
    t.offset = offset;  // relative until the data section is known
    file.tensors.push_back(std::move(t));
  }

  const uint64_t header_end = in.position();
  // The outer modulo turns a full alignment step into 0 when the header already ends on a
  // boundary. With alignment 32, a header ending at 100 gets 28 bytes of padding and one ending at
  // 96 gets none.
  const uint64_t pad = (file.alignment - header_end % file.alignment) % file.alignment;
  // A file without tensors may end before the padded start; data_size is then taken as 0 rather
  // than wrapping.
  if (pad > source.size() - header_end) {
    if (!file.tensors.empty()) return Invalid("data section starts past the end");
  }
  file.data_offset = header_end + pad;
  const uint64_t data_size =
      source.size() >= file.data_offset ? source.size() - file.data_offset : 0;
  for (GgufTensorInfo& t : file.tensors) {
    // The offset is tested first so that data_size - t.offset cannot wrap, and no sum of two
    // values from the file is formed before both are known to fit.
    if (t.offset > data_size || t.bytes > data_size - t.offset) {
      return Invalid("tensor '" + t.name + "' data runs past the end of the file");
    }
    t.offset += file.data_offset;
  }
  // Runs after the loop because it expects every offset to be absolute.
  if (auto apart = CheckApart(file); !apart) return base::Unexpected(std::move(apart).error());
  return file;
}

}  // namespace

// Counts that the file size permits can still need more memory than the host has, so allocation
// failures from the containers become an error result here instead of escaping as exceptions.
Result<GgufFile> ParseGguf(const ByteSource& source) {
  try {
    return ParseChecked(source);
  } catch (const std::bad_alloc&) {
    return base::Unexpected(Error::OutOfMemory("GGUF header does not fit in memory"));
  } catch (const std::length_error&) {
    return base::Unexpected(Error::OutOfMemory("GGUF header does not fit in memory"));
  }
}

}  // namespace tensor
