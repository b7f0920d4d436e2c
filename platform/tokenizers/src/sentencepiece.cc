#include "pytorch/tokenizers/sentencepiece.h"

#include <sentencepiece_processor.h>

#include <string_view>

#include "base/file_reader.h"

namespace tokenizers {
namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581, SentencePiece's space mark

std::string ReplaceWordStarts(const std::string& piece) {
  std::string text;
  text.reserve(piece.size());
  size_t pos = 0;
  while (true) {
    size_t hit = piece.find(kWordStart, pos);
    if (hit == std::string::npos) break;
    text.append(piece, pos, hit - pos);
    text.push_back(' ');
    pos = hit + kWordStart.size();
  }
  text.append(piece, pos, std::string::npos);
  return text;
}

// "<0xNN>" to the byte NN; false for anything else.
bool ParseBytePiece(const std::string& piece, char* byte) {
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return false;
  int value = 0;
  for (char c : piece.substr(3, 2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  *byte = static_cast<char>(value);
  return true;
}

}  // namespace

SPTokenizer::SPTokenizer()
    : processor_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {}

SPTokenizer::~SPTokenizer() = default;

Error SPTokenizer::load(const std::string& tokenizer_path) {
  // The model is read here, through the bounded reader of regular files, and parsed from
  // memory: the library's own reader would block on a FIFO and read a device without end.
  auto read = base::ReadRegularFile(tokenizer_path, base::kTokenizerFileLimit);
  if (!read) return Error::LoadFailure;
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  if (!processor->LoadFromSerializedProto(*read).ok() || processor->GetPieceSize() <= 0) {
    return Error::LoadFailure;
  }
  processor_ = std::move(processor);
  vocab_size_ = static_cast<uint64_t>(processor_->GetPieceSize());
  // A model trained without a beginning- or end-of-sequence token reports -1; keep the
  // conversion explicit so such a model never matches a real id by accident.
  bos_tok_ = static_cast<uint64_t>(static_cast<int64_t>(processor_->bos_id()));
  eos_tok_ = static_cast<uint64_t>(static_cast<int64_t>(processor_->eos_id()));
  initialized_ = true;
  return Error::Ok;
}

Result<std::string> SPTokenizer::id_to_piece(uint64_t token) const {
  if (!initialized_) return Error::Uninitialized;
  if (token >= vocab_size_) return Error::OutOfRange;
  return processor_->IdToPiece(static_cast<int>(token));
}

Result<std::string> SPTokenizer::decode(uint64_t prev_token, uint64_t token,
                                        bool /*skip_special_tokens*/) const {
  if (!initialized_) return Error::Uninitialized;
  if (token >= vocab_size_) return Error::OutOfRange;
  const int id = static_cast<int>(token);
  // Control tokens (<s>, </s>, ...) are not text, whether or not special tokens are skipped.
  if (processor_->IsControl(id)) return std::string();
  const std::string& piece = processor_->IdToPiece(id);
  if (processor_->IsByte(id)) {
    char byte;
    if (ParseBytePiece(piece, &byte)) return std::string(1, byte);
  }
  std::string text = ReplaceWordStarts(piece);
  // The text of a sequence does not begin with the space its first word carries.
  if (prev_token == bos_tok_ && !text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace tokenizers
