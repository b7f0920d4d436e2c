/*
 * Gives single tokens and whole words one common shape, so that transcripts can be compared unit
 * by unit. A unitizer shifts the token times by an offset and builds the units; a comparator then
 * decides whether two units match by token IDs, exact text or normalized text. The two factory
 * functions choose the implementation from the parameters.
 */
#include "transcription_unit.h"

#include <algorithm>
#include <optional>

namespace vocarin {

int64_t TranscriptionUnit::startTimeMs() const {
  if (const auto* t = std::get_if<TranscribedToken>(&value_)) return t->start_time_ms;
  return std::get<WordUnit>(value_).start_time_ms;
}

int64_t TranscriptionUnit::endTimeMs() const {
  if (const auto* t = std::get_if<TranscribedToken>(&value_)) return t->end_time_ms;
  return std::get<WordUnit>(value_).end_time_ms;
}

const std::string& TranscriptionUnit::text() const {
  if (const auto* t = std::get_if<TranscribedToken>(&value_)) return t->text;
  return std::get<WordUnit>(value_).text;
}

// A word is not special, because WordUnitizer leaves special tokens out.
bool TranscriptionUnit::isSpecial() const {
  const auto* t = std::get_if<TranscribedToken>(&value_);
  return t != nullptr && t->is_special;
}

// The span points into the unit's own storage, for a token at its single ID, so it must not
// outlive the unit or a change to it.
std::span<const int32_t> TranscriptionUnit::tokenIds() const {
  if (const auto* t = std::get_if<TranscribedToken>(&value_)) return {&t->token_id, 1};
  return std::get<WordUnit>(value_).token_ids;
}

bool TokenIdComparator::equals(const TranscriptionUnit& a, const TranscriptionUnit& b) const {
  const auto x = a.tokenIds();
  const auto y = b.tokenIds();
  // The four-iterator form also returns false when the lengths differ.
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

bool ExactTextComparator::equals(const TranscriptionUnit& a, const TranscriptionUnit& b) const {
  return a.text() == b.text();
}

bool NormalizedTextComparator::equals(const TranscriptionUnit& a,
                                      const TranscriptionUnit& b) const {
  const std::string x = normalizeText(a.text());
  const std::string y = normalizeText(b.text());
  // Text made only of punctuation normalizes to nothing. Without this, "!" and "?" would count as
  // equal.
  if (x.empty() || y.empty()) return a.text() == b.text();
  return x == y;
}

std::unique_ptr<TranscriptionUnitComparatorAbc> makeTranscriptionUnitComparator(
    const ComparatorParams& params) {
  if (const auto* text = std::get_if<TextComparatorParams>(&params)) {
    if (text->normalized) return std::make_unique<NormalizedTextComparator>();
    return std::make_unique<ExactTextComparator>();
  }
  return std::make_unique<TokenIdComparator>();
}

// Keeps one unit per token, special tokens included.
std::vector<TranscriptionUnit> TokenUnitizer::unitize(std::vector<TranscribedToken> tokens,
                                                      int64_t time_offset_ms) const {
  std::vector<TranscriptionUnit> units;
  units.reserve(tokens.size());
  for (TranscribedToken& token : tokens) {
    token.start_time_ms += time_offset_ms;
    token.end_time_ms += time_offset_ms;
    units.emplace_back(std::move(token));
  }
  return units;
}

// A leading space starts a new word, and other tokens extend the open one: " hel", "lo", " you"
// give " hello" and " you". The space stays in the text. A special token is skipped without
// closing the word, so the pieces around it still join.
std::vector<TranscriptionUnit> WordUnitizer::unitize(std::vector<TranscribedToken> tokens,
                                                     int64_t time_offset_ms) const {
  std::vector<TranscriptionUnit> units;
  std::optional<WordUnit> open;
  for (TranscribedToken& token : tokens) {
    if (token.is_special) continue;
    token.start_time_ms += time_offset_ms;
    token.end_time_ms += time_offset_ms;
    const bool starts_word = !token.text.empty() && token.text[0] == ' ';
    // The first token opens a word even without a leading space.
    if (starts_word || !open) {
      if (open) units.emplace_back(std::move(*open));
      open =
          WordUnit{token.start_time_ms, token.end_time_ms, std::move(token.text), {token.token_id}};
    } else {
      open->text += token.text;
      open->token_ids.push_back(token.token_id);
      open->end_time_ms = token.end_time_ms;
    }
  }
  // No later token closes the last word, so it is added here.
  if (open) units.emplace_back(std::move(*open));
  return units;
}

std::unique_ptr<TranscriptionUnitizerAbc> makeUnitizer(const UnitizationParams& params) {
  if (std::holds_alternative<WordUnitizationParams>(params)) {
    return std::make_unique<WordUnitizer>();
  }
  return std::make_unique<TokenUnitizer>();
}

// Lowercases, turns hyphens into spaces, drops other punctuation and trims: " Well-known, FACT!"
// becomes "well known fact".
std::string normalizeText(const std::string& text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Text with a byte outside ASCII is returned as it is, with its case and punctuation.
  if (!ascii) return text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    char mapped = c;
    if (b == '-') {
      mapped = ' ';
    } else if (b >= 'A' && b <= 'Z') {
      mapped = static_cast<char>(b - 'A' + 'a');
    } else if ((b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
               (b >= 0x7B && b <= 0x7E)) {
      continue;  // punctuation other than the hyphen
    }
    // Checked after the mapping, so "a - b" becomes "a b". Only spaces are collapsed; tabs and
    // line breaks inside the text stay.
    if (mapped == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(mapped);
  }
  const char* blank = "\t\n\v\f\r ";
  const size_t first = out.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of(blank);
  return out.substr(first, last - first + 1);
}

}  // namespace vocarin
