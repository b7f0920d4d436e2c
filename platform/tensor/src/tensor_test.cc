#include "tensor/tensor.h"

#include <gtest/gtest.h>

namespace tensor {
namespace {

TEST(Tensor, FromVecRoundTrips) {
  auto t = Tensor::from_vec(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->dims(), (Dims{2, 3}));
  EXPECT_EQ(t->to_vec().value(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace tensor
