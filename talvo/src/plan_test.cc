/*
 * Tests planning text into chunks and cutting oversized ones, with fixture tokenizers whose token
 * counts can be worked out by hand. PlanTest opens a word-level and a character-level tokenizer
 * before a test runs, and Make builds input chunks through Chunk::New at a frame rate of 12.5. The
 * planning tests pass raw text to chunks; the fitting tests hand ready chunks to fit_or_error or
 * fit_with_word_limit and compare the texts that come back. Counts usually include a full stop
 * added to the prompt, so a limit is reached one token earlier than the words alone suggest.
 */
#include "plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tok/tok.h"

namespace talvo::plan {
namespace {

// One token per word "w0".."w399" and per punctuation mark, so counts are exact.
const std::string kWords = "src/testdata/plan_words.tokenizer.json";
// One token per character.
const std::string kChars = "src/testdata/plan_chars.tokenizer.json";

// "w<from> w<from + 1> ... w<to - 1>", with `marks` appended to the words named in it.
std::string Words(int from, int to, const std::map<int, std::string>& marks = {}) {
  std::string s;
  for (int i = from; i < to; ++i) {
    if (!s.empty()) s += ' ';
    s += "w" + std::to_string(i);
    // The mark joins its word without a space but still counts as a token of its own: Words(0, 3,
    // {{1, "."}}) is "w0 w1. w2", four tokens before the prompt is prepared.
    if (auto m = marks.find(i); m != marks.end()) s += m->second;
  }
  return s;
}

// Encodes like the file, but fails for any text equal to `bad`.
class FailingTokenizer : public tok::Tokenizer {
 public:
  // Keeps a reference to the inner tokenizer, which therefore has to outlive this object.
  FailingTokenizer(const tok::Tokenizer& inner, std::string bad)
      : inner_(inner), bad_(std::move(bad)) {}
  tensor::Result<std::vector<uint32_t>> encode(std::string_view text) const override {
    // The whole text is compared, so with "w7" as the bad text a sentence that contains w7 still
    // encodes. This lets a test make one particular encode call fail.
    if (text == bad_) return base::Unexpected(tensor::Error::Wrapped("vocabulary refused " + bad_));
    return inner_.encode(text);
  }
  tensor::Result<std::string> decode(std::span<const uint32_t> ids) const override {
    return inner_.decode(ids);
  }

 private:
  const tok::Tokenizer& inner_;
  std::string bad_;
};

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are relative, so the test has to run from the directory under which src/testdata
    // is found.
    auto w = tok::Tok::open(kWords);
    auto c = tok::Tok::open(kChars);
    // A failed ASSERT leaves SetUp, and GoogleTest then skips the test body, so a missing fixture
    // does not lead to reading an empty optional.
    ASSERT_TRUE(w.has_value() && c.has_value());
    words_.emplace(std::move(*w));
    chars_.emplace(std::move(*c));
  }
  // Goes through Chunk::New, so the token count is that of the prepared prompt and not of the bare
  // text: "w1 w2" counts 3.
  Chunk Make(std::string text, const tok::Tokenizer& t) {
    auto c = Chunk::New(std::move(text), t, 12.5);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  std::vector<std::string> Texts(const std::vector<Chunk>& cs) {
    std::vector<std::string> out;
    for (const Chunk& c : cs) out.push_back(c.text);
    return out;
  }
  // Optional because the tokenizers exist only once SetUp has opened them.
  std::optional<tok::Tok> words_, chars_;
};

TEST_F(PlanTest, ChunkKeepsItsTextAndBudgetsFrames) {
  // 29 words and the full stop the prompt adds: 30 tokens, ceil(12.5 * (10 + 2)) frames.
  Chunk c = Make(Words(0, 29), *words_);
  EXPECT_EQ(c.text, Words(0, 29));
  EXPECT_EQ(c.tokens.size(), 30u);
  EXPECT_EQ(c.tokens.front(), 12u);
  EXPECT_EQ(c.max_frames, 150u);
  EXPECT_EQ(c.frames_after_eos, 1u);
  // 31 tokens: 12.5 * (31 / 3 + 2) = 154.17, rounded up.
  EXPECT_EQ(Make(Words(0, 30), *words_).max_frames, 155u);
  // The short text gets 3 frames after the end-of-speech flag, where the 29 words above get 1.
  Chunk few = Make("w1 w2", *words_);
  EXPECT_EQ(few.frames_after_eos, 3u);
  EXPECT_EQ(few.tokens.size(), 3u);
}

TEST_F(PlanTest, FrameBudgetSaturatesInsteadOfOverflowing) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Case {
    double frame_rate;
    std::size_t frames;
  };
  // Eight words and the added full stop make 9 tokens, so the rate is multiplied by 9 / 3 + 2 = 5.
  // 1.8e19 would still fit a 64-bit size by itself but five times as much does not, which shows
  // that the product is what saturates. 1e18 gives 5e18, which fits and has to come out exact.
  const std::vector<Case> cases = {
      {std::nan(""), 0}, {-12.5, 0},    {0.0, 0},
      {-0.0, 0},         {-inf, 0},     {inf, max},
      {1e300, max},      {1.8e19, max}, {1e18, 5000000000000000000u},
  };
  for (const Case& c : cases) {
    auto chunk = Chunk::New("w1 w2 w3 w4 w5 w6 w7 w8", *words_, c.frame_rate);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->max_frames, c.frames) << c.frame_rate;
  }
}

TEST_F(PlanTest, ChunksNormaliseOnlyWithALanguage) {
  auto plain = chunks(*words_, "w1 ( w2 )", preprocess::Normalize{}, 50, 12.5);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Texts(*plain), (std::vector<std::string>{"w1 ( w2 )"}));
  auto normalized =
      chunks(*words_, "w1 ( w2 )", preprocess::Normalize{0, preprocess::Lang::En}, 50, 12.5);
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ(Texts(*normalized), (std::vector<std::string>{"w1, w2,"}));
  // Two words and two commas already make four, so the prompt has no further full stop after the
  // closing comma.
  EXPECT_EQ((*normalized)[0].tokens.size(), 4u);

  // Three sentences of 19 words and a full stop, 20 tokens each. Two make 40, within the limit of
  // 50; the third would make 60, so it becomes a chunk of its own.
  const std::string text = Words(0, 19, {{18, "."}}) + " " + Words(19, 38, {{37, "."}}) + " " +
                           Words(38, 57, {{56, "."}});
  auto grouped = chunks(*words_, text, preprocess::Normalize{}, 50, 12.5);
  ASSERT_TRUE(grouped.has_value());
  ASSERT_EQ(grouped->size(), 2u);
  EXPECT_EQ((*grouped)[0].tokens.size(), 40u);
  EXPECT_EQ((*grouped)[1].text, Words(38, 57, {{56, "."}}));
}

TEST_F(PlanTest, ChunksRefuseNothingToSay) {
  // The emoji, the joiner and the symbol of the last text all become spaces in the normaliser, so
  // it is empty after normalising though not before.
  for (std::string text : {"", "   \n", "\U0001F600 \u200D\u2600"}) {
    auto got = chunks(*words_, text, preprocess::Normalize{0, preprocess::Lang::En}, 50, 12.5);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().is<error::Error::InvalidInput>());
    EXPECT_EQ(got.error().to_string(), "nothing to synthesize: the text is empty");
  }
}

// Encodes every text as two ids and decodes any ids as white space.
class BlankTokenizer : public tok::Tokenizer {
 public:
  tensor::Result<std::vector<uint32_t>> encode(std::string_view) const override {
    return std::vector<uint32_t>{1, 2};
  }
  tensor::Result<std::string> decode(std::span<const uint32_t>) const override {
    return std::string(" \n ");
  }
};

// The input text is not empty and encodes to two ids, so a check on the text alone would let it
// pass. The planner has to look at what the ids decode to.
TEST_F(PlanTest, ChunksRefuseTokensThatDecodeToWhiteSpace) {
  BlankTokenizer blank;
  auto got = chunks(blank, "anything", preprocess::Normalize{}, 50, 12.5);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "nothing to synthesize: the text is empty");
}

TEST_F(PlanTest, TokenizerFailuresArePassedOn) {
  // "w1 w2" itself still encodes. The refused text is the prepared prompt, with a capital first
  // letter and a full stop, so the error arises while the chunk is built.
  FailingTokenizer failing(*words_, "W1 w2.");
  auto planned = chunks(failing, "w1 w2", preprocess::Normalize{}, 50, 12.5);
  ASSERT_FALSE(planned.has_value());
  EXPECT_TRUE(planned.error().is<error::Error::Tensor>());
  EXPECT_EQ(planned.error().to_string(), "vocabulary refused W1 w2.");

  // Counting the words of a chunk being cut.
  FailingTokenizer failing_word(*words_, "w7");
  // The chunk is built with the working tokenizer. Its 21 tokens against a limit of 10 force a
  // cut, and encoding the words one by one then meets the refusal.
  std::vector<Chunk> in;
  in.push_back(Make(Words(0, 20), *words_));
  auto cut = fit_or_error(std::move(in), 10, failing_word, 12.5);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "vocabulary refused w7");
}

TEST_F(PlanTest, FittingCutsWhereTheRulesSay) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  // With a limit of 200, a cut at punctuation has to leave 50 tokens on both sides. The first case
  // leaves 142 and 158. Of the stops after w100 and w160 the second wins, since 163 and 139 are
  // closer than 102 and 200. A stop after w20 leaves only 22, so the comma is used. In the
  // recursive case 300 words go to 150, then 75, still over 60, then 37 and 38: an odd count gives
  // the extra word to the right piece.
  const std::vector<Case> cases = {
      {"after the full stop near the middle",
       Words(0, 298, {{140, "."}, {297, "."}}),
       200,
       {Words(0, 141, {{140, "."}}), Words(141, 298, {{297, "."}})}},
      {"after a full stop behind closing marks",
       Words(0, 298, {{140, ".\")"}}),
       200,
       {Words(0, 141, {{140, ".\")"}}), Words(141, 298)}},
      {"at the balance without punctuation", Words(0, 300), 200, {Words(0, 150), Words(150, 300)}},
      {"the best-balanced of two full stops",
       Words(0, 300, {{100, "."}, {160, "!"}}),
       200,
       {Words(0, 161, {{100, "."}, {160, "!"}}), Words(161, 300)}},
      {"at a clause mark when full stops sit too near an end",
       Words(0, 300, {{20, "."}, {180, ","}}),
       200,
       {Words(0, 181, {{20, "."}, {180, ","}}), Words(181, 300)}},
      // 49 words and a full stop leave 50 tokens: ceil(200 / 4) = 50 allows the cut ...
      {"at a full stop leaving a quarter of the limit",
       Words(0, 245, {{48, "."}}),
       200,
       {Words(0, 49, {{48, "."}}), Words(49, 245)}},
      // ... ceil(201 / 4) = 51 does not, and the balance decides (the earliest of two ties).
      {"at the balance when a full stop leaves less than a quarter",
       Words(0, 260, {{48, "."}}),
       201,
       {Words(0, 129, {{48, "."}}), Words(129, 260)}},
      {"recursively until every piece fits",
       Words(0, 300),
       60,
       {Words(0, 37), Words(37, 75), Words(75, 112), Words(112, 150), Words(150, 187),
        Words(187, 225), Words(225, 262), Words(262, 300)}},
  };
  for (const Case& c : cases) {
    std::vector<Chunk> in;
    in.push_back(Make(c.text, *words_));
    auto cut = fit_or_error(std::move(in), c.limit, *words_, 12.5);
    ASSERT_TRUE(cut.has_value()) << c.name;
    EXPECT_EQ(Texts(*cut), c.pieces) << c.name;
    for (const Chunk& piece : *cut) {
      EXPECT_LE(piece.tokens.size(), c.limit) << c.name;
      // The budget has to come from the piece's own tokens, not from the chunk it was cut from:
      // 150 words and a full stop are 151 tokens, 12.5 * (151 / 3 + 2) = 654.17, so 655 frames.
      EXPECT_EQ(piece.max_frames, static_cast<std::size_t>(std::ceil(
                                      12.5 * (static_cast<double>(piece.tokens.size()) / 3 + 2))))
          << c.name;
    }
  }
}

TEST_F(PlanTest, FittingKeepsTextOrderAcrossChunks) {
  std::vector<Chunk> in;
  in.push_back(Make(Words(0, 10), *words_));
  in.push_back(Make(Words(10, 100), *words_));
  in.push_back(Make(Words(100, 110), *words_));
  // Only the middle chunk is over 40 tokens. Its 90 words halve to 45, which is 46 tokens with the
  // full stop, and again to 22 and 23. The four pieces have to land between the neighbours.
  auto cut = fit_or_error(std::move(in), 40, *words_, 12.5);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(Texts(*cut),
            (std::vector<std::string>{Words(0, 10), Words(10, 32), Words(32, 55), Words(55, 77),
                                      Words(77, 100), Words(100, 110)}));
}

TEST_F(PlanTest, FittingHalvesALongWordUntilItFitsOrCannot) {
  const std::string word(300, 'q');
  std::vector<Chunk> in;
  in.push_back(Make(word, *chars_));
  ASSERT_EQ(in[0].tokens.size(), 301u);
  auto cut = fit_or_error(std::move(in), 200, *chars_, 12.5);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(Texts(*cut), (std::vector<std::string>{word.substr(0, 150), word.substr(150)}));

  // A word limit above the chunk keeps the word whole.
  std::vector<Chunk> kept;
  kept.push_back(Make(word, *chars_));
  // The chunk's 301 tokens exceed the limit of 200, but a single word is halved only above
  // max(200, 400). It comes back whole and without an error, unlike with fit_or_error.
  auto whole = fit_with_word_limit(std::move(kept), 200, 400, *chars_, 12.5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Texts(*whole), (std::vector<std::string>{word}));

  // Halving stops at single characters, which still do not fit "X." in one token.
  std::vector<Chunk> tight;
  tight.push_back(Make("abc", *chars_));
  auto pieces = fit_with_word_limit(std::move(tight), 1, 1, *chars_, 12.5);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(Texts(*pieces), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<Chunk> failing;
  failing.push_back(Make("abc", *chars_));
  auto refused = fit_or_error(std::move(failing), 1, *chars_, 12.5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<error::Error::InvalidInput>());
  EXPECT_EQ(refused.error().to_string(),
            "a text chunk is 2 tokens and cannot fit the 1-token limit; shorten or split it");
}

TEST_F(PlanTest, HalvingCutsBetweenCharactersNotBytes) {
  std::vector<Chunk> in;
  in.push_back(Make("ééééé", *chars_));
  // Five characters and a full stop are 6 tokens. The first halving gives 2 and 3 characters; the
  // 3 still count 4 tokens and split into 1 and 2. Each character takes two bytes, so a cut at the
  // middle byte, 5 of 10, would break one apart.
  auto cut = fit_with_word_limit(std::move(in), 3, 3, *chars_, 12.5);
  ASSERT_TRUE(cut.has_value());
  std::string joined;
  for (const Chunk& c : *cut) joined += c.text;
  EXPECT_EQ(joined, "ééééé");
  EXPECT_EQ(Texts(*cut), (std::vector<std::string>{"éé", "é", "éé"}));
}

}  // namespace
}  // namespace talvo::plan
