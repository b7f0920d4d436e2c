#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harlow {

// Byte-level tokenizer: ids 0-255 are bytes, 256 and 257 the beginning and end of a
// sequence, and 258 on the extra pieces of the model's vocabulary, matched longest first.
class ByteTokenizer {
 public:
  static constexpr std::int32_t kBos = 256;
  static constexpr std::int32_t kEos = 257;
  static constexpr std::int32_t kFirstPiece = 258;

  // Pieces of 2 to 32 bytes; answers false (and changes nothing) for any other.
  bool SetPieces(std::vector<std::string> pieces);

  std::vector<std::int32_t> Encode(std::string_view text, bool add_bos) const;
  // The text of one token: its bytes, "" for the sequence markers and unknown ids.
  std::string Piece(std::int32_t id) const;
  std::int32_t VocabularySize() const {
    return kFirstPiece + static_cast<std::int32_t>(pieces_.size());
  }

 private:
  std::vector<std::string> pieces_;
};

}  // namespace harlow
