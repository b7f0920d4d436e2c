/*
 * Walks the letters of an English word as runs of equal letters and copies them out, cutting long
 * runs of stretchable letters to one. It declines unless some run was cut.
 */
#include "preprocess/rewrite/elongations.h"

#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::elongations {
namespace {

bool Stretchable(char c) {
  // Setting bit 0x20 folds upper case to lower; the caller has already made sure that c is an
  // ASCII letter.
  switch (c | 0x20) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y':
    case 'h':
    case 'w':
      return true;
    default:
      return false;
  }
}

bool IsAsciiLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace

std::optional<std::string> elongations(std::string_view word, Lang lang) {
  if (lang != Lang::En) return std::nullopt;
  const auto [core, rest] = split_suffix(word);
  if (core.size() < 3) return std::nullopt;
  bool all_upper = true;
  for (char c : core) {
    if (!IsAsciiLetter(c)) return std::nullopt;
    if (c >= 'a' && c <= 'z') all_upper = false;
  }
  // Capitals alone may be an acronym, so "WWW" keeps its letters.
  if (all_upper) return std::nullopt;

  // Runs of equal letters: [start, end).
  std::string out;
  out.reserve(word.size());
  bool shrunk = false;
  std::size_t start = 0;
  while (start < core.size()) {
    std::size_t end = start + 1;
    while (end < core.size() && core[end] == core[start]) ++end;
    // Runs compare exact characters, so case matters. "sooo" gives "so", "good" keeps its two
    // letters, and "hmmm" is declined because m is not stretchable.
    if (end - start >= 3 && Stretchable(core[start])) {
      out.push_back(core[start]);
      shrunk = true;
    } else {
      out.append(core.substr(start, end - start));
    }
    start = end;
  }
  if (!shrunk) return std::nullopt;
  out.append(rest);
  return out;
}

}  // namespace talvo::preprocess::rewrite::elongations
