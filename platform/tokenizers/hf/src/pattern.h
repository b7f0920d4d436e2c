#pragma once

#include <unicode/regex.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_access.h"

namespace hf_tokenizers {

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

  // Calls fn(begin, end) for each non-overlapping match from left to right, as byte ranges of
  // `text` (valid UTF-8). An empty literal matches nothing.
  template <typename Fn>
  void ForEachMatch(std::string_view text, Fn&& fn) const {
    if (!regex_) {
      if (literal_.empty()) return;
      for (size_t pos = 0; (pos = text.find(literal_, pos)) != std::string_view::npos;
           pos += literal_.size()) {
        fn(pos, pos + literal_.size());
      }
      return;
    }
    for (const auto& [begin, end] : RegexMatches(text)) fn(begin, end);
  }
  std::vector<std::pair<size_t, size_t>> FindAll(std::string_view text) const;
  std::string ReplaceAll(std::string_view text, std::string_view content) const;

 private:
  Pattern() = default;
  std::vector<std::pair<size_t, size_t>> RegexMatches(std::string_view text) const;
  std::string literal_;
  std::unique_ptr<icu::RegexPattern> regex_;
};

}  // namespace hf_tokenizers
