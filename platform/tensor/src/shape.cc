/*
 * Arithmetic on shapes alone: printing them, counting elements, laying out row-major strides and
 * finding the common shape of two operands. Strides count elements, not bytes.
 */
#include "tensor/shape.h"

#include <algorithm>

namespace tensor {

std::string DimsString(const Dims& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

// Looks for a zero first, so [2^40, 2^40, 0] counts 0 elements instead of failing on the overflow
// of its first two axes. An empty shape counts 1.
Result<std::size_t> ElemCount(const Dims& dims) {
  std::size_t n = 1;
  bool zero = false;
  for (std::size_t d : dims) zero |= d == 0;
  if (zero) return std::size_t{0};
  for (std::size_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n))
      return base::Unexpected(
          Error::ShapeMismatch("shape " + DimsString(dims) + " has too many elements"));
  }
  return n;
}

Strides ContiguousStrides(const Dims& dims) {
  Strides s(dims.size());
  std::size_t step = 1;
  for (std::size_t i = dims.size(); i-- > 0;) {
    // Shape [2, 3, 4] gives [12, 4, 1]. A zero length counts as 1, so [2, 0, 4] gives [4, 4, 1].
    s[i] = step;
    step *= std::max<std::size_t>(dims[i], 1);
  }
  return s;
}

Result<Dims> BroadcastShape(const Dims& a, const Dims& b, const char* op) {
  const std::size_t rank = std::max(a.size(), b.size());
  Dims out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Shapes align at their last axis, and missing leading axes count as 1: [3] with [2, 3] gives
    // [2, 3].
    const std::size_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::size_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      return base::Unexpected(Error::ShapeMismatch(std::string("shape mismatch in ") + op + ": " +
                                                   DimsString(a) + " and " + DimsString(b) +
                                                   " do not broadcast"));
    }
  }
  return out;
}

}  // namespace tensor
