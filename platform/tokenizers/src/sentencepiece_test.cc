/*
 * Checks SPTokenizer on a small model against a JSON file of reference results. The fixture loads
 * both anew for each test, and the tests compare vocabulary, pieces and decoded text with the
 * reference. The last test starts from an unloaded tokenizer instead, to see how failed loads and
 * calls without a model are reported.
 */
#include "pytorch/tokenizers/sentencepiece.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace tokenizers {
namespace {

const std::string kDir = TOKENIZERS_TESTDATA;

nlohmann::json Golden() {
  std::ifstream in(kDir + "/tiny_sp_golden.json");
  return nlohmann::json::parse(in);
}

class SPTokenizerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on an unloaded
  // model.
  void SetUp() override { ASSERT_EQ(tok_.load(kDir + "/tiny_sp.model"), Error::Ok); }
  SPTokenizer tok_;
  nlohmann::json golden_ = Golden();
};

TEST_F(SPTokenizerTest, ReportsTheModelsVocabularyAndSequenceTokens) {
  EXPECT_TRUE(tok_.is_loaded());
  EXPECT_EQ(tok_.vocab_size(), golden_["vocab_size"].get<uint64_t>());
  EXPECT_EQ(tok_.bos_tok(), golden_["bos"].get<uint64_t>());
  EXPECT_EQ(tok_.eos_tok(), golden_["eos"].get<uint64_t>());
}

TEST_F(SPTokenizerTest, PiecesMatchTheReferenceImplementation) {
  const auto& pieces = golden_["pieces"];
  for (uint64_t id = 0; id < pieces.size(); ++id) {
    auto piece = tok_.id_to_piece(id);
    ASSERT_TRUE(piece.ok()) << id;
    EXPECT_EQ(*piece, pieces[id].get<std::string>()) << "id " << id;
  }
}

// Joining the per-token texts, starting after the beginning-of-sequence token, gives what the
// reference decoder makes of the whole sequence, byte-fallback characters included.
TEST_F(SPTokenizerTest, TokenByTokenDecodingMatchesReferenceDecoding) {
  for (const auto& seq : golden_["sequences"]) {
    std::string text;
    // Starting from the beginning-of-sequence id makes decode drop the first word's leading space,
    // as the reference text has none.
    uint64_t prev = tok_.bos_tok();
    for (uint64_t id : seq["ids"].get<std::vector<uint64_t>>()) {
      auto piece = tok_.decode(prev, id);
      ASSERT_TRUE(piece.ok()) << seq["text"] << " id " << id;
      text += *piece;
      prev = id;
    }
    EXPECT_EQ(text, seq["decoded"].get<std::string>()) << "sequence " << seq["text"];
  }
}

TEST_F(SPTokenizerTest, ControlTokensDecodeToNothingAndBytePiecesToTheirByte) {
  for (uint64_t id : golden_["control"].get<std::vector<uint64_t>>()) {
    auto text = tok_.decode(0, id);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "") << "control id " << id;
  }
  const auto bytes = golden_["byte"].get<std::vector<uint64_t>>();
  // One piece per byte value, listed so that the index is the byte.
  ASSERT_EQ(bytes.size(), 256u);
  for (size_t value = 0; value < bytes.size(); ++value) {
    // Byte pieces return before the leading-space rule applies, so byte 32 stays a space even
    // right after the beginning-of-sequence token.
    auto text = tok_.decode(tok_.bos_tok(), bytes[value]);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::string(1, static_cast<char>(value))) << "byte piece " << value;
  }
}

TEST_F(SPTokenizerTest, LeadingSpaceIsDroppedOnlyAfterBeginningOfSequence) {
  const auto& pieces = golden_["pieces"];
  // 0 stands for "not found", which the ASSERT_NE below relies on.
  uint64_t word = 0;
  for (uint64_t id = 0; id < pieces.size(); ++id) {
    const std::string p = pieces[id];
    // The mark takes three bytes, so a size above 3 skips the piece that is the mark alone. The
    // rfind at position 0 tests for a prefix.
    if (p.size() > 3 && p.rfind("\xE2\x96\x81", 0) == 0) {
      word = id;
      break;
    }
  }
  ASSERT_NE(word, 0u);
  const std::string bare = pieces[word].get<std::string>().substr(3);
  EXPECT_EQ(*tok_.decode(tok_.bos_tok(), word), bare);
  EXPECT_EQ(*tok_.decode(word, word), " " + bare);
}

TEST_F(SPTokenizerTest, IdsPastTheVocabularyAreOutOfRange) {
  EXPECT_EQ(tok_.decode(0, tok_.vocab_size()).error(), Error::OutOfRange);
  EXPECT_EQ(tok_.id_to_piece(tok_.vocab_size()).error(), Error::OutOfRange);
  // The largest uint64_t would turn into -1 as an int, so the range check has to come before the
  // cast to the library's id type.
  EXPECT_EQ(tok_.id_to_piece(~uint64_t{0}).error(), Error::OutOfRange);
}

TEST(SPTokenizer, RefusesFilesThatAreNotModels) {
  // Both loads use the same object: a failed load returns before it changes any member, so the
  // later calls still report Uninitialized.
  SPTokenizer tok;
  EXPECT_EQ(tok.load(kDir + "/missing.model"), Error::LoadFailure);
  EXPECT_EQ(tok.load(kDir + "/tekken_tiny.json"), Error::LoadFailure);
  EXPECT_FALSE(tok.is_loaded());
  EXPECT_EQ(tok.decode(0, 0).error(), Error::Uninitialized);
  EXPECT_EQ(tok.id_to_piece(0).error(), Error::Uninitialized);
}

}  // namespace
}  // namespace tokenizers
