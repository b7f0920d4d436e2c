/*
 * Checks BuildKeyMap through a simulated keyboard whose current and ASCII-capable sources each
 * test sets before building the map. Hand-made tables pin down the precedence and the exclusions,
 * a source without layout data shows what is left, and German and US layouts check real key
 * positions.
 */
#include "key_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apple/sim/keyboard.h"
#include "apple/xkb_key_layout.h"

namespace orlix {
namespace {

namespace kb = apple::sim::keyboard;
using apple::tis::kOptionState;
using apple::tis::kShiftState;

class KeyMapTest : public ::testing::Test {
 protected:
  // The simulated keyboard is shared state, so it is reset before each test to keep one test's
  // layouts out of the next.
  void SetUp() override { kb::Reset(); }
};

TEST_F(KeyMapTest, FirstKeyFoundKeepsAStringAndUnusableTranslationsAreLeftOut) {
  auto current = std::make_shared<kb::TableLayout>();
  current->Set(5, 0, u"x")
      .Set(3, 0, u"x")  // lower key code wins within a modifier state
      .Set(7, kShiftState, u"y")
      .Set(9, 0, u"y")   // no modifier beats Shift despite the higher code
      .Set(83, 0, u"7")  // keypad 1: excluded
      .Set(26, kShiftState, u"7")
      .Set(10, kOptionState, kb::Translation{.units = u"\u00B4", .dead_key_state = 4})
      .Set(53, 0, u"\x1B")  // control characters
      .Set(117, 0, u"\x7F")
      .Set(12, 0, kb::Translation{.status = apple::tis::kParamError, .units = u"q"})
      .Set(13, kShiftState | kOptionState, u"\U0001F600")
      .Set(14, 0, u"\u0915\u094D\u0937\u093F");  // four units from one key
  // These lower key codes test the order of layouts: x stays on key 3 although this layout has it
  // on key 1, because the current layout is added first. Key 4 gets q since the failed translation
  // of key 12 left that string free.
  auto ascii = std::make_shared<kb::TableLayout>();
  ascii->Set(1, 0, u"x").Set(2, 0, u"z").Set(4, 0, u"q");
  kb::Current().current = apple::tis::InputSource{current};
  kb::Current().ascii_capable = apple::tis::InputSource{ascii};

  const KeyMap map = BuildKeyMap();
  struct Row {
    std::u16string text;
    std::optional<KeyEntry> entry;
  };
  const std::vector<Row> rows = {
      {u"x", KeyEntry{3, false, false}},
      {u"y", KeyEntry{9, false, false}},
      {u"7", KeyEntry{26, true, false}},
      {u"\u00B4", std::nullopt},
      {u"\x1B", std::nullopt},
      {u"\x7F", std::nullopt},
      {u"q", KeyEntry{4, false, false}},  // the current layout's translation failed
      {u"z", KeyEntry{2, false, false}},
      {u"\U0001F600", KeyEntry{13, true, true}},
      {u"\u0915\u094D\u0937\u093F", KeyEntry{14, false, false}},
      {u"\b", KeyEntry{51, false, false}},
      {u"\n", KeyEntry{36, false, false}},
      {u"\r", KeyEntry{36, false, false}},
      {u"\r\n", KeyEntry{36, false, false}},
      {u"\t", KeyEntry{48, false, false}},
  };
  for (const Row& row : rows) {
    auto it = map.find(row.text);
    // Narrowing each UTF-16 unit to a char can lose bits, which is harmless here because the
    // result only labels a failing row.
    SCOPED_TRACE(testing::PrintToString(std::string(row.text.begin(), row.text.end())));
    if (!row.entry) {
      EXPECT_EQ(it, map.end());
    } else {
      ASSERT_NE(it, map.end());
      EXPECT_EQ(it->second, *row.entry);
    }
  }
}

TEST_F(KeyMapTest, MissingSourcesLeaveTheFixedEntries) {
  kb::Current().ascii_capable = apple::tis::InputSource{nullptr};  // no Unicode layout data
  // The source exists but its layout is null, so it is skipped; the five entries are Delete, Tab
  // and the three spellings of Return.
  EXPECT_EQ(BuildKeyMap().size(), 5u);
}

TEST_F(KeyMapTest, RealMacLayoutsGiveTheirKeys) {
  kb::Current().current = apple::tis::InputSource{apple::tis::MakeXkbKeyLayout("de", "mac")};
  kb::Current().ascii_capable = apple::tis::InputSource{apple::tis::MakeXkbKeyLayout("us", "mac")};
  // Stops here if a layout couldn't be made; BuildKeyMap would skip it silently and the lookups
  // below would fail with a less direct message.
  ASSERT_TRUE(kb::Current().current->layout && kb::Current().ascii_capable->layout);
  const KeyMap map = BuildKeyMap();
  struct Row {
    std::u16string text;
    KeyEntry entry;
  };
  const std::vector<Row> rows = {
      {u"z", {16, false, false}},  // German: Z sits where Y is on a US keyboard
      {u"Z", {16, true, false}},       {u"y", {6, false, false}},
      {u"\u00F6", {41, false, false}}, {u"1", {18, false, false}},  // main row, never the keypad
      {u"\u00E5", {0, false, true}},   {u"\u00C5", {0, true, true}},
      {u"`", {50, false, false}},  // a dead key in the German layout; the US layout has it
  };
  for (const Row& row : rows) {
    auto it = map.find(row.text);
    // Prints the first unit as a number, which identifies the row even when the character itself
    // isn't readable.
    ASSERT_NE(it, map.end()) << static_cast<int>(row.text[0]);
    EXPECT_EQ(it->second, row.entry) << static_cast<int>(row.text[0]);
  }
  // Covers the whole map, including strings that no row above names.
  for (const auto& [text, entry] : map) EXPECT_FALSE(IsKeypadKeyCode(entry.key_code));
}

}  // namespace
}  // namespace orlix
