#pragma once

// Helpers shared by the CPU kernels: building tensors over fresh storage and walking strided
// layouts row by row. Not part of the public interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tensor/tensor.h"

namespace tensor {

// Whether this build runs under AddressSanitizer, whose allocator keeps freed blocks out of reach
// for a while (its quarantine) to catch uses after free.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

class TensorAccess {
 public:
  static Tensor Make(std::shared_ptr<Storage> storage, Dims dims, Strides strides,
                     std::size_t offset) {
    return Tensor(std::move(storage), std::move(dims), std::move(strides), offset);
  }
  // A new contiguous tensor with storage of its own (zeroed on request).
  static Result<Tensor> New(const Dims& dims, DType dtype, bool zeroed);
  // Element pointer of a freshly made tensor that owns its storage alone.
  static float* F32(Tensor& t) {
    return static_cast<float*>(t.storage_->mutable_data()) + t.offset_;
  }
  // Base address of the storage of a tensor the caller may write (fresh, or copied on write).
  static void* MutableBase(Tensor& t) { return t.storage_->mutable_data(); }
  static std::uint16_t* BF16(Tensor& t) {
    return static_cast<std::uint16_t*>(t.storage_->mutable_data()) + t.offset_;
  }
};

// Calls f(offsets) once for every row of the innermost axis of `dims` (every combination of
// the outer indices, in row-major order), where offsets[k] is that row's first element in
// operand k under strides[k] (starting from base[k]). A rank-0 shape has one row. Nothing is
// called when some axis has length 0.
template <std::size_t K, typename F>
void ForEachRow(const Dims& dims, const std::array<const Strides*, K>& strides,
                const std::array<std::size_t, K>& base, F&& f) {
  const std::size_t rank = dims.size();
  for (std::size_t d : dims)
    if (d == 0) return;
  if (rank <= 1) {
    f(base);
    return;
  }
  const std::size_t outer = rank - 1;
  std::array<std::size_t, 8> small_index{};
  std::unique_ptr<std::size_t[]> big_index;
  std::size_t* index = small_index.data();
  if (outer > small_index.size()) {
    big_index = std::make_unique<std::size_t[]>(outer);
    index = big_index.get();
    for (std::size_t i = 0; i < outer; ++i) index[i] = 0;
  }
  std::array<std::size_t, K> off = base;
  while (true) {
    f(off);
    std::size_t d = outer;
    while (d > 0) {
      --d;
      ++index[d];
      for (std::size_t k = 0; k < K; ++k) off[k] += (*strides[k])[d];
      if (index[d] < dims[d]) break;
      for (std::size_t k = 0; k < K; ++k) off[k] -= (*strides[k])[d] * dims[d];
      index[d] = 0;
      if (d == 0) return;
    }
  }
}

// Reads element i of a row of dtype `dtype` at `p` as f32.
inline float LoadAsF32(const void* p, DType dtype, std::size_t i) {
  if (dtype == DType::kF32) return static_cast<const float*>(p)[i];
  return bf16_to_f32(static_cast<const std::uint16_t*>(p)[i]);
}

std::string OpError(const char* op, const std::string& what);

}  // namespace tensor
