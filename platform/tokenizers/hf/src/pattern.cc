#include "pattern.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "error.h"

namespace hf_tokenizers {
namespace {

// Per find: about a second of matching, and a backtracking stack of 8 MiB.
constexpr int32_t kRegexTimeLimit = 1000;
constexpr int32_t kRegexStackLimit = 8 << 20;
constexpr size_t kMaxPatternBytes = 16 << 10;

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Pattern Pattern::FromJson(const Json& json, const std::string& where) {
  JsonObject object(json, where);
  Pattern pattern;
  if (object.Has("String")) {
    pattern.literal_ = object.String("String");
    return pattern;
  }
  if (!object.Has("Regex")) object.Fail("pattern must be {\"String\": ...} or {\"Regex\": ...}");
  std::string source = object.String("Regex");
  if (source.size() > kMaxPatternBytes) object.Fail("regular expression is too long");
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  pattern.regex_.reset(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, parse_error, status));
  if (U_FAILURE(status) || !pattern.regex_) {
    object.Fail("bad regular expression \"" + source + "\" (" + u_errorName(status) +
                " at offset " + std::to_string(parse_error.offset) + ")");
  }
  return pattern;
}

std::vector<std::pair<size_t, size_t>> Pattern::FindAll(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  if (!regex_) {
    if (literal_.empty()) return matches;
    size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      matches.emplace_back(pos, pos + literal_.size());
      pos += literal_.size();
    }
    return matches;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<icu::RegexMatcher> matcher(regex_->matcher(status));
  if (U_FAILURE(status)) throw TokenizerError("cannot run a regular expression");
  matcher->reset(utext.get());
  matcher->setTimeLimit(kRegexTimeLimit, status);
  matcher->setStackLimit(kRegexStackLimit, status);
  while (matcher->find(status)) {
    auto begin = static_cast<size_t>(matcher->start64(status));
    auto end = static_cast<size_t>(matcher->end64(status));
    if (U_FAILURE(status)) break;
    matches.emplace_back(begin, end);
  }
  if (U_FAILURE(status)) {
    throw TokenizerError(std::string("regular expression failed on the text: ") +
                         u_errorName(status));
  }
  return matches;
}

std::vector<PatternPiece> Pattern::Pieces(std::string_view text) const {
  std::vector<PatternPiece> pieces;
  if (text.empty()) {
    pieces.push_back({0, 0, false});
    return pieces;
  }
  size_t prev = 0;
  for (auto [begin, end] : FindAll(text)) {
    if (prev != begin) pieces.push_back({prev, begin, false});
    pieces.push_back({begin, end, true});
    prev = end;
  }
  if (prev != text.size()) pieces.push_back({prev, text.size(), false});
  return pieces;
}

std::string Pattern::ReplaceAll(std::string_view text, std::string_view content) const {
  std::string out;
  size_t prev = 0;
  for (auto [begin, end] : FindAll(text)) {
    out.append(text.substr(prev, begin - prev));
    out.append(content);
    prev = end;
  }
  out.append(text.substr(prev));
  return out;
}

}  // namespace hf_tokenizers
