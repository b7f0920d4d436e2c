#pragma once

#include <span>

namespace executorch::runtime {

// A borrowed run of elements (pointer and length).
template <typename T>
using Span = std::span<T>;

}  // namespace executorch::runtime
