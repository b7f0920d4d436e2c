#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pytorch/tokenizers/tokenizer.h"

namespace tokenizers {

// Decoding side of a Tekken vocabulary (tekken.json): ids below the special-token count are
// the special tokens, the rest index the base64 byte vocabulary. A byte token may hold part
// of a UTF-8 character; the caller joins the bytes of consecutive tokens.
class Tekken final : public Tokenizer {
 public:
  Tekken() = default;

  Error load(const std::string& tokenizer_path) override;
  Result<std::string> decode(uint64_t prev_token, uint64_t token,
                             bool skip_special_tokens = false) const override;
  Result<std::string> id_to_piece(uint64_t token) const override;

  uint64_t num_special_tokens() const { return num_special_tokens_; }

 private:
  // Special tokens first, then the byte vocabulary, indexed by token id.
  std::vector<std::string> pieces_;
  uint64_t num_special_tokens_ = 0;
};

}  // namespace tokenizers
