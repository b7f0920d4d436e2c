#pragma once

// Early return on a failed result inside functions that return a result of their own:
//   TALVO_TRY(auto y, tensor::add(a, b));
//   TALVO_CHECK(state.slice_set(x, 1, 0));
// The error converts into the caller's error type through base::Unexpected.

#include <string>

#include "tensor/error.h"

namespace talvo {
// The tensor library's message error, as a failed result.
inline base::Unexpected<tensor::Error> TensorMsg(std::string message) {
  return base::Unexpected(tensor::Error::Msg(std::move(message)));
}
}  // namespace talvo

#define TALVO_CONCAT_INNER(a, b) a##b
#define TALVO_CONCAT(a, b) TALVO_CONCAT_INNER(a, b)

#define TALVO_TRY_IMPL(tmp, lhs, expr)                                   \
  auto tmp = (expr);                                                     \
  if (!tmp.has_value()) return base::Unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define TALVO_TRY(lhs, expr) TALVO_TRY_IMPL(TALVO_CONCAT(talvo_try_, __LINE__), lhs, expr)

#define TALVO_CHECK(expr)                                       \
  do {                                                          \
    auto talvo_check_ = (expr);                                 \
    if (!talvo_check_.has_value()) {                            \
      return base::Unexpected(std::move(talvo_check_).error()); \
    }                                                           \
  } while (0)
