#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_trie.h"
#include "model.h"

namespace hf_tokenizers {

// Unigram language model: the segmentation of highest total score (Viterbi over all pieces
// of the vocabulary), characters the vocabulary lacks scored as unknown, runs of unknown
// characters fused into one unknown piece, which is spelled in <0xXX> byte pieces when the
// model has byte fallback.
class Unigram : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<uint32_t> unk_id,
          bool byte_fallback);
  void Tokenize(std::string_view word, std::vector<uint32_t>& ids) const override;
  std::optional<uint32_t> TokenToId(std::string_view token) const override;
  const std::string* IdToToken(uint32_t id) const override;
  size_t VocabSize() const override { return pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  VocabMap ids_;
  ByteTrie trie_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_;
  double unknown_score_ = 0;
  std::array<int64_t, 256> byte_ids_{};
};

}  // namespace hf_tokenizers
