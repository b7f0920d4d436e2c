#pragma once

#include <unicode/regex.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_access.h"

namespace hf_tokenizers {

// A byte range of a text and whether it is a match of the pattern.
struct PatternPiece {
  size_t begin;
  size_t end;
  bool is_match;
};

// The `pattern` of Split, Replace and the Replace decoder: a literal string or a regular
// expression. Expressions run in ICU's engine with a time and a backtracking-stack limit per
// match, so a hostile file cannot hang or exhaust an encode; passing a limit is an error.
class Pattern {
 public:
  // `json` is {"String": "..."} or {"Regex": "..."}.
  static Pattern FromJson(const Json& json, const std::string& where);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Non-overlapping matches from left to right, as [begin, end) byte ranges of `text` (valid
  // UTF-8). An empty literal matches nothing.
  std::vector<std::pair<size_t, size_t>> FindAll(std::string_view text) const;
  // The whole text cut into alternating non-matching and matching pieces.
  std::vector<PatternPiece> Pieces(std::string_view text) const;
  std::string ReplaceAll(std::string_view text, std::string_view content) const;

 private:
  Pattern() = default;
  std::string literal_;
  std::unique_ptr<icu::RegexPattern> regex_;
};

}  // namespace hf_tokenizers
