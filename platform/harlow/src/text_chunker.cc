#include "text_chunker.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace harlow {
namespace {

using orlix::shared::CitedText;
using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) byte offsets

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsBlank(std::string_view text, Span span) {
  for (std::size_t i = span.first; i < span.second; ++i) {
    if (!IsSpace(text[i])) return false;
  }
  return true;
}

// Shrinks a span to its first and last non-space bytes.
Span Trim(std::string_view text, Span span) {
  while (span.first < span.second && IsSpace(text[span.first])) ++span.first;
  while (span.second > span.first && IsSpace(text[span.second - 1])) --span.second;
  return span;
}

std::vector<Span> Lines(std::string_view text) {
  std::vector<Span> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(start, i);
      start = i + 1;
    }
  }
  return lines;
}

std::vector<Span> Paragraphs(std::string_view text) {
  std::vector<Span> paragraphs;
  bool open = false;
  Span current{0, 0};
  for (const Span& line : Lines(text)) {
    if (IsBlank(text, line)) {
      if (open) paragraphs.push_back(current);
      open = false;
    } else if (open) {
      current.second = line.second;
    } else {
      current = line;
      open = true;
    }
  }
  if (open) paragraphs.push_back(current);
  return paragraphs;
}

// Splits a span into runs of at most `max_words` whitespace-separated words.
void SplitWords(std::string_view text, Span span, int max_words, std::vector<Span>& out) {
  std::size_t i = span.first;
  while (true) {
    while (i < span.second && IsSpace(text[i])) ++i;
    if (i >= span.second) return;
    const std::size_t begin = i;
    std::size_t end = i;
    for (int words = 0; words < max_words && i < span.second; ++words) {
      while (i < span.second && !IsSpace(text[i])) ++i;
      end = i;
      while (i < span.second && IsSpace(text[i])) ++i;
    }
    out.emplace_back(begin, end);
  }
}

// Matches are searched line by line, in windows of at most kRegexWindow bytes: the engine's
// time is linear in what it scans, and a window bounds what one search may scan beyond its match.
constexpr std::size_t kRegexWindow = 1024;

bool RegexPieces(std::string_view text, const std::string& pattern, const StopCheck& stopped,
                 std::vector<Span>& out, std::string& error) {
  if (pattern.empty()) {
    error = "parse_by regex needs a pattern";
    return false;
  }
  if (pattern.size() > 1024) {
    error = "regex pattern is longer than 1024 bytes";
    return false;
  }
  // POSIX extended syntax with its leftmost-longest matching, plus the \w \s \d and \b
  // classes; an engine without backtracking, so no pattern (back-references are refused) costs
  // more than linear time.
  RE2::Options options;
  options.set_posix_syntax(true);
  options.set_longest_match(true);
  options.set_perl_classes(true);
  options.set_word_boundary(true);
  options.set_log_errors(false);
  const RE2 compiled(pattern, options);
  if (!compiled.ok()) {
    error = "Invalid regex: " + compiled.error();
    return false;
  }
  for (const Span& line : Lines(text)) {
    if (stopped && stopped()) return true;
    const std::string_view whole = text.substr(line.first, line.second - line.first);
    for (std::size_t window = 0; window < whole.size() || window == 0; window += kRegexWindow) {
      const std::size_t window_end = std::min(whole.size(), window + kRegexWindow);
      std::size_t piece_start = window;
      std::size_t at = window;
      while (at <= window_end) {
        // The line is the text: ^ and $ hold at its ends only, never inside a window.
        re2::StringPiece match;
        if (!compiled.Match(re2::StringPiece(whole.data(), whole.size()), at, window_end,
                            RE2::UNANCHORED, &match, 1)) {
          break;
        }
        const auto begin = static_cast<std::size_t>(match.data() - whole.data());
        const std::size_t end = begin + match.size();
        if (end == begin) {  // an empty match separates nothing; look again one byte on
          at = begin + 1;
          continue;
        }
        out.emplace_back(line.first + piece_start, line.first + begin);
        piece_start = end;
        at = end;
      }
      out.emplace_back(line.first + piece_start, line.first + window_end);
      if (window_end == whole.size()) break;
    }
  }
  return true;
}

}  // namespace

bool ChunkDocument(std::string_view text, const orlix::rag::DocUploadParams& params,
                   std::vector<CitedText>& chunks, std::string& error, const StopCheck& stopped) {
  std::vector<Span> pieces;
  switch (params.parse_by) {
    case orlix::rag::LINE:
      pieces = Lines(text);
      break;
    case orlix::rag::NUM_WORDS:
      if (params.max_words <= 0) {
        error = "max_words must be positive for num_words";
        return false;
      }
      pieces.emplace_back(0, text.size());
      break;
    case orlix::rag::REGEX:
      if (!RegexPieces(text, params.regex.value_or(""), stopped, pieces, error)) return false;
      break;
    case orlix::rag::TEXT_BETWEEN_WHITESPACE:
      pieces = Paragraphs(text);
      break;
    default:
      error = "Unknown parse_by: " + std::to_string(params.parse_by);
      return false;
  }
  std::vector<Span> spans;
  for (const Span& piece : pieces) {
    if (params.max_words > 0) {
      SplitWords(text, piece, params.max_words, spans);
    } else if (!IsBlank(text, piece)) {
      spans.push_back(Trim(text, piece));
    }
  }
  // Line index of a byte offset: the number of line breaks before it.
  std::vector<std::size_t> breaks;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') breaks.push_back(i);
  }
  auto line_of = [&](std::size_t offset) {
    return static_cast<std::int32_t>(std::lower_bound(breaks.begin(), breaks.end(), offset) -
                                     breaks.begin());
  };
  chunks.clear();
  for (const Span& span : spans) {
    CitedText chunk;
    chunk.start_char_number = static_cast<std::int32_t>(span.first);
    chunk.end_char_number = static_cast<std::int32_t>(span.second);
    chunk.start_line_number = line_of(span.first);
    chunk.end_line_number = line_of(span.second > span.first ? span.second - 1 : span.first);
    chunk.text = std::string(text.substr(span.first, span.second - span.first));
    chunks.push_back(std::move(chunk));
  }
  return true;
}

const char* ParseByName(int parse_by) {
  switch (parse_by) {
    case orlix::rag::LINE:
      return "line";
    case orlix::rag::REGEX:
      return "regex";
    case orlix::rag::TEXT_BETWEEN_WHITESPACE:
      return "text_between_whitespace";
    default:
      return "num_words";
  }
}

}  // namespace harlow
