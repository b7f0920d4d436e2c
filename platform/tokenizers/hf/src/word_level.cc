/*
 * Turns a whole word into one id by exact lookup, with the unknown token's id as the fallback.
 */
#include "word_level.h"

#include "error.h"

namespace hf_tokenizers {

WordLevel::WordLevel(VocabMap vocab, std::string unk_token)
    : MappedVocabModel(std::move(vocab)), unk_token_(std::move(unk_token)) {}

void WordLevel::Tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  auto it = vocab_.find(word);
  if (it == vocab_.end()) it = vocab_.find(unk_token_);
  // An unk_token the vocabulary lacks surfaces here, at the first unknown word.
  if (it == vocab_.end()) {
    throw TokenizerError("word is missing from the vocabulary and so is unk_token \"" + unk_token_ +
                         "\"");
  }
  ids.push_back(it->second);
}

}  // namespace hf_tokenizers
