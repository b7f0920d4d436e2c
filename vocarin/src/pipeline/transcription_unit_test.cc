/*
 * Table-driven checks of how tokens become units, when two units count as equal, and what text
 * normalization yields. Unitizers and comparators are built through their factories, so picking
 * the implementation from the parameters is tested along with the behaviour. Unit lists are
 * flattened into one string, which lets a single comparison cover text, times, ids and the special
 * flag. Normalization is checked by hand-written examples and by a JSON file of expected results.
 */
#include "transcription_unit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vocarin {
namespace {

// Takes the text before the times so table rows read easily; the record itself is filled in the
// order id, start, end, text, special.
TranscribedToken Token(int32_t id, const std::string& text, int64_t start, int64_t end,
                       bool special = false) {
  return {id, start, end, text, special};
}

// Renders each unit as [text|start-end|ids] with a comma after every id and an "s" before the
// bracket for a special one, so token 99 at 55-65 gives "[<x>|55-65|99,s]".
std::string Describe(const std::vector<TranscriptionUnit>& units) {
  std::string out;
  for (const TranscriptionUnit& u : units) {
    out += "[" + u.text() + "|" + std::to_string(u.startTimeMs()) + "-" +
           std::to_string(u.endTimeMs()) + "|";
    for (int32_t id : u.tokenIds()) out += std::to_string(id) + ",";
    out += u.isSpecial() ? "s]" : "]";
  }
  return out;
}

TEST(Unitizers, CutTokensIntoUnits) {
  // The params field accepts either unitization type, so one table drives both unitizers.
  struct Case {
    std::string name;
    UnitizationParams params;
    std::vector<TranscribedToken> tokens;
    int64_t offset;
    std::string units;
  };
  // A skipped special token does not close the open word: "Hel" at 0-50 and "lo" at 60-90 still
  // join as 0-90, spanning the gap. Times between words stay unfilled, as with 120 to 150 in the
  // first case.
  const std::vector<Case> cases = {
      {"words with punctuation",
       WordUnitizationParams{},
       {Token(1, " Hello", 0, 100), Token(2, ",", 100, 120), Token(3, " world", 150, 300)},
       0,
       "[ Hello,|0-120|1,2,][ world|150-300|3,]"},
      {"a first token without a space opens a word",
       WordUnitizationParams{},
       {Token(4, "Hel", 0, 50), Token(5, "lo", 50, 90)},
       0,
       "[Hello|0-90|4,5,]"},
      {"special tokens are skipped by words",
       WordUnitizationParams{},
       {Token(4, "Hel", 0, 50), Token(99, "<x>", 50, 60, true), Token(5, "lo", 60, 90)},
       0,
       "[Hello|0-90|4,5,]"},
      {"an empty token continues the word",
       WordUnitizationParams{},
       {Token(1, " a", 0, 10), Token(6, "", 10, 20)},
       0,
       "[ a|0-20|1,6,]"},
      {"offsets move words",
       WordUnitizationParams{},
       {Token(1, " a", 0, 10), Token(3, " b", 10, 20)},
       1000,
       "[ a|1000-1010|1,][ b|1010-1020|3,]"},
      {"only a space starts a word",
       WordUnitizationParams{},
       {Token(1, "\ta", 0, 10), Token(2, "\xc3\xa9", 10, 20), Token(3, "!", 20, 30)},
       0,
       "[\ta\xc3\xa9!|0-30|1,2,3,]"},
      {"tokens, specials included, with the offset",
       TokenUnitizationParams{},
       {Token(4, "Hel", 0, 50), Token(99, "<x>", 50, 60, true), Token(5, "lo", 60, 90)},
       5,
       "[Hel|5-55|4,][<x>|55-65|99,s][lo|65-95|5,]"},
  };
  for (const Case& c : cases) {
    // The tokens are passed by value from a const case, so consuming them leaves the table intact.
    EXPECT_EQ(Describe(makeUnitizer(c.params)->unitize(c.tokens, c.offset)), c.units) << c.name;
  }
}

TEST(Comparators, CompareIdsOrTexts) {
  // The same id and text held once as a token and once as a word, to show that comparison ignores
  // which kind a unit holds.
  const TranscriptionUnit hello_token(Token(7, " Hello", 0, 1));
  const TranscriptionUnit hello_word(WordUnit{0, 1, " Hello", {7}});
  const TranscriptionUnit hello_two(WordUnit{0, 1, " Hello", {7, 8}});
  // Differs from the others in times as well, which must not affect equality.
  const TranscriptionUnit bare(WordUnit{5, 9, "Hello", {9}});
  const TranscriptionUnit cafe_accent(WordUnit{0, 1, "Caf\xc3\xa9!", {1}});
  const TranscriptionUnit cafe_plain_accent(WordUnit{0, 1, "caf\xc3\xa9", {1}});
  const TranscriptionUnit cafe_bang(WordUnit{0, 1, "Cafe!", {1}});
  const TranscriptionUnit cafe(WordUnit{0, 1, "cafe", {2}});
  const auto ids = makeTranscriptionUnitComparator(TokenIdComparatorParams{});
  const auto exact = makeTranscriptionUnitComparator(TextComparatorParams{false});
  const auto normalized = makeTranscriptionUnitComparator(TextComparatorParams{true});
  EXPECT_TRUE(ids->equals(hello_token, hello_word));
  EXPECT_FALSE(ids->equals(hello_word, hello_two));
  EXPECT_TRUE(exact->equals(hello_word, hello_two));
  EXPECT_FALSE(exact->equals(hello_word, bare));
  EXPECT_TRUE(normalized->equals(hello_word, bare));
  // The accented byte makes normalization return both texts unchanged, so case and "!" still
  // count; the plain ASCII pair below both become "cafe".
  EXPECT_FALSE(normalized->equals(cafe_accent, cafe_plain_accent));
  EXPECT_TRUE(normalized->equals(cafe_bang, cafe));
}

// Units that normalize to nothing (punctuation, spaces) stand only for themselves: "?" and "!"
// both normalize to the empty text, and taking one for the other lets a repeat of "?!" drop
// only its "?".
TEST(Comparators, NormalizedTextKeepsUnitsThatNormalizeToNothingApart) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "-" and " " both normalize to nothing yet differ as text, so they are unequal; two empty texts
  // are the same text and match.
  const std::vector<Case> cases = {
      {"?", "!", false},         {"!", "?", false},   {".", ",", false},  {"?", "?", true},
      {"!", "!", true},          {"?!", "!?", false}, {" ?", "?", false}, {"", "", true},
      {"", "!", false},          {" ", "", false},    {"-", " ", false},  {"Hi?", "hi!", true},
      {" Hello", "Hello", true},  // texts that keep letters still compare normalized
      {"?", "Hi", false},
  };
  const auto normalized = makeTranscriptionUnitComparator(TextComparatorParams{true});
  for (const Case& c : cases) {
    // Runs each pair both ways round, since equality must be symmetric. One side is a token and
    // the other a word with a different id, so a match can only come from the text.
    for (const auto& [unit, other] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      EXPECT_EQ(normalized->equals(TranscriptionUnit(Token(1, unit, 0, 1)),
                                   TranscriptionUnit(WordUnit{0, 1, other, {2}})),
                c.equal)
          << "\"" << unit << "\" and \"" << other << "\"";
    }
  }
}

TEST(NormalizeText, MatchesTheWorkedExamples) {
  // Trimming has to follow hyphen replacement, or the row of white space and hyphens would not end
  // up empty. Only runs of spaces shrink: inner tabs stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello,   World-Wide!  ", "hello world wide"},
      {"Don't STOP", "dont stop"},
      {"3.14", "314"},
      {"e-mail_address", "e mailaddress"},
      {" \t\n-\r- ", ""},
      {"x\t\ty", "x\t\ty"},
      {"x   y", "x y"},
      {"Caf\xc3\xa9!", "Caf\xc3\xa9!"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeText(in), out) << in;
}

// Generated texts against the reference made by testdata/make_normalize_goldens.py.
TEST(NormalizeText, MatchesAnIndependentReference) {
  std::ifstream file(std::string(VOCARIN_PIPELINE_TESTDATA) + "/normalize_goldens.json");
  // Stops here if the file cannot be opened, before the parser throws on it.
  ASSERT_TRUE(file.good());
  const nlohmann::json cases = nlohmann::json::parse(file);
  // Keeps an empty or cut-down reference from passing with few or no comparisons.
  ASSERT_GE(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string text = c["text"];
    EXPECT_EQ(normalizeText(text), c["normalized"].get<std::string>()) << text;
  }
}

}  // namespace
}  // namespace vocarin
