/*
 * Checks the UTF-8 conversion against good and ill-formed bytes, and the cluster splitting against
 * a Unicode test file and a few fixed strings. For the file, ParseCase turns each line into a text
 * and its expected cluster ends, which are then compared with the ranges returned.
 */
#include "apple/cf_string.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace apple::cf {
namespace {

TEST(StringFromUtf8, ConvertsWellFormedTextAndRefusesEveryIllFormedKind) {
  // One character of each UTF-8 length, 1 to 4 bytes; the last one needs a surrogate pair.
  EXPECT_EQ(StringFromUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(StringFromUtf8(""), u"");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Several of these would decode to a plausible number if not refused: C0 AF gives 0x2F, ED A0 80
  // gives 0xD800 and F4 90 80 80 gives 0x110000.
  const std::vector<Case> bad = {
      {"lone continuation", "\x80"},  {"truncated sequence", "\xE2\x82"},
      {"overlong slash", "\xC0\xAF"}, {"overlong three-byte", "\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},  {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead", "\xFF"},       {"bad byte after ASCII", std::string("ok\xFE", 3)},
  };
  for (const Case& c : bad) EXPECT_FALSE(StringFromUtf8(c.bytes)) << c.name;
}

// Parses one line of GraphemeBreakTest.txt into its text and the unit offsets where clusters
// end; false for comment and blank lines.
bool ParseCase(const std::string& line, std::u16string* text, std::vector<std::size_t>* ends) {
  const std::string body = line.substr(0, line.find('#'));
  std::istringstream in(body);
  std::string token;
  text->clear();
  ends->clear();
  bool any = false;
  while (in >> token) {
    if (token == "\xC3\xB7") {  // ÷ : a break
      // The break mark that opens a line ends no cluster, so it is skipped while the text is
      // empty. "÷ 0020 × 0308 ÷" yields two units and the single end 2.
      if (!text->empty()) ends->push_back(text->size());
    } else if (token == "\xC3\x97") {  // × : no break
    } else {
      char32_t c = std::stoul(token, nullptr, 16);
      any = true;
      if (c < 0x10000) {
        text->push_back(static_cast<char16_t>(c));
      } else {
        c -= 0x10000;
        text->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        text->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      }
    }
  }
  return any;
}

TEST(ComposedCharacterSequences, AgreesWithTheUnicodeGraphemeBreakTests) {
  std::ifstream file(GRAPHEME_BREAK_TEST);
  ASSERT_TRUE(file) << GRAPHEME_BREAK_TEST;
  std::string line;
  int cases = 0, line_number = 0;
  std::u16string text;
  std::vector<std::size_t> expected;
  while (std::getline(file, line)) {
    ++line_number;
    if (!ParseCase(line, &text, &expected)) continue;
    ++cases;
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const UnitRange& range : ComposedCharacterSequences(text)) {
      // Comparing the ends alone would miss a gap or overlap between ranges, so each begin is
      // checked too.
      EXPECT_EQ(range.begin, at) << "line " << line_number;
      at = range.end;
      ends.push_back(range.end);
    }
    EXPECT_EQ(ends, expected) << "line " << line_number << ": " << line;
  }
  // Guards against a file that opens but holds few or no parsable cases, which would otherwise
  // pass.
  EXPECT_GT(cases, 500);
}

TEST(ComposedCharacterSequences, KeepsCrLfSurrogatePairsAndCombiningMarksWhole) {
  EXPECT_EQ(ComposedCharacterSequences(u"a\r\nb"),
            (std::vector<UnitRange>{{0, 1}, {1, 3}, {3, 4}}));
  EXPECT_EQ(ComposedCharacterSequences(u"\U0001F600e\u0301"),
            (std::vector<UnitRange>{{0, 2}, {2, 4}}));
  EXPECT_TRUE(ComposedCharacterSequences(u"").empty());
}

}  // namespace
}  // namespace apple::cf
