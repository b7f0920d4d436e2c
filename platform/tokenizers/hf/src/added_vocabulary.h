#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "byte_trie.h"
#include "json_access.h"
#include "model.h"
#include "normalizer.h"

namespace hf_tokenizers {

// A token of the file's "added_tokens": matched whole in the text before the model runs.
struct AddedToken {
  std::string content;
  bool single_word = false;  // only between non-word characters
  bool lstrip = false;       // swallows white space before it
  bool rstrip = false;       // swallows white space after it
  bool normalized = false;   // matched in normalized text instead of the raw text
  bool special = false;      // left out of decoded text on request
};

// A piece of text between added tokens, or an added token.
struct TextPiece {
  std::string text;
  std::optional<uint32_t> id;
  bool at_origin = false;
};

class AddedVocabulary {
 public:
  // Ids: a token the model knows keeps the model's id; others follow the model's vocabulary.
  AddedVocabulary(std::vector<AddedToken> tokens, const Model& model, const Normalizer* normalizer);

  // Cuts `text` at the raw-text tokens, normalizes the rest and cuts it at the normalized ones.
  std::vector<TextPiece> Extract(std::string_view text, const Normalizer* normalizer) const;

  std::optional<uint32_t> TokenToId(std::string_view content) const;
  const std::string* IdToToken(uint32_t id) const;
  bool IsSpecial(std::string_view content) const {
    return special_.count(std::string(content)) > 0;
  }
  // Number of added ids the model does not have.
  size_t NewIdCount() const { return new_ids_; }

 private:
  struct Matcher {
    ByteTrie trie;                                     // pattern to index in `entries`
    std::vector<std::pair<size_t, uint32_t>> entries;  // token index, id
    bool Empty() const { return entries.empty(); }
  };
  void Cut(const TextPiece& piece, const Matcher& matcher, std::vector<TextPiece>& out) const;

  std::vector<AddedToken> tokens_;
  VocabMap ids_;
  std::unordered_map<std::string, size_t> index_;  // content to its place in tokens_
  std::unordered_map<uint32_t, std::string> contents_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> special_;
  Matcher raw_, normalized_;
  size_t new_ids_ = 0;
};

}  // namespace hf_tokenizers
