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
  struct Node {
    double score = 0;
    size_t start = 0;
    uint32_t id = 0;
    bool reached = false;
  };
  const size_t n = word.size();
  std::vector<Node> best(n + 1);
  best[0].reached = true;
  for (size_t start = 0; start < n;) {
    size_t char_len = std::min(CodePointLength(static_cast<unsigned char>(word[start])), n - start);
    const double base = best[start].score;
    bool has_single = false;
    trie_.ForEachPrefix(word.substr(start), [&](size_t len, uint32_t id) {
      Node& target = best[start + len];
      double candidate = base + scores_[id];
      if (!target.reached || candidate > target.score) target = {candidate, start, id, true};
      if (len == char_len) has_single = true;
    });
    if (!has_single) {
      if (!unk_id_) {
        throw TokenizerError(
            "a character is missing from the vocabulary and the model has no unk_id");
      }
      Node& target = best[start + char_len];
      double candidate = base + unknown_score_;
      if (!target.reached || candidate > target.score) target = {candidate, start, *unk_id_, true};
    }
    start += char_len;
  }
  // Walk the best path back, fusing runs of unknown pieces into one piece.
  struct Piece {
    size_t begin, end;
  };
  std::vector<Piece> pieces;
  size_t unknown_end = 0;
  bool in_unknown = false;
  for (size_t end = n; end > 0;) {
    const Node& node = best[end];
    if (unk_id_ && node.id == *unk_id_) {
      if (!in_unknown) unknown_end = end;
      in_unknown = true;
    } else {
      if (in_unknown) pieces.push_back({end, unknown_end});
      in_unknown = false;
      pieces.push_back({node.start, end});
    }
    end = node.start;
  }
  if (in_unknown) pieces.push_back({0, unknown_end});
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = word.substr(it->begin, it->end - it->begin);
    auto found = ids_.find(piece);
    if (found != ids_.end()) {
      ids.push_back(found->second);
      continue;
    }
    if (byte_fallback_ && std::all_of(piece.begin(), piece.end(), [this](char b) {
          return byte_ids_[static_cast<uint8_t>(b)] >= 0;
        })) {
      for (char b : piece) ids.push_back(static_cast<uint32_t>(byte_ids_[static_cast<uint8_t>(b)]));
      continue;
    }
    if (!unk_id_)
      throw TokenizerError("a piece is missing from the vocabulary and the model has no unk_id");
    ids.push_back(*unk_id_);
  }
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
