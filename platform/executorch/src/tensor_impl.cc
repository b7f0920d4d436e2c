/*
 * Holds a tensor's shape, element type and raw data pointer, and lets the shape change in place.
 * The constructor keeps the caller's arrays by pointer without copying them, so they must outlive
 * the object. The element count is cached; construction and a successful dynamic resize both end
 * by recomputing it, which keeps nbytes() in step with the sizes.
 */
#include "executorch/runtime/core/portable_type/tensor_impl.h"

#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/assert.h"

namespace executorch::runtime::etensor {

TensorImpl::TensorImpl(ScalarType type, ssize_t dim, SizesType* sizes, void* data,
                       DimOrderType* dim_order, StridesType* strides, TensorShapeDynamism dynamism)
    : sizes_(sizes),
      dim_order_(dim_order),
      strides_(strides),
      data_(data),
      dim_(dim),
      numel_(1),
      type_(type),
      dynamism_(dynamism) {
  ET_CHECK_MSG(dim >= 0, "Tensor dimension must be non-negative, got %zd", dim);
  ET_CHECK_MSG(dim == 0 || sizes != nullptr, "Tensor of rank %zd has no sizes", dim);
  RecomputeNumel();
}

void TensorImpl::RecomputeNumel() {
  // Starting from 1 gives a rank 0 tensor one element; a zero size makes the product 0.
  ssize_t numel = 1;
  for (ssize_t i = 0; i < dim_; ++i) {
    ET_CHECK_MSG(sizes_[i] >= 0, "Size must be non-negative, got %d at dimension %zd", sizes_[i],
                 i);
    numel *= sizes_[i];
  }
  numel_ = numel;
}

size_t TensorImpl::nbytes() const { return static_cast<size_t>(numel_) * elementSize(type_); }

ssize_t TensorImpl::element_size() const { return static_cast<ssize_t>(elementSize(type_)); }

ssize_t TensorImpl::size(ssize_t dim) const {
  ET_CHECK_MSG(dim < dim_ && dim >= 0,
               "Dimension out of range (expected to be in range of [0, %zd], but got %zd)",
               dim_ - 1, dim);
  return sizes_[dim];
}

Error TensorImpl::internal_resize_contiguous(ArrayRef<SizesType> new_sizes) {
  if (static_cast<ssize_t>(new_sizes.size()) != dim_) return Error::NotSupported;
  if (dynamism_ == TensorShapeDynamism::STATIC) {
    for (ssize_t i = 0; i < dim_; ++i) {
      if (new_sizes[i] != sizes_[i]) return Error::NotSupported;
    }
    return Error::Ok;
  }
  // Check all sizes before writing any, so a rejected resize leaves the old shape whole.
  for (ssize_t i = 0; i < dim_; ++i) {
    if (new_sizes[i] < 0) return Error::InvalidArgument;
  }
  for (ssize_t i = 0; i < dim_; ++i) sizes_[i] = new_sizes[i];
  if (strides_ != nullptr && dim_ > 0) {
    strides_[dim_ - 1] = 1;
    for (ssize_t i = dim_ - 2; i >= 0; --i) {
      // A zero size counts as 1, so outer strides stay nonzero: sizes {2, 0, 3} give strides {3,
      // 3, 1}.
      strides_[i] = strides_[i + 1] * (sizes_[i + 1] == 0 ? 1 : sizes_[i + 1]);
    }
  }
  RecomputeNumel();
  return Error::Ok;
}

}  // namespace executorch::runtime::etensor
