/*
 * Opens a tokenizer file by trying Tekken when the path ends in "tekken.json", and SentencePiece
 * otherwise or when the Tekken load fails. A null result means that no attempted format could load
 * the file.
 */
#include "executorch/extension/llm/runner/llm_runner_helper.h"

#include <string_view>

#include "pytorch/tokenizers/sentencepiece.h"
#include "pytorch/tokenizers/tekken.h"

namespace executorch::extension::llm {

std::unique_ptr<::tokenizers::Tokenizer> load_tokenizer(
    const std::string& tokenizer_path, std::unique_ptr<std::vector<std::string>> special_tokens,
    std::optional<std::string> pattern, size_t bos_token_index, size_t eos_token_index) {
  // Only formats this runtime does not read take the special tokens, pattern and indices.
  (void)special_tokens;
  (void)pattern;
  (void)bos_token_index;
  (void)eos_token_index;

  constexpr std::string_view kTekkenSuffix = "tekken.json";
  const std::string_view path = tokenizer_path;
  // The length check comes first because the subtraction below would wrap around for a path
  // shorter than the suffix.
  if (path.size() >= kTekkenSuffix.size() &&
      path.substr(path.size() - kTekkenSuffix.size()) == kTekkenSuffix) {
    auto tekken = std::make_unique<::tokenizers::Tekken>();
    if (tekken->load(tokenizer_path) == ::tokenizers::Error::Ok) return tekken;
  }
  auto sentencepiece = std::make_unique<::tokenizers::SPTokenizer>();
  if (sentencepiece->load(tokenizer_path) == ::tokenizers::Error::Ok) return sentencepiece;
  return nullptr;
}

}  // namespace executorch::extension::llm
