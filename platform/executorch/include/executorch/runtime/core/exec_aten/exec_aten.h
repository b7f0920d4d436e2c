#pragma once

#include <optional>

#include "executorch/runtime/core/array_ref.h"
#include "executorch/runtime/core/portable_type/bfloat16.h"
#include "executorch/runtime/core/portable_type/half.h"
#include "executorch/runtime/core/portable_type/scalar_type.h"
#include "executorch/runtime/core/portable_type/tensor.h"
#include "executorch/runtime/core/tensor_shape_dynamism.h"

// The tensor vocabulary kernels and callers name: the portable types of this runtime.
namespace executorch::aten {

using Tensor = ::executorch::runtime::etensor::Tensor;
using TensorImpl = ::executorch::runtime::etensor::TensorImpl;
using ScalarType = ::executorch::runtime::etensor::ScalarType;
using Half = ::executorch::runtime::etensor::Half;
using BFloat16 = ::executorch::runtime::etensor::BFloat16;
using SizesType = ::executorch::runtime::etensor::SizesType;
using DimOrderType = ::executorch::runtime::etensor::DimOrderType;
using StridesType = ::executorch::runtime::etensor::StridesType;
using TensorShapeDynamism = ::executorch::runtime::TensorShapeDynamism;
template <typename T>
using ArrayRef = ::executorch::runtime::ArrayRef<T>;
template <typename T>
using optional = std::optional<T>;

}  // namespace executorch::aten

// Older spelling kept by callers written against earlier releases.
namespace exec_aten = ::executorch::aten;
