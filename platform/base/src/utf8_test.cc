/*
 * Checks UTF-8 encoding, validation and lossy repair against each other's rules: encoded code
 * points must validate, and ill-formed bytes must be rejected and replaced.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, EncodesEachLength) {
  std::string out;
  // One code point per encoded length: 1, 2, 3 and 4 bytes.
  for (char32_t c : {U'A', U'é', U'€', U'😀'}) base::AppendUtf8(out, c);
  EXPECT_EQ(out, "Aé€😀");
  EXPECT_TRUE(base::IsValidUtf8(out));
}

TEST(Utf8, RefusesIllFormedSequencesAndReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
  };
  // A truncated but possible prefix gives one U+FFFD (f0 9f 98), while ed a0 80 gives three: a0
  // cannot follow ed, so each byte fails alone.
  const std::vector<Case> cases = {
      {"stray continuation", "a\x80z", "a\uFFFDz"},
      {"overlong slash", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "caf\xc3", "caf\uFFFD"},
      {"truncated four-byte", "\xf0\x9f\x98z", "\uFFFDz"},
      {"invalid lead", "\xff", "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(base::IsValidUtf8(c.bytes)) << c.name;
    EXPECT_EQ(base::Utf8Lossy(c.bytes), c.lossy) << c.name;
  }
  // Well-formed multi-byte text must come back unchanged.
  EXPECT_EQ(base::Utf8Lossy("fine ✓"), "fine ✓");
}

}  // namespace
