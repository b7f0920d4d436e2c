/*
 * Cuts a word at its dashes and underscores into digit parts, then joins the parts with spaces.
 * Anything but digits and separators, or fewer than two separators, makes it decline, and so does
 * a date shape, which looks_like_date judges. The punctuation split off at the start goes back on
 * at the end.
 */
#include "preprocess/rewrite/dashed_digits.h"

#include <vector>

#include "preprocess/rewrite/looks_like_date.h"
#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::dashed_digits {

std::optional<std::string> dashed_digits(std::string_view word, Lang lang) {
  const auto [core, rest] = split_suffix(word);
  struct Part {
    std::string_view digits;
    char separator;  // the one that follows, 0 at the end
  };
  std::vector<Part> parts;
  std::size_t start = 0, separators = 0;
  bool underscore = false;
  for (std::size_t i = 0; i < core.size(); ++i) {
    const char c = core[i];
    if (c == '-' || c == '_') {
      parts.push_back({core.substr(start, i - start), c});
      start = i + 1;
      ++separators;
      underscore = underscore || c == '_';
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // One separator is not enough: "10-20" is left for other readings such as a range.
  if (separators < 2) return std::nullopt;
  parts.push_back({core.substr(start), 0});

  // An underscore rules a date out, so "2024_05_06" is read as an identifier while "2024-05-06"
  // and "25-12-2024" are declined.
  if (!underscore && parts.size() == 3) {
    using looks_like_date::day_month;
    if (parts[0].digits.size() == 4 && day_month(parts[1].digits, parts[2].digits)) {
      return std::nullopt;
    }
    const std::size_t third = parts[2].digits.size();
    if ((third == 2 || third == 4) && day_month(parts[0].digits, parts[1].digits)) {
      return std::nullopt;
    }
  }

  std::string out;
  auto piece = [&out, first = true](std::string_view p) mutable {
    if (!first) out.push_back(' ');
    first = false;
    out += p;
  };
  for (const Part& part : parts) {
    // "555-123-4567" becomes "555 123 4 5 6 7": three digits stay together, four are split.
    if (part.digits.size() < 4) {
      piece(part.digits);
    } else {
      for (std::size_t k = 0; k < part.digits.size(); ++k) piece(part.digits.substr(k, 1));
    }
    if (part.separator == '_') piece(lang.symbol_words().underscore);
  }
  out += rest;
  return out;
}

}  // namespace talvo::preprocess::rewrite::dashed_digits
