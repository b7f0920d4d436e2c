#pragma once

#include <cstdint>

namespace executorch::runtime {

// How a tensor's shape may change: never, within the sizes it was planned with, or freely.
enum class TensorShapeDynamism : uint8_t {
  STATIC = 0,
  DYNAMIC_BOUND = 1,
  DYNAMIC_UNBOUND = 2,
};

}  // namespace executorch::runtime
