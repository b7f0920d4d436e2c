/*
 * Keeps the vocabulary in both directions by inverting the token-to-id map once at construction;
 * if tokens share an id, emplace keeps the first one visited, in the map's unspecified order.
 */
#include "model.h"

namespace hf_tokenizers {

MappedVocabModel::MappedVocabModel(VocabMap vocab) : vocab_(std::move(vocab)) {
  tokens_.reserve(vocab_.size());
  for (const auto& [token, id] : vocab_) tokens_.emplace(id, token);
}

std::optional<uint32_t> MappedVocabModel::TokenToId(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* MappedVocabModel::IdToToken(uint32_t id) const {
  auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : &it->second;
}

}  // namespace hf_tokenizers
