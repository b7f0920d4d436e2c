/*
 * Matches one or two digits, a slash, one or two digits and an optional slashed year, then writes
 * the day and month with a dash and the year after a space.
 */
#include "preprocess/rewrite/dates.h"

#include <algorithm>

#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::dates {
namespace {

// The number of ASCII digits at word[from...].
std::size_t Digits(std::string_view word, std::size_t from) {
  std::size_t n = 0;
  while (from + n < word.size() && word[from + n] >= '0' && word[from + n] <= '9') ++n;
  return n;
}

}  // namespace

std::optional<std::string> dates(std::string_view word) {
  const std::size_t a = Digits(word, 0);
  if (a < 1 || a > 2 || a >= word.size() || word[a] != '/') return std::nullopt;
  // Capped at two, so further digits fall into the rest, which suffix then has to accept.
  const std::size_t b = std::min<std::size_t>(Digits(word, a + 1), 2);
  if (b == 0) return std::nullopt;
  std::size_t pos = a + 1 + b;
  std::string_view year;
  if (pos < word.size() && word[pos] == '/') {
    // A year has two to four digits; one digit or five and more decline the word. With no digit at
    // all the slash stays in the rest for suffix to judge.
    const std::size_t y = Digits(word, pos + 1);
    if (y >= 2 && y <= 4) {
      year = word.substr(pos + 1, y);
      pos += 1 + y;
    } else if (y != 0) {
      return std::nullopt;
    }
  }
  const std::string_view rest = word.substr(pos);
  if (!suffix(rest)) return std::nullopt;
  std::string text = std::string(word.substr(0, a)) + "-" + std::string(word.substr(a + 1, b));
  if (!year.empty()) text += " " + std::string(year);
  return text + std::string(rest);
}

}  // namespace talvo::preprocess::rewrite::dates
