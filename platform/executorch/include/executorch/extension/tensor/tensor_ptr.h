#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "executorch/runtime/core/exec_aten/exec_aten.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/assert.h"

namespace executorch::extension {

// A tensor whose metadata (and, for owning tensors, data) is kept alive by shared ownership.
using TensorPtr = std::shared_ptr<::executorch::aten::Tensor>;

// A tensor over `data`, which the caller keeps alive (no copy). `deleter`, when given, is
// called with `data` when the last owner lets go. Empty `strides` means contiguous; empty
// `dim_order` is derived from the strides. Aborts when the arrays disagree in length or a
// size is negative.
TensorPtr make_tensor_ptr(
    std::vector<::executorch::aten::SizesType> sizes, void* data,
    std::vector<::executorch::aten::DimOrderType> dim_order,
    std::vector<::executorch::aten::StridesType> strides,
    ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
    ::executorch::aten::TensorShapeDynamism dynamism =
        ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND,
    std::function<void(void*)> deleter = nullptr);

inline TensorPtr make_tensor_ptr(
    std::vector<::executorch::aten::SizesType> sizes, void* data,
    ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
    ::executorch::aten::TensorShapeDynamism dynamism =
        ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND,
    std::function<void(void*)> deleter = nullptr) {
  return make_tensor_ptr(std::move(sizes), data, {}, {}, type, dynamism, std::move(deleter));
}

// A tensor that owns `data` (raw bytes of `type` elements). Aborts when the byte count does
// not match the sizes.
TensorPtr make_tensor_ptr(
    std::vector<::executorch::aten::SizesType> sizes, std::vector<uint8_t> data,
    std::vector<::executorch::aten::DimOrderType> dim_order,
    std::vector<::executorch::aten::StridesType> strides,
    ::executorch::aten::ScalarType type = ::executorch::aten::ScalarType::Float,
    ::executorch::aten::TensorShapeDynamism dynamism =
        ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND);

// A tensor that owns `data`, its element type taken from T.
template <typename T, ::executorch::aten::ScalarType type =
                          ::executorch::runtime::CppTypeToScalarType<T>::value>
TensorPtr make_tensor_ptr(std::vector<::executorch::aten::SizesType> sizes, std::vector<T> data,
                          std::vector<::executorch::aten::DimOrderType> dim_order = {},
                          std::vector<::executorch::aten::StridesType> strides = {},
                          ::executorch::aten::TensorShapeDynamism dynamism =
                              ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND) {
  std::vector<uint8_t> bytes(data.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), data.data(), bytes.size());
  return make_tensor_ptr(std::move(sizes), std::move(bytes), std::move(dim_order),
                         std::move(strides), type, dynamism);
}

// A one-dimensional tensor that owns `data`.
template <typename T, ::executorch::aten::ScalarType type =
                          ::executorch::runtime::CppTypeToScalarType<T>::value>
TensorPtr make_tensor_ptr(std::vector<T> data,
                          ::executorch::aten::TensorShapeDynamism dynamism =
                              ::executorch::aten::TensorShapeDynamism::DYNAMIC_BOUND) {
  std::vector<::executorch::aten::SizesType> sizes{
      static_cast<::executorch::aten::SizesType>(data.size())};
  return make_tensor_ptr<T, type>(std::move(sizes), std::move(data), {}, {}, dynamism);
}

}  // namespace executorch::extension
