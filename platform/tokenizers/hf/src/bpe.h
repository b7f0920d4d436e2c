#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flat_map.h"
#include "model.h"

namespace hf_tokenizers {

// Byte-pair encoding: a word starts as its characters (or their <0xXX> byte pieces, or the
// unknown token) and the listed merges are applied, lowest rank first and leftmost first
// among equals, until none applies. A file's dropout is not applied: encoding is deterministic.
class Bpe : public MappedVocabModel {
 public:
  struct Options {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };
  Bpe(VocabMap vocab, const std::vector<std::pair<std::string, std::string>>& merges,
      Options options);
  void Tokenize(std::string_view word, std::vector<uint32_t>& ids) const override;

 private:
  struct Merge {
    uint32_t rank;
    uint32_t new_id;
  };
  const Merge* FindMerge(uint32_t left, uint32_t right) const;
  // Words of up to this many symbols merge by scanning instead of through a queue.
  static constexpr size_t kShortWord = 48;
  void MergeShortWord(std::vector<uint32_t>& symbols) const;

  FlatMap64<Merge> merges_;  // (left id << 32 | right id) to the merge
  Options options_;
  std::optional<uint32_t> unk_id_;
  std::array<int64_t, 256> byte_ids_{};
  std::array<int64_t, 128> ascii_ids_{};  // single ASCII characters, when no prefix/suffix applies
};

}  // namespace hf_tokenizers
