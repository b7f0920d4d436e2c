/*
 * Recognises a web address and spells it out piece by piece. The word is cut from left to right
 * into an optional scheme, dot-separated labels, a path and a tail; the tail and the labels then
 * decide whether it counts as an address. Pieces gathered for the scheme are simply dropped when
 * it does not. Otherwise speak breaks up the labels and the path, and the pieces are joined with
 * single spaces, the tail following without one.
 */
#include "preprocess/rewrite/urls.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/tlds.h"
#include "preprocess/unicode.h"

namespace talvo::preprocess::rewrite::urls {

namespace u = unicode;

namespace {

bool IsLabelChar(char32_t c) { return c == '-' || u::is_alphanumeric(c); }

// The end of the label starting at `i` (== i when there is none).
std::size_t LabelEnd(std::string_view s, std::size_t i, bool path) {
  while (i < s.size()) {
    const auto [c, n] = u::decode_at(s, i);
    if (!(IsLabelChar(c) || (path && c == '/'))) break;
    i += n;
  }
  return i;
}

bool MixedCase(std::string_view label) {
  bool upper = false, lower = false;
  for (char32_t c : u::decode_utf8(label)) {
    if (c < 0x80) {
      upper = upper || (c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
    } else if (u::is_alphabetic(c)) {
      upper = upper || u_isUUppercase(static_cast<UChar32>(c));
      lower = lower || u_isULowercase(static_cast<UChar32>(c));
    }
  }
  // Both cases must occur: "Com" is mixed, "com" and "COM" are not, and digits count as neither.
  return upper && lower;
}

bool IsWww(std::string_view label) {
  return label.size() == 3 && (label[0] | 0x20) == 'w' && (label[1] | 0x20) == 'w' &&
         (label[2] | 0x20) == 'w';
}

}  // namespace

void speak(std::string_view piece, const SymbolWords& words, std::vector<std::string>& out) {
  std::size_t run = 0;
  // Emits the characters from `run` up to `end`, skipping an empty run. For "a1-b" the pieces are
  // "a" through spell_short, "1", the dash word and "b" through spell_short.
  auto flush = [&](std::size_t end) {
    if (end > run) out.push_back(spell_short(std::string(piece.substr(run, end - run))));
  };
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c != '-' && c != '/' && !(c >= '0' && c <= '9')) continue;
    flush(i);
    if (c == '-') {
      out.emplace_back(words.dash);
    } else if (c == '/') {
      out.emplace_back(words.slash);
    } else {
      out.emplace_back(1, c);
    }
    run = i + 1;
  }
  flush(piece.size());
}

std::optional<std::string> urls(std::string_view word, Lang lang) {
  const SymbolWords& words = lang.symbol_words();
  std::vector<std::string> pieces;
  std::string_view rest = word;
  bool scheme = false;
  for (std::string_view s : {std::string_view("https://"), std::string_view("http://")}) {
    if (!rest.starts_with(s)) continue;
    pieces.emplace_back(s.size() == 8 ? "H-T-T-P-S" : "H-T-T-P");
    pieces.emplace_back(words.colon);
    pieces.emplace_back(words.slash);
    pieces.emplace_back(words.slash);
    rest.remove_prefix(s.size());
    scheme = true;
    break;
  }
  if (rest.empty()) return std::nullopt;

  std::vector<std::string_view> labels;
  std::size_t end = LabelEnd(rest, 0, false);
  if (end == 0) return std::nullopt;
  labels.push_back(rest.substr(0, end));
  // A dot with nothing after it is not consumed: in "demo.io." the loop ends before the final dot,
  // which falls into the tail.
  while (end + 1 < rest.size() && rest[end] == '.') {
    const std::size_t next = LabelEnd(rest, end + 1, false);
    if (next == end + 1) break;
    labels.push_back(rest.substr(end + 1, next - end - 1));
    end = next;
  }
  // The label scan stopped at a character no label holds, so the path is empty or starts with '/'.
  // A dot ends it: "/a.b" gives the path "/a".
  const std::size_t path_end = LabelEnd(rest, end, true);
  const std::string_view path = rest.substr(end, path_end - end);
  const std::string_view tail = rest.substr(path_end);
  if (!suffix(tail) || labels.size() < 2 || !tlds::is_tld(labels.back())) return std::nullopt;
  // A last label such as "Com" is accepted only behind a scheme or a leading "www" label; "com"
  // and "COM" need neither.
  if (MixedCase(labels.back()) && !scheme && !IsWww(labels.front())) return std::nullopt;

  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (k > 0) pieces.emplace_back(words.dot);
    speak(labels[k], words, pieces);
  }
  speak(path, words, pieces);
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out + std::string(tail);
}

}  // namespace talvo::preprocess::rewrite::urls
