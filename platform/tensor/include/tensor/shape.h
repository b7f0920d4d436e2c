#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/error.h"

namespace tensor {

// Sizes of a tensor's axes, outermost first. An axis may have length 0.
using Dims = std::vector<std::size_t>;
// Steps between neighbouring elements of each axis, in elements. 0 marks a broadcast axis.
using Strides = std::vector<std::size_t>;

// "[2, 3, 4]".
std::string DimsString(const Dims& dims);

// The number of elements, or an error when the product overflows.
Result<std::size_t> ElemCount(const Dims& dims);

// Row-major strides of a contiguous tensor of these dims.
Strides ContiguousStrides(const Dims& dims);

// The shape both operands broadcast to (NumPy rules, aligned on the innermost axis), or a
// shape-mismatch error naming `op` and both shapes.
Result<Dims> BroadcastShape(const Dims& a, const Dims& b, const char* op);

}  // namespace tensor
