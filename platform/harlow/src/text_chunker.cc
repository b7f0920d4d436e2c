#include "text_chunker.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Receives spans in order; answers false to stop the walk.
using SpanSink = std::function<bool(Span)>;

// Each line, its line break left out; false when the sink stopped the walk.
bool ForEachLine(std::string_view text, const SpanSink& sink) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return sink({start, text.size()});
    if (!sink({start, end})) return false;
    start = end + 1;
  }
}

// Each paragraph: a run of lines that are not blank.
bool ForEachParagraph(std::string_view text, const SpanSink& sink) {
  bool open = false;
  Span current{0, 0};
  const bool walked = ForEachLine(text, [&](Span line) {
    if (IsBlank(text, line)) {
      if (!open) return true;
      open = false;
      return sink(current);
    }
    if (open) {
      current.second = line.second;
    } else {
      current = line;
      open = true;
    }
    return true;
  });
  return walked && (!open || sink(current));
}

// Splits a span into runs of at most `max_words` whitespace-separated words.
bool SplitWords(std::string_view text, Span span, int max_words, const SpanSink& sink) {
  std::size_t i = span.first;
  while (true) {
    while (i < span.second && IsSpace(text[i])) ++i;
    if (i >= span.second) return true;
    const std::size_t begin = i;
    std::size_t end = i;
    for (int words = 0; words < max_words && i < span.second; ++words) {
      while (i < span.second && !IsSpace(text[i])) ++i;
      end = i;
      while (i < span.second && IsSpace(text[i])) ++i;
    }
    if (!sink({begin, end})) return false;
  }
}

// Line indices of byte offsets asked in increasing order: the line breaks before each.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  std::int32_t LineOf(std::size_t offset) {
    breaks_ += std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_),
                          text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    counted_ = offset;
    return static_cast<std::int32_t>(breaks_);
  }

 private:
  std::string_view text_;
  std::size_t counted_ = 0;
  std::ptrdiff_t breaks_ = 0;
};

// Separators are matched over whole lines, leftmost first and, of those at one place, the
// longest of at most kMaxSeparatorBytes. Each search scans a window of kSearchWindow bytes from
// where the last one left off, so that no pattern (one that matches at every byte yet could
// always go on, say) scans more than a window per separator, and the window slides on by what
// it has ruled out; a separator that starts within kMaxSeparatorBytes of its window's end is
// looked for again in the next window, which holds it whole.
constexpr std::size_t kMaxSeparatorBytes = 1024;
constexpr std::size_t kSearchWindow = 2 * kMaxSeparatorBytes;

// GNU's word and buffer anchors \< \> \` \' would be taken as plain characters, and a
// back-reference followed by digits as an octal escape: both are refused as the engine refuses
// a bare back-reference. An error text, or empty.
std::string UnsupportedEscape(const std::string& pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    const char c = pattern[++i];
    if (c == '<' || c == '>' || c == '`' || c == '\'' || (c >= '1' && c <= '9')) {
      return std::string("invalid escape sequence: \\") + c;
    }
  }
  return "";
}

// Hands the pieces of one line, between its separators, to `sink` (offsets within `text`).
bool SplitLine(std::string_view text, Span line, const RE2& compiled, const SpanSink& sink) {
  const re2::StringPiece whole(text.data() + line.first, line.second - line.first);
  const std::size_t size = whole.size();
  std::size_t piece_start = 0;
  std::size_t at = 0;  // no separator starts before it
  while (at <= size) {
    // The line is the text: ^, $ and \b see its ends and the bytes beyond a window.
    const std::size_t window_end = std::min(size, at + kSearchWindow);
    const bool last_window = window_end == size;
    re2::StringPiece match;
    // A separator starting at or before window_end - kMaxSeparatorBytes lies whole in the
    // window: the leftmost match found starts there, or there is none.
    if (!compiled.Match(whole, at, window_end, RE2::UNANCHORED, &match, 1)) {
      if (last_window) break;
      at = window_end - kMaxSeparatorBytes + 1;
      continue;
    }
    const auto begin = static_cast<std::size_t>(match.data() - whole.data());
    if (!last_window && begin + kMaxSeparatorBytes > window_end) {
      at = window_end - kMaxSeparatorBytes + 1;
      continue;
    }
    // The window holds every match of at most kMaxSeparatorBytes that starts here, so its
    // longest is the separator unless it has grown past the bound; then the longest within the
    // bound is.
    if (match.size() > kMaxSeparatorBytes &&
        !compiled.Match(whole, begin, std::min(size, begin + kMaxSeparatorBytes), RE2::ANCHOR_START,
                        &match, 1)) {
      at = begin + 1;  // only longer matches start here
      continue;
    }
    if (match.empty()) {  // an empty match separates nothing; look again one byte on
      at = begin + 1;
      continue;
    }
    if (!sink({line.first + piece_start, line.first + begin})) return false;
    piece_start = at = begin + match.size();
  }
  return sink({line.first + piece_start, line.second});
}

// The pieces of every line between the pattern's matches; false with `error` for a pattern it
// cannot use.
bool RegexPieces(std::string_view text, const std::string& pattern, const StopCheck& stopped,
                 const SpanSink& sink, std::string& error) {
  if (pattern.empty()) {
    error = "parse_by regex needs a pattern";
    return false;
  }
  if (pattern.size() > 1024) {
    error = "regex pattern is longer than 1024 bytes";
    return false;
  }
  if (std::string escape = UnsupportedEscape(pattern); !escape.empty()) {
    error = "Invalid regex: " + escape;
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
  ForEachLine(text, [&](Span line) {
    return !(stopped && stopped()) && SplitLine(text, line, compiled, sink);
  });
  return true;
}

}  // namespace

bool ChunkDocument(std::string_view text, const orlix::rag::DocUploadParams& params,
                   std::vector<CitedText>& chunks, std::string& error, const StopCheck& stopped,
                   std::size_t max_chunks) {
  chunks.clear();
  // Spans come in order, so line indices are counted on as they go.
  LineCounter lines(text);
  const SpanSink add = [&](Span span) {
    CitedText chunk;
    chunk.start_char_number = static_cast<std::int32_t>(span.first);
    chunk.end_char_number = static_cast<std::int32_t>(span.second);
    chunk.start_line_number = lines.LineOf(span.first);
    chunk.end_line_number = lines.LineOf(span.second > span.first ? span.second - 1 : span.first);
    chunk.text = std::string(text.substr(span.first, span.second - span.first));
    chunks.push_back(std::move(chunk));
    return chunks.size() <= max_chunks;
  };
  const SpanSink piece = [&](Span span) {
    if (params.max_words > 0) return SplitWords(text, span, params.max_words, add);
    return IsBlank(text, span) || add(Trim(text, span));
  };
  switch (params.parse_by) {
    case orlix::rag::LINE:
      ForEachLine(text, piece);
      return true;
    case orlix::rag::NUM_WORDS:
      if (params.max_words <= 0) {
        error = "max_words must be positive for num_words";
        return false;
      }
      piece({0, text.size()});
      return true;
    case orlix::rag::REGEX:
      return RegexPieces(text, params.regex.value_or(""), stopped, piece, error);
    case orlix::rag::TEXT_BETWEEN_WHITESPACE:
      ForEachParagraph(text, piece);
      return true;
    default:
      error = "Unknown parse_by: " + std::to_string(params.parse_by);
      return false;
  }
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
