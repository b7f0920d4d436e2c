/*
 * Assigns ids to added tokens and cuts text at them, so that the model sees just the stretches in
 * between. The constructor builds two tries, one matched against raw text and one against
 * normalized text. Extract runs the raw trie first, normalizes the pieces without an id, then runs
 * the second trie on those. Patterns for the second trie are normalized at construction, so
 * Extract needs the same normalizer to find them.
 */
#include "added_vocabulary.h"

#include <algorithm>

#include "text.h"

namespace hf_tokenizers {
namespace {

// The text must not be empty. Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead
// byte: for the bytes 61 C3 A9 it stops at C3 and decodes both bytes.
char32_t LastChar(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return NextCodePoint(text, start);
}

}  // namespace

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Model& model,
                                 const Normalizer* normalizer) {
  const auto model_size = static_cast<uint32_t>(model.VocabSize());
  std::optional<uint32_t> max_added;
  std::vector<std::pair<size_t, uint32_t>> specials, others;  // token index, id
  for (auto& token : tokens) {
    if (token.content.empty()) continue;
    if (auto same = index_.find(token.content); same != index_.end()) {
      // The same text again: the later flags win, the id stays.
      if (token.special) special_.insert(token.content);
      tokens_[same->second] = std::move(token);
      continue;
    }
    uint32_t id;
    if (auto known = model.TokenToId(token.content)) {
      id = *known;
    } else {
      // With a model of 100 ids, the first unknown token gets 100 and the next 101. If a token
      // known as 5 came first, the maximum is still below 100, so the next unknown one also starts
      // at 100. An empty model counts up from 0.
      id = !max_added                                      ? model_size
           : (*max_added >= model_size || model_size == 0) ? *max_added + 1
                                                           : model_size;
      ++new_ids_;
    }
    max_added = max_added ? std::max(*max_added, id) : id;
    ids_.emplace(token.content, id);
    index_.emplace(token.content, tokens_.size());
    contents_.insert_or_assign(id, token.content);
    if (token.special) special_.insert(token.content);
    tokens_.push_back(std::move(token));
  }
  // Special tokens take precedence among patterns of equal text.
  for (size_t i = 0; i < tokens_.size(); ++i) {
    (tokens_[i].special ? specials : others).emplace_back(i, ids_.find(tokens_[i].content)->second);
  }
  specials.insert(specials.end(), others.begin(), others.end());
  for (auto [index, id] : specials) {
    const AddedToken& token = tokens_[index];
    Matcher& matcher = token.normalized ? normalized_ : raw_;
    std::string pattern = token.content;
    if (token.normalized && normalizer) normalizer->Normalize(pattern);
    // A token whose text normalizes to nothing has no pattern to match, but its id stays available
    // for lookups.
    if (pattern.empty()) continue;
    uint32_t existing;
    if (matcher.trie.LongestPrefix(pattern, &existing) == pattern.size()) continue;  // first wins
    matcher.trie.Insert(pattern, static_cast<uint32_t>(matcher.entries.size()));
    matcher.entries.emplace_back(index, id);
  }
}

std::optional<uint32_t> AddedVocabulary::TokenToId(std::string_view content) const {
  auto it = ids_.find(content);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// The pointer refers to the map's own string and is valid as long as this object lives.
const std::string* AddedVocabulary::IdToToken(uint32_t id) const {
  auto it = contents_.find(id);
  return it == contents_.end() ? nullptr : &it->second;
}

// Scans left to right, takes the longest pattern at each position and appends to out without
// clearing it.
void AddedVocabulary::Cut(const TextPiece& piece, const Matcher& matcher,
                          std::vector<TextPiece>& out) const {
  const std::string_view text = piece.text;
  size_t emitted = 0;  // end of what has been emitted
  auto emit_text = [&](size_t begin, size_t end) {
    if (begin < end)
      out.push_back({std::string(text.substr(begin, end - begin)), std::nullopt,
                     piece.at_origin && begin == 0});
  };
  for (size_t pos = 0; pos < text.size();) {
    if (!matcher.trie.StartsKey(static_cast<uint8_t>(text[pos]))) {
      ++pos;
      continue;
    }
    uint32_t entry;
    size_t len = matcher.trie.LongestPrefix(text.substr(pos), &entry);
    if (len == 0) {
      ++pos;
      continue;
    }
    size_t start = pos, stop = pos + len;
    // Advances before the checks below, so a rejected match is passed over whole and stays part of
    // the surrounding text.
    pos = stop;
    const auto [index, id] = matcher.entries[entry];
    const AddedToken& token = tokens_[index];
    if (token.single_word) {
      // A single-word "cat" is rejected in "cats", since a word character follows it.
      bool word_before = start > 0 && IsWordChar(LastChar(text.substr(0, start)));
      size_t next = stop;
      bool word_after = stop < text.size() && IsWordChar(NextCodePoint(text, next));
      if (word_before || word_after) continue;
    }
    if (start < emitted) continue;  // overlaps white space a previous token swallowed
    // Stopping at emitted keeps white space from landing in two pieces. With both strip flags, "a
    // <x> b" gives "a", "  <x> " and "b".
    if (token.lstrip) start = SkipWhitespaceBack(text, start, emitted);
    if (token.rstrip) stop = SkipWhitespace(text, stop, text.size());
    emit_text(emitted, start);
    out.push_back({std::string(text.substr(start, stop - start)), id, false});
    emitted = stop;
  }
  emit_text(emitted, text.size());
}

std::vector<TextPiece> AddedVocabulary::Extract(std::string_view text,
                                                const Normalizer* normalizer) const {
  std::vector<TextPiece> raw;
  TextPiece whole{std::string(text), std::nullopt, true};
  if (raw_.Empty()) {
    raw.push_back(std::move(whole));
  } else {
    Cut(whole, raw_, raw);
  }
  std::vector<TextPiece> pieces;
  pieces.reserve(raw.size());
  for (TextPiece& piece : raw) {
    if (piece.id) {
      pieces.push_back(std::move(piece));
      continue;
    }
    if (normalizer) {
      // The piece keeps its origin mark only if lead is still above zero after normalization.
      size_t lead = piece.at_origin ? 1 : 0;
      normalizer->Apply(piece.text, lead);
      piece.at_origin = lead > 0;
    }
    if (piece.text.empty()) continue;
    if (normalized_.Empty()) {
      pieces.push_back(std::move(piece));
    } else {
      Cut(piece, normalized_, pieces);
    }
  }
  return pieces;
}

}  // namespace hf_tokenizers
