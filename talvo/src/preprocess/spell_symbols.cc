/*
 * Gives a word a last chance to be spoken by splitting it at slashes or by voicing '+' and '@'.
 * The slash split is tried first, and a word that neither step applies to is returned unchanged. A
 * changed word is then walked space by space, and each piece goes through rewrite_word with the
 * same language and flags, keeping its own text when no rewrite comes back.
 */
#include "preprocess/spell_symbols.h"

#include <algorithm>
#include <vector>

#include "preprocess/rewrite/rewrite.h"
#include "preprocess/string_appender.h"
#include "preprocess/unicode.h"

namespace talvo::preprocess {

namespace u = unicode;

namespace {

// Unit words keep a slash word whole ("km/h", "kg/day").
constexpr std::string_view kUnits[] = {"km", "kg",  "mg", "ml",  "mL",   "dL",  "mol", "kJ",
                                       "kW", "kWh", "Hz", "min", "hr",   "hrs", "sec", "ft",
                                       "lb", "lbs", "oz", "mi",  "mph",  "kph", "yd",  "cm",
                                       "mm", "yr",  "wk", "mo",  "kcal", "rpm"};
static_assert(std::size(kUnits) == 30);

bool IsUnit(std::string_view part) {
  for (std::string_view unit : kUnits) {
    if (unit == part) return true;
  }
  return false;
}

// At least two characters, all letters.
bool IsLetterWord(std::string_view part) {
  // Length is counted in code points, so a single accented letter of two bytes is still too short.
  const std::u32string chars = u::decode_utf8(part);
  if (chars.size() < 2) return false;
  for (char32_t c : chars) {
    if (!u::is_alphabetic(c)) return false;
  }
  return true;
}

// "and/or" -> "and or", or nothing when the word is not a slash list of letter words.
std::optional<std::string> SplitSlashes(std::string_view word) {
  std::size_t body_end = word.size();
  // Sets closing marks aside so they do not spoil the last part: "and/or," has the body "and/or"
  // and gets its comma back at the end. A final '/' stays in the body, where it leaves an empty
  // last part and the word is refused.
  while (body_end > 0 && word[body_end - 1] != '/' &&
         u::is_ascii_punctuation(static_cast<unsigned char>(word[body_end - 1]))) {
    --body_end;
  }
  const std::string_view body = word.substr(0, body_end);
  if (body.find('/') == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = body.find('/', start);
    const std::string_view part =
        body.substr(start, slash == body.npos ? body.npos : slash - start);
    // One failing part refuses the whole word, even after earlier parts were appended to `out`:
    // "and/km" is dropped at the unit, "and//or" at the empty part.
    if (!IsLetterWord(part) || IsUnit(part)) return std::nullopt;
    if (!out.empty()) out.push_back(' ');
    out.append(part);
    if (slash == body.npos) break;
    start = slash + 1;
  }
  out.append(word.substr(body_end));
  return out;
}

std::string SpeakPlusAndAt(std::string_view word, Lang lang) {
  const SymbolWords& words = lang.symbol_words();
  StringAppender b;
  for (char32_t c : u::decode_utf8(word)) {
    if (c == '+') {
      b.push_spoken(words.plus);
    } else if (c == '@') {
      b.push_spoken(words.at);
    } else {
      b.push(c);
    }
  }
  // push_spoken leaves a space behind its words, so "A++" stands as "A plus plus " at this point.
  // Left in, that space would produce an empty last piece in spell_symbols.
  b.pop_whitespace();
  return b.to_utf8();
}

}  // namespace

std::string spell_symbols(std::string_view word, Lang lang, uint32_t flags) {
  std::string spelled;
  if (auto parts = SplitSlashes(word)) {
    spelled = std::move(*parts);
  } else if (std::any_of(word.begin(), word.end(), [](char c) { return c == '+' || c == '@'; })) {
    spelled = SpeakPlusAndAt(word, lang);
  } else {
    return std::string(word);
  }
  std::string out;
  out.reserve(spelled.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t sp = spelled.find(' ', start);
    // Without a further space the count is npos, which substr takes as the rest of the string.
    const std::string_view piece =
        std::string_view(spelled).substr(start, sp == std::string::npos ? sp : sp - start);
    if (start > 0) out.push_back(' ');
    if (auto text = rewrite::rewrite_word(piece, lang, flags)) {
      out += *text;
    } else {
      out += piece;
    }
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

}  // namespace talvo::preprocess
