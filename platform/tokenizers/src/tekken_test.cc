/*
 * Checks Tekken against a small vocabulary file and against malformed JSON bodies. The fixture
 * loads the small file before each of its tests. Expected ids follow one layout, special tokens
 * first, then the single bytes, then the merges, so a vocabulary rank becomes an id by adding the
 * special count. The refusal test does without the fixture and writes its own temporary file for
 * each case.
 */
#include "pytorch/tokenizers/tekken.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tokenizers {
namespace {

const std::string kDir = TOKENIZERS_TESTDATA;
constexpr uint64_t kSpecials = 5;

class TekkenTest : public ::testing::Test {
 protected:
  // A failed load is fatal here, so the test body does not run on an unloaded tokenizer.
  void SetUp() override { ASSERT_EQ(tok_.load(kDir + "/tekken_tiny.json"), Error::Ok); }
  // The id of a single-byte token.
  static uint64_t Byte(uint8_t b) { return kSpecials + b; }
  Tekken tok_;
};

// Ranks shift up by the special count: 'A' is byte 65 and so id 70, and rank 258 is id 263. With
// 266 ids in all, the last valid one is 265, and vocab_size() itself is out of range.
TEST_F(TekkenTest, OffsetsTheByteVocabularyBySpecialTokens) {
  EXPECT_EQ(tok_.num_special_tokens(), kSpecials);
  // 256 single bytes and five merges; the two entries past default_vocab_size are not used.
  EXPECT_EQ(tok_.vocab_size(), kSpecials + 256 + 5);
  EXPECT_EQ(tok_.bos_tok(), 1u);
  EXPECT_EQ(tok_.eos_tok(), 2u);
  EXPECT_EQ(*tok_.id_to_piece(0), "<unk>");
  EXPECT_EQ(*tok_.id_to_piece(3), "[INST]");
  EXPECT_EQ(*tok_.id_to_piece(Byte('A')), "A");
  EXPECT_EQ(*tok_.id_to_piece(kSpecials + 256), "He");
  EXPECT_EQ(*tok_.id_to_piece(kSpecials + 258), " world");
  EXPECT_EQ(tok_.id_to_piece(tok_.vocab_size()).error(), Error::OutOfRange);
}

// "é" is two byte tokens: each alone is an incomplete UTF-8 sequence, together they are the
// character.
TEST_F(TekkenTest, CharacterSplitAcrossTwoByteTokensJoinsBack) {
  const std::vector<uint64_t> ids = {kSpecials + 256, Byte('l'), Byte('l'), Byte('o'),  Byte(' '),
                                     Byte('c'),       Byte('a'), Byte('f'), Byte(0xC3), Byte(0xA9)};
  std::string text;
  uint64_t prev = tok_.bos_tok();
  for (uint64_t id : ids) {
    // decode takes the preceding id as well, so prev has to advance with each piece.
    auto piece = tok_.decode(prev, id);
    ASSERT_TRUE(piece.ok()) << id;
    text += *piece;
    prev = id;
  }
  EXPECT_EQ(*tok_.decode(0, Byte(0xC3)), "\xC3");
  EXPECT_EQ(text, "Hello caf\xC3\xA9");
  // Rank 259 is the merge of the same two bytes, so a single id yields both.
  EXPECT_EQ(*tok_.decode(0, kSpecials + 259), "\xC3\xA9");
}

TEST_F(TekkenTest, SpecialTokensDecodeToTheirTextUnlessSkipped) {
  EXPECT_EQ(*tok_.decode(0, 2), "</s>");
  // Skipping a special token still succeeds, with empty text. The flag leaves id 125, the byte
  // 'x', unchanged.
  EXPECT_EQ(*tok_.decode(0, 4, /*skip_special_tokens=*/true), "");
  EXPECT_EQ(*tok_.decode(0, Byte('x'), /*skip_special_tokens=*/true), "x");
}

TEST(Tekken, RefusesMalformedFiles) {
  struct Case {
    const char* name;
    std::string body;
    Error want;
  };
  const std::string special = R"("special_tokens":[{"rank":0,"token_str":"<unk>"}])";
  // QQ== is the byte 'A'. QQ= is one padding character short, and in QR== the four bits left over
  // after the first byte are 0001 instead of zero.
  const std::vector<Case> cases = {
      {"not json", "{", Error::ParseFailure},
      {"array root", "[]", Error::ParseFailure},
      {"no vocab", "{" + special + "}", Error::ParseFailure},
      {"bad base64", R"({"vocab":[{"rank":0,"token_bytes":"QQ="}]})", Error::Base64DecodeFailure},
      {"stray bits", R"({"vocab":[{"rank":0,"token_bytes":"QR=="}]})", Error::Base64DecodeFailure},
      {"rank out of order", R"({"vocab":[{"rank":1,"token_bytes":"QQ=="}]})", Error::ParseFailure},
      {"bytes not a string", R"({"vocab":[{"rank":0,"token_bytes":7}]})", Error::ParseFailure},
      {"vocab size past the list",
       R"({"config":{"default_vocab_size":9},"vocab":[{"rank":0,"token_bytes":"QQ=="}]})",
       Error::ParseFailure},
      {"reserved specials past any real vocabulary",
       R"({"config":{"default_num_special_tokens":1152921504606846976},"vocab":[]})",
       Error::ParseFailure},
      {"nested past any real file", std::string(100000, '[') + std::string(100000, ']'),
       Error::ParseFailure},
      {"negative special count", R"({"config":{"default_num_special_tokens":-1},"vocab":[]})",
       Error::ParseFailure},
  };
  // The process id keeps test processes running at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tekken_bad_" + std::to_string(::getpid()) + ".json");
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the whole body is written out
    // before load reads it.
    std::ofstream(path) << c.body;
    Tekken tok;
    EXPECT_EQ(tok.load(path.string()), c.want) << c.name;
    EXPECT_FALSE(tok.is_loaded()) << c.name;
  }
  std::filesystem::remove(path);
  Tekken tok;
  EXPECT_EQ(tok.load(kDir + "/missing.json"), Error::LoadFailure);
}

}  // namespace
}  // namespace tokenizers
