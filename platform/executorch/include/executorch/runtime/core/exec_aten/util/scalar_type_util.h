#pragma once

#include <cstddef>
#include <cstdint>

#include "executorch/runtime/core/exec_aten/exec_aten.h"

namespace executorch::runtime {

// Bytes per element of `type`. Aborts for Undefined and values outside the table.
size_t elementSize(::executorch::aten::ScalarType type);

// The type's name ("Float", "BFloat16", ...), "Undefined", or "UNKNOWN_SCALAR" past the table.
const char* toString(::executorch::aten::ScalarType type);

// Whether `type` is a value of the table (Undefined and NumOptions excluded).
bool isValid(::executorch::aten::ScalarType type);

// C++ element type -> ScalarType, for the types tensors are made from.
template <typename T>
struct CppTypeToScalarType;
#define ET_INTERNAL_CPP_TO_SCALAR(cpp, name)                                                      \
  template <>                                                                                     \
  struct CppTypeToScalarType<cpp> {                                                               \
    static constexpr ::executorch::aten::ScalarType value = ::executorch::aten::ScalarType::name; \
  };
ET_INTERNAL_CPP_TO_SCALAR(uint8_t, Byte)
ET_INTERNAL_CPP_TO_SCALAR(int8_t, Char)
ET_INTERNAL_CPP_TO_SCALAR(int16_t, Short)
ET_INTERNAL_CPP_TO_SCALAR(int32_t, Int)
ET_INTERNAL_CPP_TO_SCALAR(int64_t, Long)
ET_INTERNAL_CPP_TO_SCALAR(::executorch::aten::Half, Half)
ET_INTERNAL_CPP_TO_SCALAR(float, Float)
ET_INTERNAL_CPP_TO_SCALAR(double, Double)
ET_INTERNAL_CPP_TO_SCALAR(bool, Bool)
ET_INTERNAL_CPP_TO_SCALAR(::executorch::aten::BFloat16, BFloat16)
ET_INTERNAL_CPP_TO_SCALAR(uint16_t, UInt16)
ET_INTERNAL_CPP_TO_SCALAR(uint32_t, UInt32)
ET_INTERNAL_CPP_TO_SCALAR(uint64_t, UInt64)
#undef ET_INTERNAL_CPP_TO_SCALAR

}  // namespace executorch::runtime
