#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tensor/device.h"
#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/shape.h"

namespace tensor {

// A block of elements shared by tensor handles. Either owned (64-byte aligned, allocated here)
// or borrowed from memory kept alive by `keep_alive` (a memory-mapped weight file), which is
// never written: a write through a tensor on borrowed storage copies it first.
class Storage {
 public:
  // An allocation that cannot succeed is an error (kOutOfMemory), not an abort.
  static Result<std::shared_ptr<Storage>> Allocate(DType dtype, std::size_t elems, bool zeroed);
  static std::shared_ptr<Storage> Borrow(DType dtype, const void* data, std::size_t elems,
                                         std::shared_ptr<const void> keep_alive);

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  DType dtype() const { return dtype_; }
  std::size_t elems() const { return elems_; }
  bool owned() const { return owned_; }
  const void* data() const { return data_; }
  // Only for owned storage that no tensor shares (filling a fresh allocation, or refilling
  // scratch whose tensors are gone).
  void* mutable_data() { return const_cast<void*>(data_); }

 private:
  Storage() = default;
  DType dtype_ = DType::kF32;
  std::size_t elems_ = 0;
  bool owned_ = true;
  const void* data_ = nullptr;
  std::shared_ptr<const void> keep_alive_;
};

// A strided view of shared storage: dims, strides and an offset (in elements). Copying a
// Tensor copies no elements. Every operation returns a new handle; the writes into existing
// storage are `slice_set`, which is copy-on-write: when another handle (or a borrowed file)
// shares the storage, this handle first gets storage of its own, so no other handle ever sees
// the write (a cache that nobody else holds is written in place), and `slice_set_shared`,
// which writes for every handle.
//
// Operations never throw and never abort on bad input: they return a `Result`.
class Tensor {
 public:
  // An empty f32 tensor of shape [0].
  Tensor();

  static Result<Tensor> zeros(const Dims& dims, DType dtype = DType::kF32,
                              Device device = Device::Cpu());
  static Result<Tensor> ones(const Dims& dims, DType dtype = DType::kF32,
                             Device device = Device::Cpu());
  static Result<Tensor> full(float value, const Dims& dims, DType dtype = DType::kF32,
                             Device device = Device::Cpu());
  // Row-major values; their count must equal the product of dims. bf16 rounds to nearest even.
  static Result<Tensor> from_vec(std::span<const float> values, const Dims& dims,
                                 DType dtype = DType::kF32, Device device = Device::Cpu());
  static Result<Tensor> from_bf16_bits(std::span<const std::uint16_t> bits, const Dims& dims,
                                       Device device = Device::Cpu());
  // A contiguous tensor over the whole of `storage` (e.g. a borrowed weight file range).
  static Result<Tensor> from_storage(std::shared_ptr<Storage> storage, const Dims& dims);
  // Joins tensors of one dtype whose dims agree except along `dim`.
  static Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t dim);
  static Result<Tensor> cat(const std::vector<Tensor>& tensors, std::size_t dim) {
    return cat(std::span<const Tensor>(tensors), dim);
  }

  // The elements in row-major order, as f32.
  Result<std::vector<float>> to_vec() const;
  // The elements of a bf16 tensor as raw bf16 bits, in row-major order.
  Result<std::vector<std::uint16_t>> to_bf16_bits() const;
  // The single element of a tensor with one element.
  Result<float> to_scalar() const;

  const Dims& dims() const { return dims_; }
  const Strides& strides() const { return strides_; }
  std::size_t offset() const { return offset_; }
  std::size_t rank() const { return dims_.size(); }
  std::size_t elem_count() const;
  DType dtype() const { return dtype_; }
  Device device() const { return Device::Cpu(); }
  bool is_contiguous() const;
  // The size of axis `d`, or a shape error when the tensor has fewer axes.
  Result<std::size_t> dim(std::size_t d) const;
  // The dims of a tensor of exactly N axes, or a shape error.
  Result<std::array<std::size_t, 2>> dims2() const;
  Result<std::array<std::size_t, 3>> dims3() const;
  Result<std::array<std::size_t, 4>> dims4() const;
  // Read-only: writes go through slice_set, which keeps other handles' views unchanged.
  std::shared_ptr<const Storage> storage() const { return storage_; }
  // Address of element [0, ..., 0] (valid for reads while the tensor lives; nullptr when the
  // tensor has no elements).
  const void* raw_data() const;
  // Contiguous f32 elements, or an error for another dtype or a strided view.
  Result<std::span<const float>> f32_span() const;

  // Views (no copy): positions [start, start + len) of axis `dim`.
  Result<Tensor> narrow(std::size_t dim, std::size_t start, std::size_t len) const;
  // Exchanges two axes.
  Result<Tensor> transpose(std::size_t dim0, std::size_t dim1) const;
  // Same elements under other dims; a view when the layout allows it, else a contiguous copy.
  Result<Tensor> reshape(const Dims& dims) const;
  // This tensor when already contiguous, else a row-major copy.
  Result<Tensor> contiguous() const;
  // Repeats axes of length 1 (and prepends axes) to reach `dims`, without copying.
  Result<Tensor> broadcast_as(const Dims& dims) const;
  // A copy in `dtype` (the same handle when the dtype already matches).
  Result<Tensor> to_dtype(DType dtype) const;
  // A deep, contiguous copy with storage of its own.
  Result<Tensor> copy() const;

  // Writes `src` into positions [start, start + src.dim(dim)) of axis `dim`. All other axes
  // must match. Copy-on-write (see above); on error nothing is written.
  Result<void> slice_set(const Tensor& src, std::size_t dim, std::size_t start);
  // The same write, into the storage as it is shared: every handle on it sees the written
  // positions. For buffers that handles share on purpose and whose owners keep their writes
  // apart (a preallocated cache and its copies). Borrowed storage and broadcast views, which
  // must not be written through, fail with a shape error; on error nothing is written.
  Result<void> slice_set_shared(const Tensor& src, std::size_t dim, std::size_t start);

 private:
  friend class TensorAccess;
  Tensor(std::shared_ptr<Storage> storage, Dims dims, Strides strides, std::size_t offset);
  Result<void> SliceWrite(const Tensor& src, std::size_t dim, std::size_t start, bool shared);

  std::shared_ptr<Storage> storage_;
  Dims dims_;
  Strides strides_;
  std::size_t offset_ = 0;
  DType dtype_ = DType::kF32;
};

}  // namespace tensor
