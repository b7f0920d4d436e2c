#pragma once

#include <string>
#include <vector>

#include "model.h"

namespace hf_tokenizers {

// A vocabulary of exact words; anything else is the unknown token.
class WordLevel : public MappedVocabModel {
 public:
  WordLevel(VocabMap vocab, std::string unk_token);
  void Tokenize(std::string_view word, std::vector<uint32_t>& ids) const override;

 private:
  std::string unk_token_;
};

}  // namespace hf_tokenizers
