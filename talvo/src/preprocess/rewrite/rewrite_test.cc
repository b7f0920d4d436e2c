/*
 * Tests the word pass and the helpers its rewriters share. Abbreviations, elongations and ranks
 * are called directly, then `rewrite_word` and `rewrite_text` are run to check that flags switch
 * rewriters off and that no word is lost or moved. The last tests cover the splitting of closing
 * punctuation and the spelling of short words, down to bytes outside ASCII.
 */
#include "preprocess/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "preprocess/normalize.h"
#include "preprocess/rewrite/abbreviations.h"
#include "preprocess/rewrite/elongations.h"

namespace talvo::preprocess::rewrite {
namespace {

using Rewriter = std::function<std::optional<std::string>(std::string_view, Lang)>;

// One call of a single-word rewriter; `rewriter` is only a label for the failure message, since
// `fn` cannot be printed.
struct WordRow {
  const char* rewriter;
  Rewriter fn;
  Lang lang;
  std::string word;
  std::optional<std::string> expected;  // none: declined
};

TEST(WordRewriters, WorkedExamplesAndDeclines) {
  const Rewriter abbr = &abbreviations::abbreviations;
  const Rewriter elong = &elongations::elongations;
  // The elongation rows show where shrinking stops: three equal letters become one ("goood" gives
  // "god"), two are declined ("soo"), and in "heeelllooo" the run of l stays while those of e and
  // o shrink.
  const std::vector<WordRow> rows = {
      {"abbreviations", abbr, Lang::En, "Capt.", "Captain"},
      {"abbreviations", abbr, Lang::En, "Sept.,", "September,"},
      {"abbreviations", abbr, Lang::En, "vs.", "versus"},
      {"abbreviations", abbr, Lang::En, "w/o", "without"},
      {"abbreviations", abbr, Lang::En, "W/o", "Without"},
      {"abbreviations", abbr, Lang::En, "Sgt", "Sergeant"},
      {"abbreviations", abbr, Lang::En, "Sgt.!", "Sergeant!"},
      {"abbreviations", abbr, Lang::En, "Lt", "Lieutenant"},
      {"abbreviations", abbr, Lang::En, "Lt?", "Lieutenant?"},
      {"abbreviations", abbr, Lang::En, "Mon.", "Monday"},
      {"abbreviations", abbr, Lang::En, "Mon", std::nullopt},
      {"abbreviations", abbr, Lang::En, "capt.", std::nullopt},
      {"abbreviations", abbr, Lang::En, "", std::nullopt},
      {"abbreviations", abbr, Lang::Fr, "Capt.", std::nullopt},
      {"abbreviations", abbr, Lang::De, "vs.", std::nullopt},
      {"elongations", elong, Lang::En, "sooo", "so"},
      {"elongations", elong, Lang::En, "heyyy!", "hey!"},
      {"elongations", elong, Lang::En, "Ahhh", "Ah"},
      {"elongations", elong, Lang::En, "awww", "aw"},
      {"elongations", elong, Lang::En, "goood", "god"},
      {"elongations", elong, Lang::En, "heeelllooo", "helllo"},
      {"elongations", elong, Lang::En, "Sooo!", "So!"},
      {"elongations", elong, Lang::En, "wHHHy", "wHy"},
      {"elongations", elong, Lang::En, "hmmm", std::nullopt},
      {"elongations", elong, Lang::En, "brrr", std::nullopt},
      {"elongations", elong, Lang::En, "AAA!", std::nullopt},
      {"elongations", elong, Lang::En, "Ooo", std::nullopt},
      {"elongations", elong, Lang::En, "soo", std::nullopt},
      {"elongations", elong, Lang::En, "ooo1", std::nullopt},
      {"elongations", elong, Lang::En, "nöööö", std::nullopt},
      {"elongations", elong, Lang::Es, "sooo", std::nullopt},
  };
  for (const WordRow& r : rows) {
    EXPECT_EQ(r.fn(r.word, r.lang), r.expected)
        << r.rewriter << " " << r.lang.code() << " <" << r.word << ">";
  }
}

TEST(Ranks, ClaimsLtColAsTwoWords) {
  const std::vector<std::string_view> lt_col = {"Lt", "Col.", "Jones"};
  // The count of 2 leaves "Jones" to the caller. A period after "Col" is kept in the text, but one
  // after "Lt" makes the pair decline.
  auto got = abbreviations::ranks(lt_col, Lang::En);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "Lieutenant Colonel.");
  EXPECT_EQ(got->second, 2u);
  const std::vector<std::string_view> dotted = {"Lt.", "Col."};
  EXPECT_EQ(abbreviations::ranks(dotted, Lang::En), std::nullopt);
  const std::vector<std::string_view> alone = {"Lt"};
  EXPECT_EQ(abbreviations::ranks(alone, Lang::En), std::nullopt);
  EXPECT_EQ(abbreviations::ranks(lt_col, Lang::Pt), std::nullopt);
}

TEST(RewriteWord, RunsOnlyEnabledRewriters) {
  EXPECT_EQ(rewrite_word("Capt.", Lang::En, 0), std::nullopt);
  EXPECT_EQ(rewrite_word("Capt.", Lang::En, Normalize::kAbbreviations), "Captain");
  EXPECT_EQ(rewrite_word("sooo", Lang::En, Normalize::kAbbreviations), std::nullopt);
  EXPECT_EQ(rewrite_word("sooo", Lang::En, Normalize::kElongations), "so");
}

TEST(RewriteText, KeepsEveryWordInOrder) {
  EXPECT_EQ(rewrite_text("", Lang::En, Normalize::kAll), "");
  EXPECT_EQ(rewrite_text("one", Lang::En, Normalize::kAll), "one");
  // Two adjacent spaces give an empty word, which is kept.
  EXPECT_EQ(rewrite_text("a  b", Lang::En, Normalize::kAll), "a  b");
  // The claim on "Lt Col" moves the loop on by two words, so the last "Lt" is reached alone and
  // goes through the single-word rewriter.
  EXPECT_EQ(rewrite_text("Lt Col Lt", Lang::En, Normalize::kAll), "Lieutenant Colonel Lieutenant");
}

TEST(SplitSuffix, SeparatesSentencePunctuation) {
  struct Case {
    std::string word, core, suffix;
  };
  // The ellipsis is three bytes long and is removed whole. The last row holds only its first two
  // bytes, which must stay in the core, as must the period inside "a.b.".
  const std::vector<Case> cases = {
      {"Hello?!", "Hello", "?!"},
      {"…", "", "…"},
      {"a…;", "a", "…;"},
      {"x", "x", ""},
      {"", "", ""},
      {"(a)", "(a)", ""},
      {"a.b.", "a.b", "."},
      {"é:", "é", ":"},
      {"\xE2\x80", "\xE2\x80", ""},
  };
  for (const Case& c : cases) {
    auto [core, suf] = split_suffix(c.word);
    EXPECT_EQ(core, c.core) << c.word;
    EXPECT_EQ(suf, c.suffix) << c.word;
  }
  // An empty text counts as a suffix, and an empty result differs from none.
  EXPECT_EQ(suffix(""), "");
  EXPECT_EQ(suffix("?!…"), "?!…");
  EXPECT_EQ(suffix("a."), std::nullopt);
}

TEST(SpellShort, SpellsTwoLetterWordsAndWww) {
  // "é" has two bytes like "ok" but is not ASCII, so it comes back unchanged; "Www" matches
  // neither accepted spelling.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok", "O-K"}, {"x1", "X-1"},  {"www", "W-W-W"}, {"WWW", "W-W-W"}, {"Www", "Www"},
      {"é", "é"},    {"abc", "abc"}, {"a", "a"},       {"", ""},         {"A.", "A-."},
  };
  for (const auto& [word, spelled] : cases) EXPECT_EQ(spell_short(word), spelled) << word;
  // Sixty-four characters are too long for the usual in-object string buffer, so an equal data
  // pointer shows that the string was moved through and not copied. The macro compares the `const
  // char*` values as addresses, not as text.
  std::string long_word(64, 'q');
  const char* data = long_word.data();
  EXPECT_EQ(spell_short(std::move(long_word)).data(), data);
}

}  // namespace
}  // namespace talvo::preprocess::rewrite
