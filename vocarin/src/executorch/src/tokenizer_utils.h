#pragma once

// Token ids of a greedy TDT decode turned into text with encoder-frame spans: one record per
// token, then words, then segments. Frame values are encoder frames; nothing here converts
// units.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "parakeet_records.h"
#include "pytorch/tokenizers/tokenizer.h"

namespace vocarin {

// The SentencePiece word-start marker U+2581.
inline constexpr const char* kWordStartPiece = "\xE2\x96\x81";

struct TokenWithTextInfo {
  uint64_t token_id = 0;
  std::string piece;  // raw vocabulary piece
  std::string text;   // decoded after the previous token
  int64_t start_frame = 0;
  int64_t end_frame = 0;  // start_frame + duration
};

// One word or one segment with every token it took in (delimiter tokens included).
struct TextWithOffsetInfo {
  std::string text;
  int64_t start_frame = 0;
  int64_t end_frame = 0;
  std::vector<TokenWithTextInfo> tokens;
};

// "[...]" or "<...>" of at least two bytes.
bool isSpecialTokenPiece(const std::string& piece);

// Every punctuation code point (UTF-8) that a plain piece of the vocabulary can produce.
// Pieces that fail to look up or convert are logged and skipped.
std::unordered_set<std::string> deriveSupportedPunctuation(const tokenizers::Tokenizer& tokenizer);

// The text of `ids` decoded one after the other from the beginning-of-sequence id; a token
// that fails to decode adds nothing.
std::string decodeTokenSequence(const std::vector<uint64_t>& ids,
                                const tokenizers::Tokenizer& tokenizer);
std::string decodeTokenSequence(const std::vector<ParakeetToken>& tokens,
                                const tokenizers::Tokenizer& tokenizer);

// Throws std::runtime_error at the first token the tokenizer cannot look up or decode.
// Punctuation tokens collapse onto the end of the token before them. The first token is
// decoded as the start of a text (after the beginning-of-sequence token), so a SentencePiece
// word start gives its word without the leading space.
std::vector<TokenWithTextInfo> getTokensWithTextInfo(
    const std::vector<ParakeetToken>& tokens, const tokenizers::Tokenizer& tokenizer,
    const std::unordered_set<std::string>& supported_punctuation);
// As above, the first token decoded after `previous_token`: for tokens that continue an
// earlier text, whose first word then keeps its leading space.
std::vector<TokenWithTextInfo> getTokensWithTextInfo(
    const std::vector<ParakeetToken>& tokens, const tokenizers::Tokenizer& tokenizer,
    const std::unordered_set<std::string>& supported_punctuation, uint64_t previous_token);

// Groups tokens into words; punctuation stays glued to the word before it. Linear in the
// number of tokens.
std::vector<TextWithOffsetInfo> getWordOffsets(
    const std::vector<TokenWithTextInfo>& tokens,
    const std::unordered_set<std::string>& supported_punctuation, const std::string& delimiter);

// Groups words into segments, ending one at a terminator word or, with `gap_threshold`, before
// a word that starts at least that many frames after the previous one ends.
std::vector<TextWithOffsetInfo> getSegmentOffsets(const std::vector<TextWithOffsetInfo>& words,
                                                  const std::vector<std::string>& terminators,
                                                  std::optional<int64_t> gap_threshold);

}  // namespace vocarin
