#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "executorch/runtime/core/array_ref.h"
#include "executorch/runtime/core/error.h"
#include "executorch/runtime/core/portable_type/scalar_type.h"
#include "executorch/runtime/core/tensor_shape_dynamism.h"

namespace executorch::runtime::etensor {

using SizesType = int32_t;
using DimOrderType = uint8_t;
using StridesType = int32_t;

// The metadata of a tensor: element type, shape and strides, and a pointer to its data. It
// owns none of them; whoever made it keeps sizes, strides, dim order and data alive.
class TensorImpl {
 public:
  TensorImpl(ScalarType type, ssize_t dim, SizesType* sizes, void* data = nullptr,
             DimOrderType* dim_order = nullptr, StridesType* strides = nullptr,
             TensorShapeDynamism dynamism = TensorShapeDynamism::STATIC);

  ssize_t numel() const { return numel_; }
  size_t nbytes() const;
  // Aborts when `dim` is not in [0, dim()).
  ssize_t size(ssize_t dim) const;
  ssize_t dim() const { return dim_; }
  ScalarType scalar_type() const { return type_; }
  ssize_t element_size() const;
  ArrayRef<SizesType> sizes() const { return ArrayRef<SizesType>(sizes_, dim_); }
  ArrayRef<DimOrderType> dim_order() const { return ArrayRef<DimOrderType>(dim_order_, dim_); }
  ArrayRef<StridesType> strides() const { return ArrayRef<StridesType>(strides_, dim_); }
  TensorShapeDynamism shape_dynamism() const { return dynamism_; }

  template <typename T>
  const T* data() const {
    return static_cast<const T*>(data_);
  }
  const void* data() const { return data_; }
  template <typename T>
  T* mutable_data() const {
    return static_cast<T*>(data_);
  }
  void* mutable_data() const { return data_; }
  void set_data(void* data) { data_ = data; }

  // Writes new sizes of the same rank (and contiguous strides) into the arrays this tensor
  // points at. NotSupported for a static tensor whose shape would change.
  [[nodiscard]] Error internal_resize_contiguous(ArrayRef<SizesType> new_sizes);

 private:
  void RecomputeNumel();

  SizesType* sizes_;
  DimOrderType* dim_order_;
  StridesType* strides_;
  void* data_;
  ssize_t dim_;
  ssize_t numel_;
  ScalarType type_;
  TensorShapeDynamism dynamism_;
};

}  // namespace executorch::runtime::etensor
