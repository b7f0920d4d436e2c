/*
 * Checks the reported capabilities against literal values, so changing one in inspect_addon()
 * means updating it here too.
 */
#include "inspect.h"

#include <gtest/gtest.h>

namespace cantrel_addon {
namespace {

TEST(InspectAddon, DescribesThisBuild) {
  const AddonInfo info = inspect_addon();
  EXPECT_EQ(info.api_version, 2u);
  EXPECT_EQ(info.engine_version, "0.1.5");
  EXPECT_EQ(info.bundle_schema_versions, std::vector<std::uint32_t>{1});
  EXPECT_EQ(info.devices, (std::vector<std::string>{"cpu", "metal"}));
  EXPECT_EQ(info.tokenizers, std::vector<std::string>{"huggingface"});
  // The revision varies between builds, so only its length and alphabet are checked.
  ASSERT_EQ(info.source_revision.size(), 40u);
  EXPECT_EQ(info.source_revision.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace cantrel_addon
