/*
 * Checks how EValue and Result report what they hold, and that misuse ends the process instead of
 * returning a wrong value. The plain tests build values of several kinds and compare tags and
 * contents. The death tests run a bad access in a child process and match its stderr against the
 * expected runtime text, so they depend on fatal messages being printed there.
 */
#include "executorch/runtime/core/evalue.h"

#include <gtest/gtest.h>

#include <vector>

#include "executorch/extension/tensor/tensor.h"
#include "executorch/runtime/core/result.h"

namespace {

using executorch::aten::ScalarType;
using executorch::extension::from_blob;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;
using executorch::runtime::Tag;

TEST(EValue, ReportsItsKindAndValue) {
  std::vector<float> data = {1.0f, 2.0f};
  auto tensor = from_blob(data.data(), {2});
  // A plain int literal must land on the same Int tag as an int64_t, which is why two entries
  // share that tag.
  const std::vector<EValue> values = {EValue(),     EValue(int64_t{7}), EValue(3),
                                      EValue(0.25), EValue(true),       EValue(tensor)};
  const std::vector<Tag> tags = {Tag::None,   Tag::Int,  Tag::Int,
                                 Tag::Double, Tag::Bool, Tag::Tensor};
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].tag, tags[i]) << i;
  EXPECT_TRUE(values[1].isInt());
  EXPECT_FALSE(values[1].isDouble());
  EXPECT_EQ(values[1].toInt(), 7);
  EXPECT_EQ(values[2].toInt(), 3);
  EXPECT_EQ(values[3].toDouble(), 0.25);
  EXPECT_TRUE(values[4].toBool());
  // A tensor value shares the caller's data.
  EXPECT_EQ(values[5].toTensor().const_data_ptr<float>(), data.data());
  EXPECT_EQ(values[5].toTensor().size(0), 2);
}

using EValueDeathTest = ::testing::Test;

// The DeathTest suffix of the suite makes googletest run it ahead of the other suites.
TEST_F(EValueDeathTest, WrongKindAccessAbortsWithTheRuntimeText) {
  std::vector<float> data = {1.0f};
  auto tensor = from_blob(data.data(), {1});
  const EValue as_double(0.5);
  const EValue as_tensor(tensor);
  const EValue as_int(int64_t{1});
  EXPECT_DEATH(as_double.toInt(), "EValue is not an int\\.");
  EXPECT_DEATH(as_tensor.toInt(), "EValue is not an int\\.");
  EXPECT_DEATH(as_int.toTensor(), "EValue is not a Tensor\\.");
  EXPECT_DEATH(as_int.toDouble(), "EValue is not a Double\\.");
  EXPECT_DEATH(as_int.toBool(), "EValue is not a Bool\\.");
}

TEST_F(EValueDeathTest, SizeOutsideTheRankAborts) {
  std::vector<float> data(6);
  auto tensor = from_blob(data.data(), {2, 3});
  EXPECT_EQ(tensor->size(1), 3);
  // Sizes {2, 3} give rank 2, so 0 and 1 are the valid dimensions and 2 is the first one past the
  // end.
  EXPECT_DEATH(tensor->size(2),
               "Dimension out of range \\(expected to be in range of \\[0, 1\\], but got 2\\)");
  EXPECT_DEATH(tensor->size(-1), "Dimension out of range");
}

TEST_F(EValueDeathTest, ReadingAFailedResultAborts) {
  Result<int> failed(Error::InvalidArgument);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::InvalidArgument);
  EXPECT_DEATH((void)failed.get(), "Result has no value");
}

TEST(Result, OkErrorIsRecordedAsInternal) {
  // An error-built Result must never look successful, so Ok passed as an error is turned into
  // Internal.
  Result<int> result(Error::Ok);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), Error::Internal);
  Result<int> value(5);
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.error(), Error::Ok);
  EXPECT_EQ(*value, 5);
}

}  // namespace
