#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pytorch/tokenizers/tokenizer.h"

namespace sentencepiece {
class SentencePieceProcessor;
}  // namespace sentencepiece

namespace tokenizers {

// A SentencePiece model file (tokenizer.model): control tokens decode to nothing, the
// word-start mark "▁" becomes a space (dropped right after the beginning-of-sequence token)
// and byte pieces "<0xNN>" become their byte.
class SPTokenizer final : public Tokenizer {
 public:
  SPTokenizer();
  ~SPTokenizer() override;

  Error load(const std::string& tokenizer_path) override;
  Result<std::string> decode(uint64_t prev_token, uint64_t token,
                             bool skip_special_tokens = false) const override;
  Result<std::string> id_to_piece(uint64_t token) const override;

 private:
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace tokenizers
