/*
 * Checks key translation through layouts built from the installed XKB data. Each case goes through
 * the Translate helper, which makes one key-down call and gathers its status, units and dead-key
 * state for comparison.
 */
#include "apple/xkb_key_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace apple::tis {
namespace {

struct Translated {
  int status;
  std::u16string units;
  std::uint32_t dead;
};

// Starts from dead-key state 0, which the layout requires. On an error the length stays 0, so the
// units come back empty. The layout ignores the keyboard type and options, passed here as 40 and
// 0.
Translated Translate(const KeyLayout& layout, std::uint16_t key, std::uint32_t state) {
  char16_t out[4];
  std::size_t length = 0;
  std::uint32_t dead = 0;
  const int status = layout.Translate(key, kKeyActionDown, state, 40, 0, &dead, out, &length);
  return {status, std::u16string(out, length), dead};
}

TEST(XkbKeyLayout, TranslatesMacVirtualKeysOfTheSystemsMacLayouts) {
  struct Case {
    const char* layout;
    std::uint16_t key;
    std::uint32_t state;
    std::u16string units;  // empty with dead = true: a dead key
    bool dead = false;
  };
  const std::vector<Case> cases = {
      {"us", 0, 0, u"a"},
      {"us", 0, kShiftState, u"A"},
      {"us", 0, kOptionState, u"\u00E5"},
      {"us", 0, kShiftState | kOptionState, u"\u00C5"},
      {"us", 18, kOptionState, u"\u00A1"},
      {"us", 50, kOptionState, u"", true},  // grave accent, a dead key under Option
      {"us", 36, 0, u"\r"},
      {"us", 48, 0, u"\t"},
      {"us", 49, 0, u" "},
      {"de", 16, 0, u"z"},  // QWERTZ: the Y position
      {"de", 41, 0, u"\u00F6"},
      {"fr", 12, 0, u"a"},  // AZERTY
      {"fr", 18, 0, u"&"},
      {"fr", 18, kShiftState, u"1"},
      {"fr", 33, 0, u"", true},  // circumflex, dead
  };
  for (const Case& c : cases) {
    auto layout = MakeXkbKeyLayout(c.layout, "mac");
    ASSERT_TRUE(layout) << c.layout;
    const Translated got = Translate(*layout, c.key, c.state);
    const std::string name = std::string(c.layout) + " key " + std::to_string(c.key) + " state " +
                             std::to_string(c.state);
    EXPECT_EQ(got.status, kNoError) << name;
    EXPECT_EQ(got.units, c.units) << name;
    // Only whether the state is set matters, as its value does not tell which accent was pressed.
    EXPECT_EQ(got.dead != 0, c.dead) << name;
  }
}

TEST(XkbKeyLayout, KeysWithoutAPositionGiveNothingAndUnknownLayoutsFail) {
  auto layout = MakeXkbKeyLayout("us", "mac");
  ASSERT_TRUE(layout);
  EXPECT_EQ(Translate(*layout, 122, 0).units, u"");  // F1
  // 122 lies inside the 128-entry table but has no position, while 200 lies beyond it; both give
  // empty text.
  EXPECT_EQ(Translate(*layout, 200, 0).units, u"");
  EXPECT_EQ(MakeXkbKeyLayout("no-such-layout", ""), nullptr);
}

}  // namespace
}  // namespace apple::tis
