/*
 * Splits a word into character symbols and repeatedly joins the adjacent pair with the lowest
 * merge rank until no known pair is left. The constructor resolves the merges to ids and fills
 * lookup tables, and Tokenize then only reads them. Short words are merged by a scan over arrays,
 * longer ones through a priority queue over a linked list. Both must pick pairs in the same order,
 * or a word's ids would depend on its length.
 */
#include "bpe.h"

#include <cstdio>
#include <queue>

#include "error.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

// The left id fills the upper half, so (1, 2) and (2, 1) have different keys.
uint64_t PairKey(uint32_t left, uint32_t right) {
  return static_cast<uint64_t>(left) << 32 | right;
}

}  // namespace

Bpe::Bpe(VocabMap vocab, const std::vector<std::pair<std::string, std::string>>& merges,
         Options options)
    : MappedVocabModel(std::move(vocab)), options_(std::move(options)) {
  size_t prefix_len =
      options_.continuing_subword_prefix ? options_.continuing_subword_prefix->size() : 0;
  merges_.Reserve(merges.size());
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    auto left = vocab_.find(a), right = vocab_.find(b);
    if (left == vocab_.end())
      throw TokenizerError("merge token \"" + a + "\" is not in the vocabulary");
    if (right == vocab_.end())
      throw TokenizerError("merge token \"" + b + "\" is not in the vocabulary");
    if (b.size() < prefix_len)
      throw TokenizerError("merge token \"" + b + "\" lacks the subword prefix");
    // The right part loses its subword prefix when joined: with prefix "##", "un" and "##do"
    // become "undo". The length check above keeps substr within range.
    std::string joined = a + b.substr(prefix_len);
    auto merged = vocab_.find(joined);
    if (merged == vocab_.end())
      throw TokenizerError("merge result \"" + joined + "\" is not in the vocabulary");
    // The position in the list is the rank, so earlier merges are applied first.
    merges_.Set(PairKey(left->second, right->second),
                Merge{static_cast<uint32_t>(rank), merged->second});
  }
  if (options_.unk_token) {
    auto it = vocab_.find(*options_.unk_token);
    if (it == vocab_.end()) {
      throw TokenizerError("unk_token \"" + *options_.unk_token + "\" is not in the vocabulary");
    }
    unk_id_ = it->second;
  }
  // Looks up byte tokens such as "<0x0A>", spelled with upper-case hex digits. The wider signed
  // type leaves room for -1 as "absent" beside any 32-bit id.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    auto it = vocab_.find(std::string_view(name));
    byte_ids_[b] = it == vocab_.end() ? -1 : static_cast<int64_t>(it->second);
  }
  // Lets Tokenize skip the map for ASCII characters. The table holds bare characters, so it serves
  // only when no prefix or suffix is configured.
  for (int c = 0; c < 128; ++c) {
    char s[2] = {static_cast<char>(c), 0};
    auto it = vocab_.find(std::string_view(s, 1));
    ascii_ids_[c] = it == vocab_.end() ? -1 : static_cast<int64_t>(it->second);
  }
}

const Bpe::Merge* Bpe::FindMerge(uint32_t left, uint32_t right) const {
  return merges_.Find(PairKey(left, right));
}

void Bpe::MergeShortWord(std::vector<uint32_t>& symbols) const {
  // The rank of each adjacent pair; the lowest, leftmost among equals, merges first. The
  // same order as the queue below, found by a scan that suits short words better.
  constexpr uint32_t kNoMerge = UINT32_MAX;
  // Fixed stack arrays: the caller must pass at most kShortWord symbols.
  uint32_t ranks[kShortWord];
  uint32_t results[kShortWord];
  auto rate = [&](size_t i) {
    const Merge* m = FindMerge(symbols[i], symbols[i + 1]);
    ranks[i] = m ? m->rank : kNoMerge;
    results[i] = m ? m->new_id : 0;
  };
  size_t n = symbols.size();
  for (size_t i = 0; i + 1 < n; ++i) rate(i);
  while (n > 1) {
    size_t best = 0;
    for (size_t i = 1; i + 1 < n; ++i) {
      // The strict comparison keeps the leftmost pair among equal ranks.
      if (ranks[i] < ranks[best]) best = i;
    }
    if (ranks[best] == kNoMerge) break;
    symbols[best] = results[best];
    for (size_t i = best + 1; i + 1 < n; ++i) {
      symbols[i] = symbols[i + 1];
      ranks[i] = ranks[i + 1];
      results[i] = results[i + 1];
    }
    --n;
    // Only the pairs touching the new symbol have changed. If b and c merge in "a b c", the pair
    // (a, b) becomes (a, bc) and needs a new rank, while other ranks just move with their symbols.
    if (best + 1 < n) rate(best);
    if (best > 0) rate(best - 1);
  }
  symbols.resize(n);
}

// Kept as one function: its phases (whole-word lookup, initial symbols, then the merges of a
// short word or through the queue) share the word's symbol array on the encoder's hot path.
void Bpe::Tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  // Despite the option's name, a word that is not in the vocabulary as a whole still goes through
  // the merges below.
  if (options_.ignore_merges) {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      ids.push_back(it->second);
      return;
    }
  }
  // Initial symbols, one per character.
  std::vector<uint32_t> symbols;
  symbols.reserve(word.size());
  bool has_pending = false;  // an unknown symbol waits to be emitted
  uint32_t pending_unknown = 0;
  const bool plain = !options_.continuing_subword_prefix && !options_.end_of_word_suffix;
  std::string piece;
  for (size_t i = 0; i < word.size();) {
    size_t start = i;
    // The clamp keeps a truncated UTF-8 sequence at the end from reaching past the word.
    size_t len = std::min(CodePointLength(static_cast<unsigned char>(word[i])), word.size() - i);
    i += len;
    std::optional<uint32_t> id;
    auto c = static_cast<unsigned char>(word[start]);
    if (plain && c < 0x80) {
      if (ascii_ids_[c] >= 0) id = static_cast<uint32_t>(ascii_ids_[c]);
      // The byte fallback below reads piece, so it has to be set on the fast path as well.
      piece.assign(1, static_cast<char>(c));
    } else {
      piece.clear();
      if (start != 0 && options_.continuing_subword_prefix)
        piece += *options_.continuing_subword_prefix;
      piece.append(word.substr(start, len));
      if (i == word.size() && options_.end_of_word_suffix) piece += *options_.end_of_word_suffix;
      if (auto it = vocab_.find(piece); it != vocab_.end()) id = it->second;
    }
    if (id) {
      if (has_pending) symbols.push_back(pending_unknown);
      has_pending = false;
      symbols.push_back(*id);
      continue;
    }
    // Falls back only if each byte of the piece has a token, so a character is never half
    // converted. The bytes C3 A9 become the two tokens for 0xC3 and 0xA9.
    if (options_.byte_fallback && std::all_of(piece.begin(), piece.end(), [this](char b) {
          return byte_ids_[static_cast<uint8_t>(b)] >= 0;
        })) {
      for (char b : piece)
        symbols.push_back(static_cast<uint32_t>(byte_ids_[static_cast<uint8_t>(b)]));
      continue;
    }
    // Three unknown characters in a row give one unknown id with fuse_unk and three without it. If
    // no unknown token is configured, they produce nothing.
    if (unk_id_) {
      if (has_pending && !options_.fuse_unk) symbols.push_back(pending_unknown);
      has_pending = true;
      pending_unknown = *unk_id_;
    }
  }
  if (has_pending) symbols.push_back(pending_unknown);
  if (symbols.size() < 2) {
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    return;
  }
  if (symbols.size() <= kShortWord) {
    MergeShortWord(symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    return;
  }

  // Merge with a queue of candidate pairs; an entry is stale when its pair has changed.
  struct Symbol {
    uint32_t id;
    int32_t prev, next;
    bool alive;
  };
  // Neighbours are linked by index, with -1 at both ends. A merge keeps the left symbol and
  // retires the right one, so index 0 is never retired and can start the final walk.
  std::vector<Symbol> list(symbols.size());
  for (size_t k = 0; k < symbols.size(); ++k) {
    list[k] = {symbols[k], static_cast<int32_t>(k) - 1,
               k + 1 < symbols.size() ? static_cast<int32_t>(k + 1) : -1, true};
  }
  struct Candidate {
    uint32_t rank;
    uint32_t pos;
    uint32_t new_id;
    // With std::greater this puts the lowest rank on top, and the leftmost position among equal
    // ranks.
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  for (size_t k = 0; k + 1 < list.size(); ++k) {
    if (const Merge* m = FindMerge(list[k].id, list[k + 1].id)) {
      queue.push({m->rank, static_cast<uint32_t>(k), m->new_id});
    }
  }
  while (!queue.empty()) {
    Candidate top = queue.top();
    queue.pop();
    Symbol& left = list[top.pos];
    if (!left.alive || left.next < 0) continue;
    Symbol& right = list[left.next];
    const Merge* m = FindMerge(left.id, right.id);
    // Entries are not removed when a neighbour merges, so the pair is looked up again. A pair that
    // no longer yields the queued id is dropped; its current form was queued when it arose.
    if (!m || m->new_id != top.new_id) continue;
    left.id = top.new_id;
    right.alive = false;
    left.next = right.next;
    if (left.next >= 0) list[left.next].prev = static_cast<int32_t>(top.pos);
    // The merged symbol forms new pairs with both neighbours. They must be queued here, since the
    // initial fill saw just the original symbols.
    if (left.prev >= 0) {
      if (const Merge* p = FindMerge(list[left.prev].id, left.id)) {
        queue.push({p->rank, static_cast<uint32_t>(left.prev), p->new_id});
      }
    }
    if (left.next >= 0) {
      if (const Merge* n = FindMerge(left.id, list[left.next].id)) {
        queue.push({n->rank, top.pos, n->new_id});
      }
    }
  }
  for (int32_t k = 0; k >= 0; k = list[k].next) ids.push_back(list[k].id);
}

}  // namespace hf_tokenizers
