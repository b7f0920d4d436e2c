/*
 * Checks the tokenizer helpers from punctuation scan to segments, against two kinds of tokenizer.
 * Tests on the fixture load a real SentencePiece model and compare with recorded results from a
 * JSON file, so pieces are looked up by text instead of by fixed id. Tests on a small in-memory
 * vocabulary reach bad pieces, failed lookups and exact punctuation rules. Word and segment
 * results are reduced to text, start and end before comparison, with token counts checked
 * separately where delimiters must survive.
 */
#include "tokenizer_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "etref/log_capture.h"
#include "pytorch/tokenizers/sentencepiece.h"

namespace vocarin {
namespace {

using executorch::runtime::LogLevel;

const std::string kTestdata = std::string(VOCARIN_TESTDATA) + "/parakeet";

// What python3-sentencepiece and unicodedata said about the fixture tokenizer
// (make_parakeet_fixtures.sh).
const nlohmann::json& Golden() {
  // Parsed once, on first use, and shared by the tests; a missing or malformed file makes the
  // parse throw.
  static const nlohmann::json golden = [] {
    std::ifstream in(kTestdata + "/golden.json");
    return nlohmann::json::parse(in);
  }();
  return golden;
}

// Searches the recorded piece list, whose index is the token id. An unknown piece fails the test
// without stopping it and returns 0, so later checks of that test may fail as well.
uint64_t IdOf(const std::string& piece) {
  const auto& pieces = Golden()["pieces"];
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == piece) return i;
  }
  ADD_FAILURE() << "no piece " << piece;
  return 0;
}

class SentencePieceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running on an unloaded tokenizer.
    ASSERT_EQ(tokenizer_.load(kTestdata + "/tokenizer.model"), tokenizers::Error::Ok);
  }
  tokenizers::SPTokenizer tokenizer_;
};

// A vocabulary given piece by piece; ids listed in `broken` fail to look up.
class TableTokenizer final : public tokenizers::Tokenizer {
 public:
  explicit TableTokenizer(std::vector<std::string> pieces, std::set<uint64_t> broken = {})
      : pieces_(std::move(pieces)), broken_(std::move(broken)) {
    // The vocabulary scan runs up to this size, so it has to match the piece list.
    vocab_size_ = pieces_.size();
    initialized_ = true;
  }
  tokenizers::Error load(const std::string&) override { return tokenizers::Error::Ok; }
  // Ignores the previous token, so the text of an id equals its piece and never looks like a word
  // start.
  tokenizers::Result<std::string> decode(uint64_t, uint64_t token, bool) const override {
    return id_to_piece(token);
  }
  tokenizers::Result<std::string> id_to_piece(uint64_t token) const override {
    if (token >= pieces_.size() || broken_.count(token)) return tokenizers::Error::OutOfRange;
    return pieces_[token];
  }

 private:
  std::vector<std::string> pieces_;
  std::set<uint64_t> broken_;
};

TEST(TokenizerUtils, SpecialPieces) {
  for (const char* piece : {"<unk>", "[PAD]", "<>", "[]", "<sil>"}) {
    EXPECT_TRUE(isSpecialTokenPiece(piece)) << piece;
  }
  // The last entry begins with the word-start marker, not with "<", so its closing ">" is not
  // enough; "<a]" mixes two bracket kinds.
  for (const char* piece : {"<s", "[", "a]", "", "<", ">", "<a]", "\xE2\x96\x81<s>"}) {
    EXPECT_FALSE(isSpecialTokenPiece(piece)) << piece;
  }
}

TEST(TokenizerUtils, PunctuationComesOnlyFromPlainPieces) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::set<std::string> expected;
  };
  // A set removes repeats, so "..." yields a single full stop, and "a,b-c" yields each mark inside
  // a longer piece. The comma case stays empty because the marker form is the only one in that
  // vocabulary.
  const std::vector<Case> cases = {
      {"comma only after the word-start mark", {"\xE2\x96\x81,", "a"}, {}},
      {"ellipsis gives one full stop", {"..."}, {"."}},
      {"inverted question mark", {"\xC2\xBF"}, {"\xC2\xBF"}},
      {"whitespace-only and special pieces", {" ", "\xE2\x80\x83", "<.>", "[!]", ""}, {}},
      {"the word-start mark alone", {"\xE2\x96\x81"}, {}},
      {"mixed piece", {"a,b-c"}, {",", "-"}},
  };
  for (const Case& c : cases) {
    const auto set = deriveSupportedPunctuation(TableTokenizer(c.pieces));
    EXPECT_EQ(std::set<std::string>(set.begin(), set.end()), c.expected) << c.name;
  }
}

TEST(TokenizerUtils, PunctuationScanLogsAndSkipsBadPieces) {
  etref::LogCapture logs;
  // Id 0 fails its lookup, so "!" must be absent; id 1 begins with a byte that is not valid UTF-8
  // and is logged twice, once by each conversion; id 2 supplies the "?".
  const TableTokenizer tokenizer({"!", "\xFF?", "?"}, {0});
  const auto set = deriveSupportedPunctuation(tokenizer);
  EXPECT_EQ(std::set<std::string>(set.begin(), set.end()), std::set<std::string>{"?"});
  EXPECT_TRUE(logs.contains(LogLevel::Error, "id_to_piece failed for token id=0",
                            "deriveSupportedPunctuation"));
  bool whitespace_log = false;
  for (const auto& record : logs.records()) {
    // Only the start of the message is compared, because the rest is the text of the caught
    // exception.
    whitespace_log |=
        record.function == "isWhitespaceOnly" &&
        record.message.rfind("Failed to decode token '\xFF?' to codepoints: ", 0) == 0;
  }
  EXPECT_TRUE(whitespace_log);
  EXPECT_TRUE(logs.contains(LogLevel::Error, "Failed to decode token piece '\xFF?' to codepoints",
                            "deriveSupportedPunctuation"));
}

TEST_F(SentencePieceTest, PunctuationSetMatchesPythonScan) {
  const auto set = deriveSupportedPunctuation(tokenizer_);
  std::set<std::string> expected;
  for (const auto& p : Golden()["punctuation"]) expected.insert(p.get<std::string>());
  EXPECT_EQ(std::set<std::string>(set.begin(), set.end()), expected);
}

TEST_F(SentencePieceTest, SequencesDecodeAsSentencePieceDoes) {
  for (const auto& [name, sequence] : Golden()["sequences"].items()) {
    const std::vector<uint64_t> ids = sequence["ids"].get<std::vector<uint64_t>>();
    EXPECT_EQ(decodeTokenSequence(ids, tokenizer_), sequence["text"].get<std::string>()) << name;
    std::vector<ParakeetToken> tokens;
    // Frame and duration play no part here, as this overload copies out the ids alone.
    for (uint64_t id : ids) tokens.push_back({id, 0, 1});
    EXPECT_EQ(decodeTokenSequence(tokens, tokenizer_), sequence["text"].get<std::string>()) << name;
  }
  // A token outside the vocabulary adds nothing and still becomes the previous one.
  EXPECT_EQ(decodeTokenSequence({IdOf("\xE2\x96\x81Hi"), 999, IdOf("\xE2\x96\x81Yes")}, tokenizer_),
            "Hi Yes");
}

struct Span {
  std::string text;
  int64_t start, end;
};

std::vector<Span> Spans(const std::vector<TextWithOffsetInfo>& items) {
  std::vector<Span> out;
  for (const auto& i : items) out.push_back({i.text, i.start_frame, i.end_frame});
  return out;
}

// Quotes each text so that a leading space shows in a failure message.
std::string Show(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    out += "\xC2\xAB" + s.text + "\xC2\xBB " + std::to_string(s.start) + "-" +
           std::to_string(s.end) + "; ";
  }
  return out;
}

// Lets the vector comparisons in EXPECT_EQ work on spans; spaces in the text count.
bool operator==(const Span& a, const Span& b) {
  return a.text == b.text && a.start == b.start && a.end == b.end;
}

// The worked examples, on tokens of the fixture SentencePiece model.
TEST_F(SentencePieceTest, WorkedExamples) {
  const auto punctuation = deriveSupportedPunctuation(tokenizer_);
  const std::vector<std::string> terminators = {".", "?", "!"};
  const std::string hello = "\xE2\x96\x81Hello", world = "\xE2\x96\x81world",
                    space = "\xE2\x96\x81";

  {
    SCOPED_TRACE("Hello, world.");
    const std::vector<ParakeetToken> tokens = {
        {IdOf(hello), 0, 2}, {IdOf(","), 2, 1}, {IdOf(world), 4, 3}, {IdOf("."), 7, 1}};
    const auto records = getTokensWithTextInfo(tokens, tokenizer_, punctuation);
    ASSERT_EQ(records.size(), 4u);
    // The comma's own span 2-3 collapses to 2-2, the end of "Hello", and the full stop's 7-8 to
    // 7-7.
    const std::vector<std::pair<int64_t, int64_t>> spans = {{0, 2}, {2, 2}, {4, 7}, {7, 7}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(records[i].start_frame, spans[i].first) << i;
      EXPECT_EQ(records[i].end_frame, spans[i].second) << i;
    }
    EXPECT_EQ(records[0].piece, hello);
    EXPECT_EQ(records[0].text, "Hello");
    EXPECT_EQ(records[2].text, " world");
    // Word texts keep the leading space of " world.", so joining them gives the sentence back
    // without a separator.
    const auto words = getWordOffsets(records, punctuation, " ");
    EXPECT_EQ(Spans(words), (std::vector<Span>{{"Hello,", 0, 2}, {" world.", 4, 7}}))
        << Show(Spans(words));
    const auto segments = getSegmentOffsets(words, terminators, std::nullopt);
    const std::vector<Span> expected = {
        {Golden()["sequences"]["hello_world"]["text"].get<std::string>(), 0, 7}};
    EXPECT_EQ(Spans(segments), expected) << Show(Spans(segments));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].tokens.size(), 4u);
  }
  {
    SCOPED_TRACE("Hi. Yes.");
    const std::vector<ParakeetToken> tokens = {{IdOf("\xE2\x96\x81Hi"), 0, 2},
                                               {IdOf("."), 2, 1},
                                               {IdOf("\xE2\x96\x81Yes"), 5, 2},
                                               {IdOf("."), 7, 1}};
    const auto records = getTokensWithTextInfo(tokens, tokenizer_, punctuation);
    const auto segments =
        getSegmentOffsets(getWordOffsets(records, punctuation, " "), terminators, std::nullopt);
    // The full stop glued to "Hi." ends the first segment at word 0, and the second starts at word
    // 1, frame 5.
    EXPECT_EQ(Spans(segments), (std::vector<Span>{{"Hi.", 0, 2}, {" Yes.", 5, 7}}))
        << Show(Spans(segments));
    EXPECT_EQ(segments[0].text + segments[1].text,
              Golden()["sequences"]["two_sentences"]["text"].get<std::string>());
  }
  {
    SCOPED_TRACE("delimiter before punctuation");
    const std::vector<ParakeetToken> tokens = {
        {IdOf(hello), 0, 2}, {IdOf(space), 2, 1}, {IdOf("?"), 3, 1}};
    const auto records = getTokensWithTextInfo(tokens, tokenizer_, punctuation);
    ASSERT_EQ(records[1].text, " ");
    const auto words = getWordOffsets(records, punctuation, " ");
    // The marker piece closes "Hello" and waits; the question mark, moved to 3-3 by the
    // delimiter's end, then attaches to that word. The end becomes 3 and the space is left out of
    // the text.
    EXPECT_EQ(Spans(words), (std::vector<Span>{{"Hello?", 0, 3}})) << Show(Spans(words));
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].tokens.size(), 3u);
  }
  {
    SCOPED_TRACE("delimiter before a continuation");
    const std::vector<ParakeetToken> tokens = {
        {IdOf(hello), 0, 2}, {IdOf(space), 3, 0}, {IdOf("world"), 3, 2}};
    const auto records = getTokensWithTextInfo(tokens, tokenizer_, punctuation);
    const auto words = getWordOffsets(records, punctuation, " ");
    // The piece "world" equals its text and so does not start a word by itself. With no word open
    // it takes the waiting space first, giving " world" from frame 3 with two tokens.
    EXPECT_EQ(Spans(words), (std::vector<Span>{{"Hello", 0, 2}, {" world", 3, 5}}))
        << Show(Spans(words));
    ASSERT_EQ(words.size(), 2u);
    ASSERT_EQ(words[1].tokens.size(), 2u);
    EXPECT_EQ(words[1].tokens[0].piece, space);
  }
  {
    SCOPED_TRACE("a lone delimiter");
    // Right after the beginning of the sequence the mark decodes to nothing, so the record
    // is the one a later window would give.
    const std::vector<TokenWithTextInfo> records = {{IdOf(space), space, " ", 4, 5}};
    const auto words = getWordOffsets(records, punctuation, " ");
    // No word was ever built, so the delimiter's token and span are kept under an empty text.
    EXPECT_EQ(Spans(words), (std::vector<Span>{{"", 4, 5}})) << Show(Spans(words));
    EXPECT_EQ(words[0].tokens.size(), 1u);
  }
  {
    SCOPED_TRACE("trailing delimiters join the last word without text");
    const auto records =
        getTokensWithTextInfo({{IdOf(hello), 0, 2}, {IdOf(space), 5, 3}}, tokenizer_, punctuation);
    const auto words = getWordOffsets(records, punctuation, " ");
    // The space ends at 5 + 3 = 8, later than the word's 2, so the word is stretched to 8.
    EXPECT_EQ(Spans(words), (std::vector<Span>{{"Hello", 0, 8}})) << Show(Spans(words));
    EXPECT_EQ(words[0].tokens.size(), 2u);
  }
}

// Gives the word one token of its own; the segment pass tells an open segment by its collected
// tokens, so a word without any would not be noticed.
TextWithOffsetInfo Word(const std::string& text, int64_t start, int64_t end) {
  return {text, start, end, {TokenWithTextInfo{0, text, text, start, end}}};
}

TEST(TokenizerUtils, GapSplitStartsASegmentWithoutTestingItsFirstWord) {
  const std::vector<TextWithOffsetInfo> words = {Word("a", 0, 2), Word(" b.", 15, 16),
                                                 Word(" next", 17, 18)};
  const std::vector<std::string> terminators = {".", "?", "!"};
  // The gap 15 - 2 = 13 reaches 10 and splits before " b.", whose full stop then goes untested.
  // The next gap, 17 - 16 = 1, is too small, so " next" joins it.
  EXPECT_EQ(Spans(getSegmentOffsets(words, terminators, 10)),
            (std::vector<Span>{{"a", 0, 2}, {" b. next", 15, 18}}));
  EXPECT_EQ(Spans(getSegmentOffsets(words, terminators, std::nullopt)),
            (std::vector<Span>{{"a b.", 0, 16}, {" next", 17, 18}}));
  // A multi-byte terminator ends a segment only when it is the whole word.
  EXPECT_EQ(Spans(getSegmentOffsets({Word("x...", 0, 1), Word("...", 1, 2), Word("y", 3, 4)},
                                    {"..."}, std::nullopt)),
            (std::vector<Span>{{"x......", 0, 2}, {"y", 3, 4}}));
}

TEST_F(SentencePieceTest, EmptyInputsAndFailedLookups) {
  const auto punctuation = deriveSupportedPunctuation(tokenizer_);
  EXPECT_TRUE(getWordOffsets({}, punctuation, " ").empty());
  EXPECT_TRUE(getSegmentOffsets({}, {"."}, std::nullopt).empty());
  EXPECT_TRUE(getTokensWithTextInfo({}, tokenizer_, punctuation).empty());
  try {
    (void)getTokensWithTextInfo({{IdOf("\xE2\x96\x81Hi"), 0, 1}, {999, 1, 1}, {IdOf("."), 2, 1}},
                                tokenizer_, punctuation);
    // Reached only if nothing was thrown; the whole call must fail rather than return the records
    // made so far.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "id_to_piece failed for token=999");
  }
  // A piece that looks up but does not decode.
  class NoDecode final : public tokenizers::Tokenizer {
   public:
    // Its lookup succeeds for any id, so the failure can come only from the decode step.
    NoDecode() {
      vocab_size_ = 2;
      initialized_ = true;
    }
    tokenizers::Error load(const std::string&) override { return tokenizers::Error::Ok; }
    tokenizers::Result<std::string> decode(uint64_t, uint64_t, bool) const override {
      return tokenizers::Error::DecodeFailure;
    }
    tokenizers::Result<std::string> id_to_piece(uint64_t) const override {
      return std::string("x");
    }
  };
  try {
    (void)getTokensWithTextInfo({{1, 0, 1}}, NoDecode(), punctuation);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "decode failed for token=1");
  }
}

}  // namespace
}  // namespace vocarin
