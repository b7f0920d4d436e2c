#include <gtest/gtest.h>

#include "apple/accessibility.h"
#include "apple/text_input_sources.h"

namespace {

TEST(LinuxDesktopLayer, IsNeverTrustedAndKeysComeFromTheSystemsXkbData) {
  EXPECT_FALSE(apple::ax::IsProcessTrusted(true));
  EXPECT_EQ(apple::ax::CreateSystemWide(), 0u);
  const auto ascii = apple::tis::CopyCurrentAsciiCapableKeyboardLayoutInputSource();
  ASSERT_TRUE(ascii && ascii->layout);
  char16_t out[4];
  std::size_t length = 0;
  std::uint32_t dead = 0;
  ASSERT_EQ(ascii->layout->Translate(0, apple::tis::kKeyActionDown, apple::tis::kShiftState,
                                     apple::tis::GetKeyboardType(), 0, &dead, out, &length),
            apple::tis::kNoError);
  EXPECT_EQ(std::u16string(out, length), u"A");
}

}  // namespace
