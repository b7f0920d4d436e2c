/*
 * Checks the classification flags and both UTF-8 conversions. A short table covers chosen code
 * points, a JSON file of code point runs covers the assigned ones in bulk, and the remaining tests
 * cover a round trip and the inputs that must throw.
 */
#include "unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

TEST(Unicode, ClassifiesWhitespaceAndPunctuation) {
  struct Case {
    uint32_t cp;
    bool whitespace;
    bool punctuation;
  };
  // '$' and '+' satisfy C's ispunct but belong to symbol categories, so the flag must be false for
  // them. 0x110000 lies just past the last code point and must yield no flags rather than an
  // error.
  const std::vector<Case> cases = {
      {' ', true, false},       {'\n', true, false},    {0x00A0, true, false},  // no-break space
      {0x3000, true, false},    {0x2581, false, false},                         // "▁" is a symbol
      {',', false, true},       {'.', false, true},     {'_', false, true},     // Pc
      {0x00BF, false, true},    {0x3002, false, true},  {0x2014, false, true},  // ¿ 。 —
      {'$', false, false},      {'+', false, false},    {'a', false, false},    // Sc, Sm, L
      {0x110000, false, false},
  };
  for (const auto& c : cases) {
    const auto flags = unicode_cpt_flags(c.cp);
    EXPECT_EQ(flags.is_whitespace, c.whitespace) << std::hex << "U+" << c.cp;
    EXPECT_EQ(flags.is_punctuation, c.punctuation) << std::hex << "U+" << c.cp;
  }
}

// Every code point Python's Unicode data assigns has the punctuation flag exactly when Python
// puts it in general category P.
TEST(Unicode, PunctuationAgreesWithPythonUnicodeData) {
  std::ifstream in(std::string(TOKENIZERS_TESTDATA) + "/unicode_punctuation_runs.json");
  const auto golden = nlohmann::json::parse(in);
  size_t checked = 0;
  for (const auto& run : golden["runs"]) {
    const std::string cls = run[2];
    // ICU and Python may carry different Unicode versions, and a code point unassigned in one may
    // be assigned in the other.
    if (cls == "unassigned") continue;
    // Both ends of a run are inclusive.
    for (uint32_t cp = run[0]; cp <= run[1].get<uint32_t>(); ++cp) {
      ASSERT_EQ(unicode_cpt_flags(cp).is_punctuation, cls == "punctuation")
          << std::hex << "U+" << cp << " (Unicode " << golden["unicode_version"] << ")";
      ++checked;
    }
  }
  // Keeps the test from passing on an empty or nearly empty table.
  EXPECT_GT(checked, 200000u);
}

TEST(Unicode, RoundTripsCodePoints) {
  const std::string text = "a\xC2\xBF\xE2\x96\x81\xF0\x9F\x98\x80";  // a ¿ ▁ 😀
  const auto cpts = unicode_cpts_from_utf8(text);
  // The characters take one, two, three and four bytes, so ten bytes become four code points.
  EXPECT_EQ(cpts, (std::vector<uint32_t>{'a', 0xBF, 0x2581, 0x1F600}));
  std::string back;
  for (uint32_t cp : cpts) back += unicode_cpt_to_utf8(cp);
  EXPECT_EQ(back, text);
  EXPECT_TRUE(unicode_cpts_from_utf8("").empty());
}

TEST(Unicode, RefusesMalformedUtf8) {
  // C0 80 would decode to U+0000, ED A0 80 to U+D800 and F4 90 80 80 to U+110000, so correct
  // continuation bytes alone do not make a sequence valid.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"lone continuation", "\x80"},
      {"truncated", "\xE2\x96"},
      {"overlong", "\xC0\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead", "a\xFF"},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(unicode_cpts_from_utf8(bytes), std::invalid_argument) << name;
  }
  EXPECT_THROW(unicode_cpt_to_utf8(0xD800), std::invalid_argument);
  EXPECT_THROW(unicode_cpt_to_utf8(0x110000), std::invalid_argument);
}

}  // namespace
