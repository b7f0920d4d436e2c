/*
 * Converts text to token ids by greedy longest match and back again: a byte that starts no piece
 * is its own id, and pieces are numbered from kFirstPiece in list order.
 */
#include "byte_tokenizer.h"

#include <cstddef>

namespace harlow {

// Checks the whole list before storing it, so a refused list leaves the old pieces in place.
bool ByteTokenizer::SetPieces(std::vector<std::string> pieces) {
  for (const std::string& piece : pieces) {
    if (piece.size() < 2 || piece.size() > 32) return false;
  }
  pieces_ = std::move(pieces);
  return true;
}

std::vector<std::int32_t> ByteTokenizer::Encode(std::string_view text, bool add_bos) const {
  std::vector<std::int32_t> ids;
  ids.reserve(text.size() + 1);
  if (add_bos) ids.push_back(kBos);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t best_length = 0;
    std::int32_t best_id = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const std::string& piece = pieces_[i];
      // Only a strictly longer match replaces the best, so the first of duplicate pieces wins.
      // substr clips at the end of the text.
      if (piece.size() > best_length && text.substr(at, piece.size()) == piece) {
        best_length = piece.size();
        best_id = kFirstPiece + static_cast<std::int32_t>(i);
      }
    }
    if (best_length == 0) {
      ids.push_back(static_cast<unsigned char>(text[at]));
      at += 1;
    } else {
      ids.push_back(best_id);
      at += best_length;
    }
  }
  return ids;
}

std::string ByteTokenizer::Piece(std::int32_t id) const {
  if (id >= 0 && id < 256) return std::string(1, static_cast<char>(id));
  if (id >= kFirstPiece && id < VocabularySize()) return pieces_[id - kFirstPiece];
  return {};
}

}  // namespace harlow
