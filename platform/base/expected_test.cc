/*
 * Checks that Expected carries a value or an error from construction to extraction, with a
 * move-only value type and with void.
 */
#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

base::Expected<std::unique_ptr<int>, std::string> Make(bool ok) {
  if (!ok) return base::Unexpected(std::string("refused"));
  return std::make_unique<int>(7);
}

TEST(Expected, CarriesMoveOnlyValuesAndErrors) {
  auto good = Make(true);
  ASSERT_TRUE(good.has_value());
  // The std::move picks the rvalue overload of value(); the lvalue one returns a reference, from
  // which a unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);

  auto bad = Make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "refused");
}

TEST(Expected, VoidSpecialisationReportsSuccessOrError) {
  base::Expected<void, std::string> ok;
  EXPECT_TRUE(ok);
  base::Expected<void, std::string> failed = base::Unexpected(std::string("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
