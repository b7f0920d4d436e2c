#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"
#include "tensor/mmap.h"
#include "tensor/qmatrix.h"
#include "tensor/quant.h"
#include "tensor/shape.h"
#include "tensor/tensor.h"

namespace tensor {

// A read-only map from tensor names to the tensors of safetensors or GGUF files. It remembers
// which names have been read, so that a loader can ask afterwards which tensors nobody used.
// Held through a shared handle; loaders reach it through prefixed WeightViews.
class WeightStore {
 public:
  // Maps a stored name to the name it is entered under, or to nothing to drop the tensor.
  using NameMap = std::function<std::optional<std::string>(std::string_view)>;

  // Memory-maps the files. Tensors of element types other than F32, F16 and BF16 are passed
  // over. A name entered twice keeps the later tensor.
  static Result<std::shared_ptr<WeightStore>> OpenSafetensors(std::span<const std::string> paths,
                                                              const NameMap& map);
  // Reads the header and tensor table; tensor data is read from the file when asked for.
  static Result<std::shared_ptr<WeightStore>> OpenGguf(const std::string& path, const NameMap& map);

  // Names in ascending byte order.
  std::vector<std::string> names() const;
  // Shape, outermost first; nothing for an unknown name.
  std::optional<Dims> shape(std::string_view name) const;
  bool contains(std::string_view name) const;
  // The stored element type of a name (kF32/kF16/kBF16 or a block format).
  std::optional<GgmlType> stored_type(std::string_view name) const;

  // Reads a name as an f32 tensor of exactly `dims` (floats converted, blocks dequantized)
  // and marks it read. Fails with "tensor '{}' not found" or a shape-mismatch error.
  Result<Tensor> get(std::string_view name, const Dims& dims);
  // Reads a weight [out, in] as blocks: a block-quantized tensor is taken as stored (its shape
  // must be [out, in]); a float tensor is read and quantized to `quantize_as`.
  Result<QMatrix> get_quantized(std::string_view name, size_t out, size_t in, GgmlType quantize_as);
  // Raw file metadata: the safetensors "__metadata__" entries of all files.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // Fails with "{} unused tensors {}" listing, in byte order, every name not read yet for
  // which `ignore` is false.
  Result<void> check_unread(const std::function<bool(std::string_view)>& ignore) const;

 private:
  struct Entry {
    GgmlType type = GgmlType::kF32;
    Dims dims;
    size_t file = 0;      // index into mapped_ (safetensors) or unused (GGUF)
    uint64_t offset = 0;  // absolute byte offset of the data
    uint64_t bytes = 0;
  };

  WeightStore() = default;
  const Entry* Find(std::string_view name) const;
  Result<const Entry*> FindForRead(std::string_view name);
  // The entry's bytes: in place for a mapped file, else read into `scratch`.
  Result<std::span<const uint8_t>> Bytes(const Entry& e, std::vector<uint8_t>& scratch) const;

  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::shared_ptr<const MappedFile>> mapped_;
  std::unique_ptr<FileSource> gguf_;
  std::map<std::string, std::string> metadata_;
  mutable std::mutex mutex_;  // guards read_ and serialises file reads
  std::set<std::string, std::less<>> read_;
};

// A prefixed view of a store: names asked for are joined to the prefix with a dot.
class WeightView {
 public:
  explicit WeightView(std::shared_ptr<WeightStore> store, std::string prefix = "")
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  // A view one path component deeper.
  WeightView push(std::string_view component) const;
  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<WeightStore>& store() const { return store_; }
  std::string path(std::string_view name) const;

  bool contains(std::string_view name) const { return store_->contains(path(name)); }
  std::optional<Dims> shape(std::string_view name) const { return store_->shape(path(name)); }
  Result<Tensor> get(const Dims& dims, std::string_view name) const {
    return store_->get(path(name), dims);
  }
  Result<QMatrix> get_quantized(std::string_view name, size_t out, size_t in,
                                GgmlType quantize_as) const {
    return store_->get_quantized(path(name), out, in, quantize_as);
  }

 private:
  std::shared_ptr<WeightStore> store_;
  std::string prefix_;
};

}  // namespace tensor
