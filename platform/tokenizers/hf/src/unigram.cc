#include "unigram.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "error.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

// Score of an unknown character: this far below the worst piece.
constexpr double kUnknownPenalty = 10.0;

}  // namespace

Unigram::Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<uint32_t> unk_id,
                 bool byte_fallback)
    : unk_id_(unk_id), byte_fallback_(byte_fallback) {
  if (vocab.empty()) throw TokenizerError("the Unigram vocabulary is empty");
  if (unk_id_ && *unk_id_ >= vocab.size()) throw TokenizerError("unk_id is outside the vocabulary");
  pieces_.reserve(vocab.size());
  scores_.reserve(vocab.size());
  double min_score = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < vocab.size(); ++i) {
    // A repeated piece resolves to its last id, everywhere.
    ids_.insert_or_assign(vocab[i].first, static_cast<uint32_t>(i));
    min_score = std::min(min_score, vocab[i].second);
  }
  for (auto& [piece, score] : vocab) {
    trie_.Insert(piece, ids_.find(piece)->second);
    pieces_.push_back(std::move(piece));
    scores_.push_back(score);
  }
  unknown_score_ = min_score - kUnknownPenalty;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    auto it = ids_.find(std::string_view(name));
    byte_ids_[b] = it == ids_.end() ? -1 : static_cast<int64_t>(it->second);
  }
}

void Unigram::Tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  // Best path to each byte position: its score, where its last piece starts and that piece.
  struct Node {
    double score;
    uint32_t start;
    uint32_t id;
  };
  constexpr double kUnreached = -std::numeric_limits<double>::infinity();
  const size_t n = word.size();
  if (n > UINT32_MAX - 1) throw TokenizerError("the word is too long");
  // Reused by each thread across calls (fresh pages cost more than the work on them); a
  // lattice for a very long text is given back afterwards.
  thread_local std::vector<Node> scratch;
  constexpr size_t kKeptNodes = 1 << 20;
  struct Release {
    std::vector<Node>& nodes;
    ~Release() {
      if (nodes.capacity() > kKeptNodes) std::vector<Node>().swap(nodes);
    }
  } release{scratch};
  scratch.assign(n + 1, Node{kUnreached, 0, 0});
  Node* best = scratch.data();
  best[0].score = 0;
  auto offer = [&](size_t end, double score, size_t start, uint32_t id) {
    Node& target = best[end];
    if (target.score == kUnreached || score > target.score) {
      target = {score, static_cast<uint32_t>(start), id};
    }
  };
  for (size_t start = 0; start < n;) {
    size_t char_len = std::min(CodePointLength(static_cast<unsigned char>(word[start])), n - start);
    const double base = best[start].score;
    bool has_single = false;
    trie_.ForEachPrefix(word.substr(start), [&](size_t len, uint32_t id) {
      offer(start + len, base + scores_[id], start, id);
      if (len == char_len) has_single = true;
    });
    if (!has_single) {
      if (!unk_id_) {
        throw TokenizerError(
            "a character is missing from the vocabulary and the model has no unk_id");
      }
      offer(start + char_len, base + unknown_score_, start, *unk_id_);
    }
    start += char_len;
  }
  // Walk the best path back, writing ids in reverse; runs of unknown pieces fuse into one.
  const size_t first = ids.size();
  auto emit_unknown = [&](size_t begin, size_t end) {
    std::string_view piece = word.substr(begin, end - begin);
    auto found = ids_.find(piece);
    if (found != ids_.end()) {
      ids.push_back(found->second);
    } else if (byte_fallback_ && std::all_of(piece.begin(), piece.end(), [this](char b) {
                 return byte_ids_[static_cast<uint8_t>(b)] >= 0;
               })) {
      for (auto it = piece.rbegin(); it != piece.rend(); ++it) {
        ids.push_back(static_cast<uint32_t>(byte_ids_[static_cast<uint8_t>(*it)]));
      }
    } else if (unk_id_) {
      ids.push_back(*unk_id_);
    } else {
      throw TokenizerError("a piece is missing from the vocabulary and the model has no unk_id");
    }
  };
  size_t unknown_end = 0;
  bool in_unknown = false;
  for (size_t end = n; end > 0;) {
    const Node& node = best[end];
    if (unk_id_ && node.id == *unk_id_) {
      if (!in_unknown) unknown_end = end;
      in_unknown = true;
    } else {
      if (in_unknown) emit_unknown(end, unknown_end);
      in_unknown = false;
      ids.push_back(node.id);  // a piece of the vocabulary, found by the lattice with its id
    }
    end = node.start;
  }
  if (in_unknown) emit_unknown(0, unknown_end);
  std::reverse(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
}

std::optional<uint32_t> Unigram::TokenToId(std::string_view token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

const std::string* Unigram::IdToToken(uint32_t id) const {
  return id < pieces_.size() ? &pieces_[id] : nullptr;
}

}  // namespace hf_tokenizers
