#pragma once

#include "executorch/runtime/core/portable_type/tensor_impl.h"

namespace executorch::runtime::etensor {

// A handle to a TensorImpl. Copies share the same metadata and data, as in the runtime's
// methods, whose output tensors are rewritten by the next call.
class Tensor {
 public:
  using SizesType = etensor::SizesType;
  using DimOrderType = etensor::DimOrderType;
  using StridesType = etensor::StridesType;

  Tensor() = delete;
  explicit constexpr Tensor(TensorImpl* impl) : impl_(impl) {}

  TensorImpl* unsafeGetTensorImpl() const { return impl_; }

  size_t nbytes() const { return impl_->nbytes(); }
  // Aborts when `dim` is not in [0, dim()).
  ssize_t size(ssize_t dim) const { return impl_->size(dim); }
  ssize_t dim() const { return impl_->dim(); }
  ssize_t numel() const { return impl_->numel(); }
  ScalarType scalar_type() const { return impl_->scalar_type(); }
  ScalarType dtype() const { return impl_->scalar_type(); }
  ssize_t element_size() const { return impl_->element_size(); }
  ArrayRef<SizesType> sizes() const { return impl_->sizes(); }
  ArrayRef<DimOrderType> dim_order() const { return impl_->dim_order(); }
  ArrayRef<StridesType> strides() const { return impl_->strides(); }
  TensorShapeDynamism shape_dynamism() const { return impl_->shape_dynamism(); }

  template <typename T>
  const T* const_data_ptr() const {
    return impl_->data<T>();
  }
  const void* const_data_ptr() const { return impl_->data(); }
  template <typename T>
  T* mutable_data_ptr() const {
    return impl_->mutable_data<T>();
  }
  void* mutable_data_ptr() const { return impl_->mutable_data(); }
  template <typename T>
  [[deprecated("use const_data_ptr or mutable_data_ptr")]] T* data_ptr() const {
    return impl_->mutable_data<T>();
  }
  void set_data(void* data) const { impl_->set_data(data); }

 private:
  TensorImpl* impl_;
};

}  // namespace executorch::runtime::etensor
