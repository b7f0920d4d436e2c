#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_access.h"

namespace hf_tokenizers {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
// Token text to id, searchable by std::string_view.
using VocabMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// Turns one pre-tokenized word into ids and maps ids back to token texts.
class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` (non-empty, valid UTF-8) to `ids`.
  virtual void Tokenize(std::string_view word, std::vector<uint32_t>& ids) const = 0;
  virtual std::optional<uint32_t> TokenToId(std::string_view token) const = 0;
  // Null for an id outside the vocabulary.
  virtual const std::string* IdToToken(uint32_t id) const = 0;
  virtual size_t VocabSize() const = 0;
};

// A model whose vocabulary is a map of token to id (ids may have gaps).
class MappedVocabModel : public Model {
 public:
  explicit MappedVocabModel(VocabMap vocab);
  std::optional<uint32_t> TokenToId(std::string_view token) const override;
  const std::string* IdToToken(uint32_t id) const override;
  size_t VocabSize() const override { return vocab_.size(); }

 protected:
  VocabMap vocab_;

 private:
  std::unordered_map<uint32_t, std::string> tokens_;
};

// Largest vocabulary accepted, a bound on what a file can make us allocate.
constexpr uint64_t kMaxVocab = 1u << 24;

}  // namespace hf_tokenizers
