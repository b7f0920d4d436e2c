/*
 * Checks who owns a tensor's memory, how its layout is derived, and which mismatches abort.
 * Borrowed buffers are tested by writing through one side and reading through the other, owned
 * ones by changing the source afterwards. The blank-tensor cases compare strides, dim order and
 * byte counts with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "executorch/extension/tensor/tensor.h"

namespace {

using executorch::aten::ScalarType;
using executorch::extension::empty_like;
using executorch::extension::empty_strided;
using executorch::extension::from_blob;
using executorch::extension::make_tensor_ptr;
using executorch::extension::TensorPtr;

TEST(TensorPtr, FromBlobWrapsTheCallersBufferWithoutCopying) {
  std::vector<int64_t> data = {1, 2, 3, 4, 5, 6};
  TensorPtr tensor = from_blob(data.data(), {2, 3}, ScalarType::Long);
  EXPECT_EQ(tensor->const_data_ptr<int64_t>(), data.data());
  EXPECT_EQ(tensor->dim(), 2);
  EXPECT_EQ(tensor->numel(), 6);
  // Six elements of 8 bytes each.
  EXPECT_EQ(tensor->nbytes(), 48u);
  EXPECT_EQ(tensor->scalar_type(), ScalarType::Long);
  EXPECT_EQ(tensor->strides()[0], 3);
  EXPECT_EQ(tensor->strides()[1], 1);
  // Write on each side and read on the other: both must see the same memory.
  data[4] = 50;
  EXPECT_EQ(tensor->const_data_ptr<int64_t>()[4], 50);
  tensor->mutable_data_ptr<int64_t>()[0] = -1;
  EXPECT_EQ(data[0], -1);
}

TEST(TensorPtr, DeleterRunsWhenTheLastOwnerLetsGo) {
  int deleted = 0;
  float value = 1.0f;
  {
    TensorPtr tensor = from_blob(&value, {1}, ScalarType::Float, [&](void* p) {
      EXPECT_EQ(p, &value);
      ++deleted;
    });
    // Two owners share one storage, so dropping the first must not run the deleter; the copy's end
    // of scope must run it exactly once.
    TensorPtr copy = tensor;
    tensor.reset();
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(TensorPtr, OwningTensorsKeepTheirOwnCopy) {
  std::vector<float> data = {1.5f, 2.5f, 3.5f};
  TensorPtr tensor = make_tensor_ptr(data);
  EXPECT_NE(tensor->const_data_ptr<float>(), data.data());
  data[0] = 0.0f;
  EXPECT_EQ(tensor->const_data_ptr<float>()[0], 1.5f);
  EXPECT_EQ(tensor->size(0), 3);

  // No scalar type is passed, so it has to come from the vector's element type.
  TensorPtr matrix = make_tensor_ptr({2, 2}, std::vector<int32_t>{1, 2, 3, 4});
  EXPECT_EQ(matrix->scalar_type(), ScalarType::Int);
  EXPECT_EQ(matrix->const_data_ptr<int32_t>()[3], 4);
}

TEST(TensorPtr, EmptyStridedAllocatesZeroedBytesForItsLayout) {
  // Strides {1, 2} reach element 1*1 + 2*2 = 5, so the layout needs 6 elements with no gaps, and
  // the loop below covers the whole buffer.
  TensorPtr tensor = empty_strided({2, 3}, {1, 2}, ScalarType::Half);
  EXPECT_EQ(tensor->numel(), 6);
  EXPECT_EQ(tensor->strides()[0], 1);
  EXPECT_EQ(tensor->strides()[1], 2);
  EXPECT_EQ(tensor->dim_order()[0], 1);  // column-major: dimension 1 is outermost
  EXPECT_EQ(tensor->dim_order()[1], 0);
  const auto* bytes = tensor->const_data_ptr<uint8_t>();
  for (size_t i = 0; i < tensor->nbytes(); ++i) ASSERT_EQ(bytes[i], 0) << i;

  // Size 1 dimensions add nothing to the extent, whatever their stride: 8 elements of 2 bytes make
  // 16.
  TensorPtr embeds = empty_strided({1, 1, 8}, {8, 8, 1}, ScalarType::BFloat16);
  EXPECT_EQ(embeds->nbytes(), 16u);
}

TEST(TensorPtr, EmptyLikeCopiesTheShapeAndMayChangeTheType) {
  std::vector<float> data(24);
  TensorPtr source = from_blob(data.data(), {1, 4, 6});
  TensorPtr same = empty_like(source);
  EXPECT_EQ(same->scalar_type(), ScalarType::Float);
  // A different address shows that only the shape was taken, not the buffer.
  EXPECT_NE(same->const_data_ptr(), source->const_data_ptr());
  TensorPtr bf16 = empty_like(source, ScalarType::BFloat16);
  EXPECT_EQ(bf16->scalar_type(), ScalarType::BFloat16);
  ASSERT_EQ(bf16->dim(), 3);
  EXPECT_EQ(bf16->size(1), 4);
  EXPECT_EQ(bf16->size(2), 6);
  // 1*4*6 = 24 elements at 2 bytes, where the Float source uses 96 bytes.
  EXPECT_EQ(bf16->nbytes(), 48u);
}

TEST(TensorPtrDeathTest, MismatchedArraysAbort) {
  // Four floats need 16 bytes and only 3 are given.
  EXPECT_DEATH(make_tensor_ptr({4}, std::vector<uint8_t>(3), {}, {}, ScalarType::Float),
               "Data has 3 bytes, the tensor's layout needs 16");
  float value = 0;
  // One stride for two dimensions is refused, even though both sizes are 1.
  EXPECT_DEATH(make_tensor_ptr({1, 1}, &value, {}, {1}, ScalarType::Float),
               "Strides have 1 entries for a tensor of rank 2");
  EXPECT_DEATH(from_blob(&value, {-1}), "Size must be non-negative");
}

}  // namespace
