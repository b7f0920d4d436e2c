#pragma once

#include <functional>
#include <vector>

#include "executorch/extension/tensor/tensor_ptr.h"

namespace executorch::extension {

// A tensor over caller-owned memory (no copy); the caller keeps `data` alive.
inline TensorPtr from_blob(
    void* data, std::vector<::executorch::aten::SizesType> sizes,
    ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
    ::executorch::aten::TensorShapeDynamism dynamism =
        ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND) {
  return make_tensor_ptr(std::move(sizes), data, {}, {}, type, dynamism);
}

inline TensorPtr from_blob(
    void* data, std::vector<::executorch::aten::SizesType> sizes,
    std::vector<::executorch::aten::StridesType> strides,
    ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
    ::executorch::aten::TensorShapeDynamism dynamism =
        ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND) {
  return make_tensor_ptr(std::move(sizes), data, {}, std::move(strides), type, dynamism);
}

// As from_blob, calling `deleter(data)` when the last owner lets go.
inline TensorPtr from_blob(void* data, std::vector<::executorch::aten::SizesType> sizes,
                           ::executorch::aten::ScalarType type,
                           std::function<void(void*)>&& deleter,
                           ::executorch::aten::TensorShapeDynamism dynamism =
                               ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND) {
  return make_tensor_ptr(std::move(sizes), data, {}, {}, type, dynamism, std::move(deleter));
}

// An owning tensor with the given sizes and strides, its bytes zeroed.
TensorPtr empty_strided(std::vector<::executorch::aten::SizesType> sizes,
                        std::vector<::executorch::aten::StridesType> strides,
                        ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
                        ::executorch::aten::TensorShapeDynamism dynamism =
                            ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND);

// An owning contiguous tensor, its bytes zeroed.
inline TensorPtr empty(std::vector<::executorch::aten::SizesType> sizes,
                       ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
                       ::executorch::aten::TensorShapeDynamism dynamism =
                           ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND) {
  return empty_strided(std::move(sizes), {}, type, dynamism);
}

// An owning tensor with the sizes and strides of `other`, in `type` (Undefined: other's type).
TensorPtr empty_like(
    const TensorPtr& other,
    ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Undefined,
    ::executorch::aten::TensorShapeDynamism dynamism =
        ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND);

}  // namespace executorch::extension
