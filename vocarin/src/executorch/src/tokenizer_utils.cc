/*
 * Turns decoder token ids into text and into text with frame spans, in three stages that each take
 * the previous stage's output. Token records come first and already have punctuation collapsed to
 * zero length; the word pass groups those records, and the segment pass joins whole words. The
 * punctuation set is derived from the vocabulary and handed to the record and word stages, which
 * must get the same set for spans and grouping to agree. Nothing is kept between calls, so a
 * caller that continues an earlier text passes the previous token itself.
 */
#include "tokenizer_utils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "executorch/runtime/platform/log.h"
#include "unicode.h"

namespace vocarin {

namespace {

// True when `piece` holds no code point or only whitespace; a piece that is not valid UTF-8
// is logged and counts as not whitespace.
bool isWhitespaceOnly(const std::string& piece) {
  try {
    for (uint32_t cp : unicode_cpts_from_utf8(piece)) {
      if (!unicode_cpt_flags(cp).is_whitespace) return false;
    }
    return true;
  } catch (const std::exception& e) {
    ET_LOG(Error, "Failed to decode token '%s' to codepoints: %s", piece.c_str(), e.what());
    return false;
  }
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Appends `tokens` (moved) to the end of `into`.
void appendAll(std::vector<TokenWithTextInfo>& into, std::vector<TokenWithTextInfo>& tokens) {
  into.insert(into.end(), std::make_move_iterator(tokens.begin()),
              std::make_move_iterator(tokens.end()));
  tokens.clear();
}

}  // namespace

bool isSpecialTokenPiece(const std::string& piece) {
  // The size test comes first because front and back are undefined on an empty string.
  if (piece.size() < 2) return false;
  return (piece.front() == '[' && piece.back() == ']') ||
         (piece.front() == '<' && piece.back() == '>');
}

std::unordered_set<std::string> deriveSupportedPunctuation(const tokenizers::Tokenizer& tokenizer) {
  std::unordered_set<std::string> punctuation;
  const uint64_t vocab_size = tokenizer.vocab_size();
  if (static_cast<int64_t>(vocab_size) <= 0) return punctuation;
  for (uint64_t id = 0; id < vocab_size; ++id) {
    auto piece = tokenizer.id_to_piece(id);
    if (!piece.ok()) {
      ET_LOG(Error, "id_to_piece failed for token id=%d", static_cast<int32_t>(id));
      continue;
    }
    const std::string& text = *piece;
    // Special pieces go before their code points are looked at, so "<.>" does not contribute a
    // full stop. Bad UTF-8 counts as not whitespace and passes this line; the conversion below
    // then rejects it.
    if (text.empty() || isSpecialTokenPiece(text) || isWhitespaceOnly(text)) continue;
    // A mark seen only behind the word-start marker does not count: marker plus "," adds nothing
    // unless another plain piece holds a comma.
    if (text.size() >= 3 && startsWith(text, kWordStartPiece)) continue;
    std::vector<uint32_t> cpts;
    try {
      cpts = unicode_cpts_from_utf8(text);
    } catch (const std::exception&) {
      ET_LOG(Error, "Failed to decode token piece '%s' to codepoints", text.c_str());
      continue;
    }
    for (uint32_t cp : cpts) {
      if (unicode_cpt_flags(cp).is_punctuation) punctuation.insert(unicode_cpt_to_utf8(cp));
    }
  }
  return punctuation;
}

std::string decodeTokenSequence(const std::vector<uint64_t>& ids,
                                const tokenizers::Tokenizer& tokenizer) {
  std::string text;
  text.reserve(ids.size() * 2);
  uint64_t previous = tokenizer.bos_tok();
  for (uint64_t id : ids) {
    auto piece = tokenizer.decode(previous, id, false);
    if (piece.ok()) text += *piece;
    // Moves on even when the piece failed, so the next token is decoded after the failed id.
    previous = id;
  }
  return text;
}

std::string decodeTokenSequence(const std::vector<ParakeetToken>& tokens,
                                const tokenizers::Tokenizer& tokenizer) {
  std::vector<uint64_t> ids;
  ids.reserve(tokens.size());
  for (const ParakeetToken& token : tokens) ids.push_back(token.token_id);
  return decodeTokenSequence(ids, tokenizer);
}

std::vector<TokenWithTextInfo> getTokensWithTextInfo(
    const std::vector<ParakeetToken>& tokens, const tokenizers::Tokenizer& tokenizer,
    const std::unordered_set<std::string>& supported_punctuation) {
  return getTokensWithTextInfo(tokens, tokenizer, supported_punctuation, tokenizer.bos_tok());
}

std::vector<TokenWithTextInfo> getTokensWithTextInfo(
    const std::vector<ParakeetToken>& tokens, const tokenizers::Tokenizer& tokenizer,
    const std::unordered_set<std::string>& supported_punctuation, uint64_t previous_token) {
  std::vector<TokenWithTextInfo> records;
  records.reserve(tokens.size());
  uint64_t previous = previous_token;
  for (const ParakeetToken& token : tokens) {
    auto piece = tokenizer.id_to_piece(token.token_id);
    if (!piece.ok()) {
      throw std::runtime_error("id_to_piece failed for token=" + std::to_string(token.token_id));
    }
    auto text = tokenizer.decode(previous, token.token_id, false);
    if (!text.ok()) {
      throw std::runtime_error("decode failed for token=" + std::to_string(token.token_id));
    }
    records.push_back({token.token_id, std::move(*piece), std::move(*text), token.frame_index,
                       token.frame_index + token.duration});
    previous = token.token_id;
  }
  // Runs left to right on spans already rewritten, so a run of marks collapses onto one frame: a
  // word at 0-2 followed by "," at 2-3 and "?" at 3-4 gives 2-2 for both marks. Index 0 is left
  // out because it has nothing before it and keeps its own span.
  for (size_t i = 1; i < records.size(); ++i) {
    if (supported_punctuation.count(records[i].text) != 0) {
      records[i].start_frame = records[i - 1].end_frame;
      records[i].end_frame = records[i - 1].end_frame;
    }
  }
  return records;
}

std::vector<TextWithOffsetInfo> getWordOffsets(
    const std::vector<TokenWithTextInfo>& tokens,
    const std::unordered_set<std::string>& supported_punctuation, const std::string& delimiter) {
  std::vector<TextWithOffsetInfo> words;
  if (tokens.empty()) return words;

  // next_text[i]: index of the first token after i whose text is not the delimiter (one pass
  // from the end keeps the whole grouping linear).
  const size_t n = tokens.size();
  // The value n means that no such token follows. For "a", " ", " ", "?" the result is 3, 3, 3, 4.
  std::vector<size_t> next_text(n, n);
  for (size_t i = n - 1; i > 0; --i) {
    next_text[i - 1] = tokens[i].text != delimiter ? i : next_text[i];
  }

  // At most one of the two lists holds tokens between iterations: delimiters go to pending only
  // after the open word was finished, and a new word takes pending over before its own token.
  // Breaking this would lose or reorder delimiter tokens.
  std::vector<TokenWithTextInfo> building;
  std::vector<TokenWithTextInfo> pending;
  auto finish = [&]() {
    TextWithOffsetInfo word;
    size_t length = 0;
    for (const TokenWithTextInfo& t : building) length += t.text.size();
    word.text.reserve(length);
    for (const TokenWithTextInfo& t : building) word.text += t.text;
    word.start_frame = building.front().start_frame;
    word.end_frame = building.back().end_frame;
    word.tokens = std::move(building);
    building.clear();
    words.push_back(std::move(word));
  };
  auto start_from_pending = [&]() {
    building = std::move(pending);
    pending.clear();
  };

  for (size_t i = 0; i < n; ++i) {
    const TokenWithTextInfo& token = tokens[i];
    const bool is_delimiter = token.text == delimiter;
    const bool is_punctuation = !is_delimiter && supported_punctuation.count(token.text) != 0;
    const bool next_is_punctuation =
        next_text[i] < n && supported_punctuation.count(tokens[next_text[i]].text) != 0;
    // A piece that differs from its text counts as a word start, as the marker piece for " world"
    // does. A piece that is itself the delimiter starts a word only if no punctuation comes next.
    const bool starts_word = token.piece != token.text || (is_delimiter && !next_is_punctuation);

    if (starts_word && !is_punctuation) {
      if (!building.empty()) finish();
      if (is_delimiter) {
        pending.push_back(token);
        continue;
      }
      start_from_pending();
      building.push_back(token);
    } else if (is_punctuation) {
      if (!building.empty()) {
        building.push_back(token);
      } else if (!words.empty()) {
        TextWithOffsetInfo& last = words.back();
        // Delimiters that stood between word and mark are kept as tokens but add no text, so
        // "Hello", " ", "?" gives "Hello?" with three tokens.
        appendAll(last.tokens, pending);
        last.end_frame = token.end_frame;
        if (!last.text.empty() && last.text.back() == ' ') last.text.pop_back();
        last.text += token.text;
        last.tokens.push_back(token);
      } else {
        start_from_pending();
        building.push_back(token);
      }
    } else {
      // A continuation with no open word takes the waiting delimiters along, so " " then "world"
      // becomes " world".
      if (building.empty()) start_from_pending();
      building.push_back(token);
    }
  }

  if (words.empty()) {
    if (!building.empty()) {
      finish();
    } else if (!pending.empty()) {
      TextWithOffsetInfo word;
      word.start_frame = pending.front().start_frame;
      word.end_frame = pending.back().end_frame;
      word.tokens = std::move(pending);
      words.push_back(std::move(word));
    }
  } else {
    if (!building.empty()) finish();
    if (!pending.empty()) {
      TextWithOffsetInfo& last = words.back();
      last.end_frame = std::max(last.end_frame, pending.back().end_frame);
      appendAll(last.tokens, pending);
    }
  }
  if (!words.empty()) words.front().start_frame = tokens.front().start_frame;
  return words;
}

std::vector<TextWithOffsetInfo> getSegmentOffsets(const std::vector<TextWithOffsetInfo>& words,
                                                  const std::vector<std::string>& terminators,
                                                  std::optional<int64_t> gap_threshold) {
  std::vector<TextWithOffsetInfo> segments;
  if (words.empty()) return segments;
  std::string text;
  std::vector<TokenWithTextInfo> tokens;
  size_t first = 0;
  // Closes the segment from words[first] to words[last]. The moves leave text and tokens
  // unspecified, hence the clears before they are filled again.
  auto emit = [&](size_t last) {
    segments.push_back(
        {std::move(text), words[first].start_frame, words[last].end_frame, std::move(tokens)});
    text.clear();
    tokens.clear();
  };
  auto collect = [&](const TextWithOffsetInfo& word) {
    text += word.text;
    tokens.insert(tokens.end(), word.tokens.begin(), word.tokens.end());
  };
  auto is_terminator = [&](const std::string& word) {
    if (word.empty()) return false;
    for (const std::string& terminator : terminators) {
      // A one-byte terminator matches the last byte, so "." ends "world."; a longer one must equal
      // the whole word.
      if (word == terminator || (terminator.size() == 1 && word.back() == terminator[0])) {
        return true;
      }
    }
    return false;
  };

  for (size_t i = 0; i < words.size(); ++i) {
    // The token list is non-empty only after an earlier word was collected, which keeps i - 1 in
    // range. With a threshold of 10, a word ending at 2 and the next starting at 15 are split, as
    // 13 >= 10.
    if (gap_threshold && !tokens.empty() &&
        words[i].start_frame - words[i - 1].end_frame >= *gap_threshold) {
      emit(i - 1);
      first = i;
      // The word after a gap goes in without a terminator test, so it cannot end its own segment.
      collect(words[i]);
      continue;
    }
    collect(words[i]);
    if (is_terminator(words[i].text)) {
      emit(i);
      first = i + 1;
    }
  }
  if (!tokens.empty()) emit(words.size() - 1);
  return segments;
}

}  // namespace vocarin
