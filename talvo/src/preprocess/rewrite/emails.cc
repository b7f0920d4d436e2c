/*
 * Checks the address first and builds the speech afterwards. The part before the first '@' must
 * consist of local characters, and the domain is gathered label by label until something does not
 * fit; what remains must be a valid suffix. Cut then turns separators into the language's words,
 * and the last label goes through spell_short instead.
 */
#include "preprocess/rewrite/emails.h"

#include <vector>

#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::emails {
namespace {

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsLabelChar(char c) { return IsAlnum(c) || c == '-'; }
bool IsLocalChar(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '+'; }

std::size_t LabelEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && IsLabelChar(s[i])) ++i;
  return i;
}

// Pieces of `text` cut at the characters that have a word; empty runs give no piece.
void Cut(std::string_view text, const SymbolWords& words, bool local,
         std::vector<std::string_view>& out) {
  // The loop runs one step past the end so that the last run is flushed by the same code. With
  // `local` set, "ana_b" gives "ana", the underscore word and "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    std::string_view word;
    if (i < text.size()) {
      switch (text[i]) {
        case '-':
          word = words.dash;
          break;
        case '_':
          if (local) word = words.underscore;
          break;
        case '.':
          if (local) word = words.dot;
          break;
        case '+':
          if (local) word = words.plus;
          break;
        default:
          break;
      }
      // A character without a word here stays inside the current run.
      if (word.empty()) continue;
    }
    if (i > run) out.push_back(text.substr(run, i - run));
    if (!word.empty()) out.push_back(word);
    run = i + 1;
  }
}

}  // namespace

std::optional<std::string> emails(std::string_view word, Lang lang) {
  const std::size_t at = word.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view local = word.substr(0, at);
  for (char c : local) {
    if (!IsLocalChar(c)) return std::nullopt;
  }
  const std::string_view domain = word.substr(at + 1);
  std::vector<std::string_view> labels;
  std::size_t end = LabelEnd(domain, 0);
  if (end == 0) return std::nullopt;
  labels.push_back(domain.substr(0, end));
  while (end + 1 < domain.size() && domain[end] == '.') {
    const std::size_t next = LabelEnd(domain, end + 1);
    if (next == end + 1) break;
    labels.push_back(domain.substr(end + 1, next - end - 1));
    end = next;
  }
  const std::string_view tail = domain.substr(end);
  // At least two labels are needed: "ana@correo" is declined.
  if (!suffix(tail) || labels.size() < 2) return std::nullopt;

  const SymbolWords& words = lang.symbol_words();
  // The pieces are views into `word` and the language's words; they are copied into `out` before
  // returning.
  std::vector<std::string_view> pieces;
  Cut(local, words, true, pieces);
  pieces.push_back(words.at);
  // Stops before the last label, so each label handled here is followed by the dot word.
  for (std::size_t k = 0; k + 1 < labels.size(); ++k) {
    Cut(labels[k], words, false, pieces);
    pieces.push_back(words.dot);
  }
  std::string out;
  for (std::string_view p : pieces) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  out += ' ';
  out += spell_short(std::string(labels.back()));
  out += tail;
  return out;
}

}  // namespace talvo::preprocess::rewrite::emails
