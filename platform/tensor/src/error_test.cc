/*
 * Checks that wrappers add their text in front, outermost first, and leave the original error
 * reachable underneath.
 */
#include "tensor/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tensor {
namespace {

TEST(TensorError, WrappersPrefixTheirTextAndKeepTheInnermostError) {
  Error io = Error::Io(IoError::FromErrno(ENOENT, "open weights.safetensors"));
  Error wrapped = io.WithPath("/models/a").Context("loading flow_lm").WithBacktrace("#0 main");
  // WithPath is applied first, so its text sits next to the leaf's; the backtrace, though
  // outermost, does not appear.
  EXPECT_EQ(wrapped.Display(),
            "loading flow_lm: /models/a: open weights.safetensors: No such file or directory");
  EXPECT_EQ(wrapped.innermost().kind(), Error::Kind::kIo);
  EXPECT_EQ(wrapped.innermost().io().kind, IoKind::kNotFound);
}

TEST(TensorError, LeafKindsDisplayTheirText) {
  EXPECT_EQ(Error::ShapeMismatch("shape mismatch in add").Display(), "shape mismatch in add");
  EXPECT_FALSE(Error::Msg("x").is_wrapper());
}

}  // namespace
}  // namespace tensor
