#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hf_tokenizers {

// The normalisation rules a SentencePiece model carries: a double-array trie from UTF-8
// sequences to offsets into a block of NUL-terminated replacements. The blob is
//   uint32 little-endian trie size in bytes | trie units | replacement strings.
class PrecompiledCharsmap {
 public:
  // Checks the layout; throws TokenizerError for a malformed blob.
  explicit PrecompiledCharsmap(std::string_view blob);

  // Replaces each grapheme (short ones whole, else each character) by its rule, if any.
  std::string Normalize(std::string_view text) const;

 private:
  // The replacement of the shortest rule that is a prefix of `key`, if any.
  std::optional<std::string_view> Transform(std::string_view key) const;

  std::vector<uint32_t> units_;
  std::string replacements_;
  // The rule of each ASCII character on its own (most text), looked up once.
  std::array<std::optional<std::string>, 128> ascii_rules_;
};

}  // namespace hf_tokenizers
