#pragma once

#include <cstdint>
#include <string>

#include "pytorch/tokenizers/error.h"
#include "pytorch/tokenizers/result.h"

namespace tokenizers {

// A vocabulary that turns token ids back into text. Implementations are loaded once from a
// file and are then read-only, so const calls may run on several threads at once.
class Tokenizer {
 public:
  Tokenizer() = default;
  virtual ~Tokenizer() = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Reads the vocabulary at `tokenizer_path`. Error::LoadFailure (or ParseFailure for a
  // malformed file) leaves the tokenizer unloaded.
  virtual Error load(const std::string& tokenizer_path) = 0;

  // The text `token` adds when it follows `prev_token`. The text may be an incomplete UTF-8
  // sequence when a character is spread over byte tokens. With `skip_special_tokens`, control
  // and special tokens decode to nothing.
  virtual Result<std::string> decode(uint64_t prev_token, uint64_t token,
                                     bool skip_special_tokens = false) const = 0;

  // The raw vocabulary entry of `token` (for example "▁the" or "<0x0A>").
  virtual Result<std::string> id_to_piece(uint64_t token) const = 0;

  bool is_loaded() const { return initialized_; }
  uint64_t vocab_size() const { return vocab_size_; }
  uint64_t bos_tok() const { return bos_tok_; }
  uint64_t eos_tok() const { return eos_tok_; }

 protected:
  bool initialized_ = false;
  uint64_t vocab_size_ = 0;
  uint64_t bos_tok_ = 0;
  uint64_t eos_tok_ = 0;
};

}  // namespace tokenizers
