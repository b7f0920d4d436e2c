/*
 * Indexes the tensors of weight files by name and hands their data out as float tensors or
 * quantized matrices. The two open functions fill the entry table, passing each file name through
 * an optional map; data is fetched only on request. A request looks up the entry, compares shapes,
 * obtains the bytes and then converts them. One mutex guards both the record of names read and
 * access to the GGUF source, and that record lets a final check report tensors nobody asked for.
 */
#include "tensor/weight_store.h"

#include <algorithm>
#include <cstring>

#include "tensor/gguf.h"
#include "tensor/safetensors.h"

namespace tensor {

namespace {

Error NotFound(std::string_view name) {
  return Error::NotFound("tensor '" + std::string(name) + "' not found");
}

// A stored shape matches a wanted one when equal; for GGUF, whose writers drop outer axes of
// length 1, also when equal once leading axes of length 1 are removed from both.
bool ShapeMatches(const Dims& stored, const Dims& wanted, bool gguf) {
  // The strip loop stops before the last axis, so [1, 1, 5] becomes [5] and [1, 1] becomes [1],
  // while an empty shape stays empty. Inner axes of length 1 are kept: [5, 1] does not match [5].
  if (stored == wanted) return true;
  if (!gguf) return false;
  auto strip = [](const Dims& d) {
    size_t i = 0;
    while (i + 1 < d.size() && d[i] == 1) ++i;
    return Dims(d.begin() + static_cast<std::ptrdiff_t>(i), d.end());
  };
  return strip(stored) == strip(wanted);
}

// Quotes a name as a list element: double quotes, with quotes and backslashes escaped.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Files are merged in the order given, and one that fails to open or parse fails the whole call.
// When names or metadata keys repeat, the later file's value replaces the earlier one.
Result<std::shared_ptr<WeightStore>> WeightStore::OpenSafetensors(
    std::span<const std::string> paths, const NameMap& map) {
  std::shared_ptr<WeightStore> store(new WeightStore());
  for (const std::string& path : paths) {
    auto file = MappedFile::Open(path);
    if (!file) return base::Unexpected(file.error());
    auto header = ParseSafetensors((*file)->bytes());
    // The parser receives only bytes, so the path is added to its error here.
    if (!header) return base::Unexpected(header.error().WithPath(path));
    // Taken before the push, this is the file's own position in mapped_; the third file gets 2.
    const size_t index = store->mapped_.size();
    store->mapped_.push_back(*file);
    for (auto& [k, v] : header->metadata) store->metadata_[k] = v;
    for (SafetensorsEntry& t : header->tensors) {
      GgmlType type;
      switch (t.dtype) {
        case SafetensorsDType::kF32:
          type = GgmlType::kF32;
          break;
        case SafetensorsDType::kF16:
          type = GgmlType::kF16;
          break;
        case SafetensorsDType::kBF16:
          type = GgmlType::kBF16;
          break;
        default:
          continue;  // other element types are not read
      }
      // An empty map keeps the file's name. A map that returns nullopt drops the tensor, so it can
      // neither be found nor be reported as unread.
      std::optional<std::string> name = map ? map(t.name) : std::optional<std::string>(t.name);
      if (!name) continue;
      store->entries_[*name] = Entry{type, std::move(t.shape), index, t.begin, t.end - t.begin};
    }
  }
  return store;
}

Result<std::shared_ptr<WeightStore>> WeightStore::OpenGguf(const std::string& path,
                                                           const NameMap& map) {
  auto source = FileSource::Open(path);
  if (!source) return base::Unexpected(source.error());
  auto file = ParseGguf(**source);
  if (!file) return base::Unexpected(file.error().WithPath(path));
  std::shared_ptr<WeightStore> store(new WeightStore());
  // A non-null gguf_ marks the store as GGUF for the rest of its life: it selects the looser shape
  // match and makes Bytes read from the source instead of a mapping.
  store->gguf_ = std::move(*source);
  for (GgufTensorInfo& t : file->tensors) {
    std::optional<std::string> name = map ? map(t.name) : std::optional<std::string>(t.name);
    if (!name) continue;
    // The file index 0 is a filler, since Bytes does not consult it when gguf_ is set.
    store->entries_[*name] = Entry{t.type, std::move(t.dims), 0, t.offset, t.bytes};
  }
  return store;
}

std::vector<std::string> WeightStore::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

// The pointer leads into entries_, so it holds only while that entry stays in place. The open
// functions fill the table before they return the store.
const WeightStore::Entry* WeightStore::Find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<Dims> WeightStore::shape(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return std::nullopt;
  return e->dims;
}

bool WeightStore::contains(std::string_view name) const { return Find(name) != nullptr; }

std::optional<GgmlType> WeightStore::stored_type(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return std::nullopt;
  return e->type;
}

// Records the name as read as soon as it is found, before any data is fetched, so a later shape or
// read error does not make it count as unread.
Result<const WeightStore::Entry*> WeightStore::FindForRead(std::string_view name) {
  const Entry* e = Find(name);
  if (!e) return base::Unexpected(NotFound(name));
  // Released on return, which matters because Bytes locks the same non-recursive mutex afterwards.
  std::lock_guard<std::mutex> lock(mutex_);
  read_.emplace(name);
  return e;
}

// For mapped files the span points straight into the mapping and scratch stays untouched. For GGUF
// it points into scratch, which the caller must keep alive and unchanged while using the span.
Result<std::span<const uint8_t>> WeightStore::Bytes(const Entry& e,
                                                    std::vector<uint8_t>& scratch) const {
  if (!gguf_) return mapped_[e.file]->bytes().subspan(e.offset, e.bytes);
  try {
    scratch.resize(e.bytes);
  } catch (const std::bad_alloc&) {
    return base::Unexpected(
        Error::OutOfMemory("cannot allocate " + std::to_string(e.bytes) + " bytes for a tensor"));
  }
  // Held across the read, so threads sharing the store take turns at the source; the allocation
  // above stays outside the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  auto r = gguf_->ReadAt(e.offset, scratch);
  if (!r) return base::Unexpected(r.error());
  return std::span<const uint8_t>(scratch);
}

Result<Tensor> WeightStore::get(std::string_view name, const Dims& dims) {
  auto found = FindForRead(name);
  if (!found) return base::Unexpected(found.error());
  const Entry& e = **found;
  if (!ShapeMatches(e.dims, dims, gguf_ != nullptr)) {
    return base::Unexpected(Error::ShapeMismatch("shape mismatch for " + std::string(name) +
                                                 ", expected " + DimsString(dims) + ", got " +
                                                 DimsString(e.dims)));
  }
  auto count = ElemCount(dims);
  if (!count) return base::Unexpected(count.error());
  auto storage = Storage::Allocate(DType::kF32, *count, false);
  if (!storage) return base::Unexpected(storage.error());
  std::vector<uint8_t> scratch;
  auto bytes = Bytes(e, scratch);
  if (!bytes) return base::Unexpected(bytes.error());
  float* out = static_cast<float*>((*storage)->mutable_data());
  if (InfoOf(e.type).quantized) {
    // Blocks are read through their struct layout: work on an aligned copy if need be.
    std::vector<uint8_t> aligned;
    const uint8_t* src = bytes->data();
    if (reinterpret_cast<uintptr_t>(src) % 4 != 0) {
      aligned.assign(bytes->begin(), bytes->end());
      src = aligned.data();
    }
    // Rows follow the stored shape, not the requested one. A stored [3, 64] gives three rows
    // written at out + 0, 64 and 128. A zero-length last axis skips the loop before the division
    // by cols.
    const size_t cols = e.dims.empty() ? 1 : e.dims.back();
    const size_t row_bytes = RowBytes(e.type, cols).value_or(0);  // checked by the parser
    for (size_t r = 0; cols != 0 && r < *count / cols; ++r) {
      DequantizeRow(e.type, src + r * row_bytes, out + r * cols, cols);
    }
  } else {
    // Unquantized values have no block structure, so the whole tensor is converted as one row.
    DequantizeRow(e.type, bytes->data(), out, *count);
  }
  return Tensor::from_storage(std::move(*storage), dims);
}

Result<QMatrix> WeightStore::get_quantized(std::string_view name, size_t out, size_t in,
                                           GgmlType quantize_as) {
  // A plain lookup, because get does its own recording. On the quantized path the name is recorded
  // only after the shape has matched.
  const Entry* e = Find(name);
  if (!e) return base::Unexpected(NotFound(name));
  if (!InfoOf(e->type).quantized) {
    auto t = get(name, Dims{out, in});
    if (!t) return base::Unexpected(t.error());
    auto values = t->f32_span();
    if (!values) return base::Unexpected(values.error());
    // quantize_as applies only here; a tensor already stored quantized keeps its own type.
    return QMatrix::Quantize(quantize_as, *values, out, in, name);
  }
  if (!ShapeMatches(e->dims, Dims{out, in}, gguf_ != nullptr)) {
    return base::Unexpected(Error::ShapeMismatch(
        "quantized weight tensor has wrong shape " + DimsString(e->dims) + ", expected [" +
        std::to_string(out) + ", " + std::to_string(in) + "]"));
  }
  auto found = FindForRead(name);
  if (!found) return base::Unexpected(found.error());
  std::vector<uint8_t> scratch;
  auto bytes = Bytes(*e, scratch);
  if (!bytes) return base::Unexpected(bytes.error());
  return QMatrix::FromBlocks(e->type, *bytes, out, in, name);
}

Result<void> WeightStore::check_unread(const std::function<bool(std::string_view)>& ignore) const {
  std::vector<std::string> unread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, entry] : entries_) {
      // ignore runs with the mutex held, so it must not call back into get, get_quantized or
      // check_unread on this store.
      if (!read_.count(name) && !(ignore && ignore(name))) unread.push_back(name);
    }
  }
  if (unread.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < unread.size(); ++i) {
    if (i) list += ", ";
    list += Quoted(unread[i]);
  }
  list += "]";
  return base::Unexpected(Error::Msg(std::to_string(unread.size()) + " unused tensors " + list));
}

WeightView WeightView::push(std::string_view component) const {
  return WeightView(store_, path(component));
}

// Joins with a dot: prefix "a" and name "b" give "a.b". An empty prefix adds no leading dot, so a
// root view uses names as they are.
std::string WeightView::path(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  std::string out = prefix_;
  out += '.';
  out += name;
  return out;
}

}  // namespace tensor
