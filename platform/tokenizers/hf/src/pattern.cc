/*
 * Builds a pattern from JSON and finds its matches in UTF-8 text as byte ranges. Loading stores
 * either a literal or a compiled ICU expression, and whether regex_ is set later decides which
 * search ForEachMatch runs. FindAll and ReplaceAll both go through ForEachMatch, which gets
 * expression matches from RegexMatches and searches for literals itself.
 */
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
  // The length is checked in UTF-8 bytes, before ICU spends any work on compiling.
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
  ForEachMatch(text, [&](size_t begin, size_t end) { matches.emplace_back(begin, end); });
  return matches;
}

std::vector<std::pair<size_t, size_t>> Pattern::RegexMatches(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  // Match state lives in this matcher, made anew for each call, while regex_ is only read. Being
  // declared after utext, it is destroyed before the text it reads.
  std::unique_ptr<icu::RegexMatcher> matcher(regex_->matcher(status));
  if (U_FAILURE(status)) throw TokenizerError("cannot run a regular expression");
  matcher->reset(utext.get());
  matcher->setTimeLimit(kRegexTimeLimit, status);
  matcher->setStackLimit(kRegexStackLimit, status);
  // find returns false both when no match is left and when it fails, so status must be checked
  // after the loop. The offsets are native UText indexes, which for UTF-8 are bytes.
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

// Copies the gaps between matches and inserts `content` as is, without expanding group references.
// Replacing "ab" by "-" in "xaby" copies "x", adds "-", sets prev to 3 and finishes with "y".
std::string Pattern::ReplaceAll(std::string_view text, std::string_view content) const {
  std::string out;
  size_t prev = 0;
  ForEachMatch(text, [&](size_t begin, size_t end) {
    out.append(text.substr(prev, begin - prev));
    out.append(content);
    prev = end;
  });
  out.append(text.substr(prev));
  return out;
}

}  // namespace hf_tokenizers
