#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "executorch/runtime/core/exec_aten/exec_aten.h"
#include "executorch/runtime/core/tag.h"
#include "executorch/runtime/platform/assert.h"

namespace executorch::runtime {

// One value passed to or returned by a method: none, a tensor, an integer, a double or a
// bool. The toX accessors abort when the value is of another kind; test with isX first.
struct EValue {
  union Payload {
    Payload() : as_int(0) {}
    int64_t as_int;
    double as_double;
    bool as_bool;
    ::executorch::aten::Tensor as_tensor;
  } payload;
  Tag tag = Tag::None;

  EValue() = default;
  /* implicit */ EValue(int64_t i) : tag(Tag::Int) { payload.as_int = i; }
  template <typename I,
            typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                        !std::is_same_v<I, int64_t>>>
  /* implicit */ EValue(I i) : EValue(static_cast<int64_t>(i)) {}
  /* implicit */ EValue(double d) : tag(Tag::Double) { payload.as_double = d; }
  /* implicit */ EValue(bool b) : tag(Tag::Bool) { payload.as_bool = b; }
  /* implicit */ EValue(::executorch::aten::Tensor t) : tag(Tag::Tensor) {
    new (&payload.as_tensor)::executorch::aten::Tensor(t);
  }
  // From anything that dereferences to a Tensor (a TensorPtr, a raw pointer): the value
  // shares the pointee's metadata and data, which must outlive the call it is passed to.
  template <typename P,
            typename = std::enable_if_t<
                std::is_convertible_v<decltype(*std::declval<P>()), ::executorch::aten::Tensor> &&
                !std::is_same_v<std::decay_t<P>, EValue>>>
  /* implicit */ EValue(P&& pointer) : EValue(::executorch::aten::Tensor(*pointer)) {}

  bool isNone() const { return tag == Tag::None; }
  bool isTensor() const { return tag == Tag::Tensor; }
  bool isInt() const { return tag == Tag::Int; }
  bool isDouble() const { return tag == Tag::Double; }
  bool isBool() const { return tag == Tag::Bool; }
  bool isScalar() const { return tag == Tag::Int || tag == Tag::Double || tag == Tag::Bool; }

  int64_t toInt() const {
    ET_CHECK_MSG(isInt(), "EValue is not an int.");
    return payload.as_int;
  }
  double toDouble() const {
    ET_CHECK_MSG(isDouble(), "EValue is not a Double.");
    return payload.as_double;
  }
  bool toBool() const {
    ET_CHECK_MSG(isBool(), "EValue is not a Bool.");
    return payload.as_bool;
  }
  ::executorch::aten::Tensor& toTensor() & {
    ET_CHECK_MSG(isTensor(), "EValue is not a Tensor.");
    return payload.as_tensor;
  }
  const ::executorch::aten::Tensor& toTensor() const& {
    ET_CHECK_MSG(isTensor(), "EValue is not a Tensor.");
    return payload.as_tensor;
  }
  ::executorch::aten::Tensor toTensor() && {
    ET_CHECK_MSG(isTensor(), "EValue is not a Tensor.");
    return payload.as_tensor;
  }
  void toNone() const { ET_CHECK_MSG(isNone(), "EValue is not a None."); }
};

static_assert(std::is_trivially_copyable_v<EValue>);

}  // namespace executorch::runtime
