/*
 * Exercises load_tokenizer on copies of small test files whose names are chosen to separate the
 * two decisions it makes: the path suffix and whether the load succeeds. The concrete class behind
 * each returned pointer, found by dynamic_cast, shows which format was picked.
 */
#include "executorch/extension/llm/runner/llm_runner_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pytorch/tokenizers/sentencepiece.h"
#include "pytorch/tokenizers/tekken.h"

namespace {

namespace fs = std::filesystem;
using executorch::extension::llm::load_tokenizer;

const fs::path kTestdata = TOKENIZERS_TESTDATA;

TEST(LoadTokenizer, PicksTheFormatByNameThenContent) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("load_tokenizer_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(kTestdata / "tekken_tiny.json", dir / "tekken.json",
                fs::copy_options::overwrite_existing);
  fs::copy_file(kTestdata / "tekken_tiny.json", dir / "my_tekken.json",
                fs::copy_options::overwrite_existing);
  // Here "tekken.json" is inside the name but not at its end, so the suffix test must not match.
  fs::copy_file(kTestdata / "tiny_sp.model", dir / "tekken.json.model",
                fs::copy_options::overwrite_existing);

  auto tekken = load_tokenizer((dir / "tekken.json").string());
  ASSERT_NE(tekken, nullptr);
  EXPECT_NE(dynamic_cast<tokenizers::Tekken*>(tekken.get()), nullptr);
  EXPECT_TRUE(tekken->is_loaded());

  // A name ending in "tekken.json" is enough: the prefix does not matter.
  auto prefixed = load_tokenizer((dir / "my_tekken.json").string());
  ASSERT_NE(prefixed, nullptr);
  EXPECT_NE(dynamic_cast<tokenizers::Tekken*>(prefixed.get()), nullptr);

  // The extra arguments are passed once to show that they do not disturb loading a SentencePiece
  // model.
  auto sentencepiece =
      load_tokenizer((kTestdata / "tiny_sp.model").string(), nullptr, std::nullopt, 0, 1);
  ASSERT_NE(sentencepiece, nullptr);
  EXPECT_NE(dynamic_cast<tokenizers::SPTokenizer*>(sentencepiece.get()), nullptr);
  auto sp_named_like_tekken = load_tokenizer((dir / "tekken.json.model").string());
  ASSERT_NE(sp_named_like_tekken, nullptr);
  EXPECT_NE(dynamic_cast<tokenizers::SPTokenizer*>(sp_named_like_tekken.get()), nullptr);

  // A Tekken file under another name is tried as SentencePiece only, and fails.
  EXPECT_EQ(load_tokenizer((kTestdata / "tekken_tiny.json").string()), nullptr);
  EXPECT_EQ(load_tokenizer((dir / "absent.model").string()), nullptr);
  // A failed ASSERT returns before this cleanup, and overwrite_existing above lets a later run
  // reuse the leftover directory.
  fs::remove_all(dir);
}

}  // namespace
