/*
 * Turns written numbers into words from one table per language. A single word goes through
 * numbers, which tries the special shapes first and leaves the general case to number_words; that
 * parses sign, integer, fraction and tail in turn and uses Scaled for large values. digit_run,
 * year_run and ending_in look at several words at once and share the group tests, and spell
 * supplies the digit-by-digit reading. A function that finds no match returns nullopt, or 0 in the
 * case of year_run.
 */
#include "preprocess/rewrite/numbers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "preprocess/rewrite/rewrite.h"
#include "preprocess/unicode.h"

namespace talvo::preprocess::rewrite::numbers {

namespace u = unicode;

namespace {

struct NumberWords {
  std::array<std::string_view, 2> billion, million, thousand;  // singular, plural
  std::string_view one_thousand, one_million, one_billion;     // a group worth exactly one
  std::string_view decimal, minus, range;
  std::array<std::string_view, 10> digits;
};

// Indexed by lang.value(), so the rows must keep the order of the Lang values: English, French,
// German, Spanish, Portuguese.
constexpr std::array<NumberWords, 5> kWords = {{
    {{"billion", "billion"},
     {"million", "million"},
     {"thousand", "thousand"},
     "1 thousand",
     "1 million",
     "1 billion",
     "point",
     "minus",
     "to",
     {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"}},
    {{"milliard", "milliards"},
     {"million", "millions"},
     {"mille", "mille"},
     "mille",
     "1 million",
     "1 milliard",
     "virgule",
     "moins",
     "à",
     {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"}},
    {{"Milliarde", "Milliarden"},
     {"Million", "Millionen"},
     {"Tausend", "Tausend"},
     "ein Tausend",
     "eine Million",
     "eine Milliarde",
     "Komma",
     "minus",
     "bis",
     {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"}},
    {{"mil millones", "mil millones"},
     {"millón", "millones"},
     {"mil", "mil"},
     "mil",
     "1 millón",
     "1 mil millones",
     "coma",
     "menos",
     "a",
     {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"}},
    {{"bilhão", "bilhões"},
     {"milhão", "milhões"},
     {"mil", "mil"},
     "mil",
     "1 milhão",
     "1 bilhão",
     "vírgula",
     "menos",
     "a",
     {"zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove"}},
}};

const NumberWords& WordsOf(Lang lang) { return kWords[lang.value()]; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty string, so callers check the length themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The thousands separator of `text` in `lang`, or 0 for none.
char ThousandsSeparator(std::string_view text, Lang lang) {
  switch (lang.value()) {
    case Lang::En:
      return ',';
    case Lang::Fr:
      // With no separator in French, the integer part ends at the first character that is not a
      // digit.
      return 0;
    default:
      break;
  }
  // '.' groups thousands only when every '.'-part after the first (up to the first ',') has
  // exactly three characters: "1.234.567,5" yes, "12.5" no.
  const std::string_view head = text.substr(0, text.find(','));
  std::size_t dot = head.find('.');
  while (dot != std::string_view::npos) {
    const std::size_t next = head.find('.', dot + 1);
    const std::size_t len = (next == std::string_view::npos ? head.size() : next) - dot - 1;
    // One part of another length makes '.' no separator at all, so "12.5" is not taken for 125.
    if (len != 3) return 0;
    dot = next;
  }
  return '.';
}

// Expects 1000 up to 999 999 999 999: zero would give an empty string, and a larger value would
// lose its top digits in the modulo. 1234567 has the groups 0, 1 and 234 and the rest 567, which
// gives "1 million 234 thousand 567" in English.
std::string Scaled(int64_t value, Lang lang) {
  const NumberWords& w = WordsOf(lang);
  struct Scale {
    int64_t size;
    const std::array<std::string_view, 2>& names;
    std::string_view one;
  };
  const Scale scales[] = {{1'000'000'000, w.billion, w.one_billion},
                          {1'000'000, w.million, w.one_million},
                          {1'000, w.thousand, w.one_thousand}};
  std::string out;
  auto piece = [&out](std::string_view p) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  };
  for (const Scale& s : scales) {
    const int64_t group = value / s.size % 1000;
    if (group == 1) {
      // A group of one has its own wording because it may carry no number at all: 1000 is "mille"
      // in French, not "1 mille".
      piece(s.one);
    } else if (group > 1) {
      piece(std::to_string(group) + " " + std::string(s.names[1]));
    }
  }
  if (const int64_t rest = value % 1000; rest != 0) piece(std::to_string(rest));
  return out;
}

// Both parts all digits, of the lengths a numeric range allows.
bool NumberRange(std::string_view left, std::string_view right, Lang lang) {
  // German accepts single digits, so "3-5" is a range there but not in the other languages.
  const std::size_t min_len = lang == Lang::De ? 1 : 2;
  for (std::string_view part : {left, right}) {
    if (part.size() < min_len || part.size() > 3 || !AllDigits(part)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
  }
  // The right side must be larger, so "20-10" is no range. At most three digits reach stoi, so it
  // cannot throw.
  return std::stoi(std::string(right)) > std::stoi(std::string(left));
}

// Accepts 1000 to 1999 and 2000 to 2099.
bool YearStart(std::string_view part) {
  return part.size() == 4 && AllDigits(part) && (part[0] == '1' || part.substr(0, 2) == "20");
}

bool YearRange(std::string_view left, std::string_view right) {
  if (!YearStart(left)) return false;
  if (YearStart(right)) return std::stoi(std::string(right)) > std::stoi(std::string(left));
  // A short right side is compared with the last two digits of the left: "1914-18" passes as 18 >
  // 14, while "1999-05" fails as 5 < 99.
  return right.size() == 2 && AllDigits(right) &&
         std::stoi(std::string(right)) > std::stoi(std::string(left.substr(2)));
}

// A digit-run group: 1 to 8 ASCII digits or upper-case letters, at least one digit.
bool IsGroup(std::string_view core) {
  if (core.empty() || core.size() > 8) return false;
  bool digit = false;
  for (char c : core) {
    if (IsDigit(c)) {
      digit = true;
    } else if (!(c >= 'A' && c <= 'Z')) {
      return false;
    }
  }
  return digit;
}

// digit_run and year_run both rely on this test; they must agree on what a year group is, or
// year_run would skip words that digit_run could still accept.
bool IsYearGroup(std::string_view g) {
  return g.size() == 4 && (g.substr(0, 2) == "19" || g.substr(0, 2) == "20");
}

bool IsEndingWord(std::string_view text) {
  if (text.size() < 4 || text.size() > 12) return false;
  const std::string lower = u::to_lower(text);
  return lower == "ends" || lower == "ended" || lower == "ending";
}

}  // namespace

std::optional<std::pair<std::string, std::string_view>> number_words(std::string_view text,
                                                                     Lang lang) {
  // "007" is declined here and spelled by numbers instead, while "0.5" passes because its second
  // character is no digit.
  if (text.size() >= 2 && text[0] == '0' && IsDigit(text[1])) return std::nullopt;
  const char thousands = ThousandsSeparator(text, lang);
  const char decimal = lang == Lang::En ? '.' : ',';

  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  // The scan takes separators along with digits, then hands trailing ones back. In English
  // "1,234," thus has the integer "1,234" and the tail ",".
  const std::size_t int_start = i;
  while (i < text.size() && (IsDigit(text[i]) || (thousands != 0 && text[i] == thousands))) ++i;
  while (thousands != 0 && i > int_start && text[i - 1] == thousands) --i;
  const std::string_view integer = text.substr(int_start, i - int_start);
  if (integer.empty()) return std::nullopt;

  std::string_view fraction;
  // The decimal mark needs a digit after it; otherwise it belongs to the tail, as the full stop in
  // "5." does.
  if (i + 1 < text.size() && text[i] == decimal && IsDigit(text[i + 1])) {
    const std::size_t f = i + 1;
    i = f;
    while (i < text.size() && IsDigit(text[i])) ++i;
    fraction = text.substr(f, i - f);
  }
  const std::string_view tail = text.substr(i);
  if (!suffix(tail)) return std::nullopt;

  // Digits without separators, refusing anything over the largest value with scale words.
  constexpr int64_t kMax = 999'999'999'999;
  int64_t value = 0;
  for (char c : integer) {
    if (c == thousands) continue;
    value = value * 10 + (c - '0');
    // Checking after each digit also prevents overflow: the value is at most kMax before the
    // multiplication, so the result stays far below the int64_t limit however long the input is.
    if (value > kMax) return std::nullopt;
  }

  // Years stay digits for the model to read as years, except in French, which says them as
  // ordinary numbers ("2000" -> "2 mille").
  const bool year = lang != Lang::Fr && value >= 1900 && value <= 2099;
  std::string words = (value < 1000 || year) ? std::to_string(value) : Scaled(value, lang);
  const NumberWords& w = WordsOf(lang);
  // The fraction is copied as written, so zeros survive: "2.50" becomes "2 point 50".
  if (!fraction.empty()) {
    words += ' ';
    words += w.decimal;
    words += ' ';
    words += fraction;
  }
  if (negative) words = std::string(w.minus) + " " + words;
  return std::pair{std::move(words), tail};
}

std::string spell(std::string_view text, Lang lang) {
  const NumberWords& w = WordsOf(lang);
  std::string out;
  out.reserve(text.size() * 5);
  for (std::size_t i = 0; i < text.size();) {
    // Decoding whole code points keeps a multi-byte character in one piece when it is copied.
    const auto [c, len] = u::decode_at(text, i);
    if (c != '-') {
      if (!out.empty()) out.push_back(' ');
      if (c >= '0' && c <= '9') {
        out += w.digits[c - '0'];
      } else {
        out += text.substr(i, len);
      }
    }
    i += len;
  }
  return out;
}

std::optional<std::string> numbers(std::string_view word, Lang lang) {
  const auto [core, rest] = split_suffix(word);
  // Has to come before number_words, which declines such words. A lone "0" is too short for this
  // branch and is read as an ordinary number.
  if (core.size() >= 2 && core[0] == '0' && AllDigits(core)) {
    return spell(core, lang) + std::string(rest);
  }
  // Ranges are tried before number_words, which would stop at the dash and see the rest as a tail.
  // For a negative number the left side is empty, so neither test matches and the word falls
  // through.
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view left = core.substr(0, dash), right = core.substr(dash + 1);
    if (NumberRange(left, right, lang) || YearRange(left, right)) {
      return std::string(left) + " " + std::string(WordsOf(lang).range) + " " + std::string(right) +
             std::string(rest);
    }
  }
  if (lang == Lang::Es) {
    if (core == "1er" || core == "1.er") return "primer" + std::string(rest);
    if (core == "3er" || core == "3.er") return "tercer" + std::string(rest);
  }
  // Takes the whole word rather than the core, since number_words finds the punctuation itself.
  if (auto spoken = number_words(word, lang)) return spoken->first + std::string(spoken->second);
  if (const std::size_t dash = word.find('-'); dash != std::string_view::npos) {
    // Four bytes hold the longest UTF-8 character, so the first one is complete; a later one that
    // gets cut does not matter, as it is not looked at.
    const std::u32string after = u::decode_utf8(word.substr(dash + 1, 4));
    if (!after.empty() && u::is_alphabetic(after[0])) {
      auto spoken = number_words(word.substr(0, dash), lang);
      // The number must reach right up to the dash. "1000-year-old" becomes "1 thousand-year-old".
      if (spoken && spoken->second.empty()) return spoken->first + std::string(word.substr(dash));
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> digit_run(
    std::span<const std::string_view> words, Lang lang) {
  if (words.empty()) return std::nullopt;
  const bool international = !words[0].empty() && words[0][0] == '+';
  if (words[0] == "+") return std::nullopt;

  std::vector<std::string_view> groups;
  std::string_view run_suffix;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string_view word = words[k];
    // The plus sign is removed before the group test, which allows digits and capitals only; it is
    // spoken separately below.
    if (k == 0 && international) word.remove_prefix(1);
    const auto [core, rest] = split_suffix(word);
    if (!IsGroup(core)) break;
    groups.push_back(core);
    // Punctuation ends the run even if more groups follow, and it is put after the last group.
    if (!rest.empty()) {
      run_suffix = rest;
      break;
    }
  }
  bool accepted = false;
  if (groups.size() >= 3) {
    // One group that is not a year is enough, so "1999 2000 2001" is declined but "1999 2000 555"
    // is spelled.
    for (std::string_view g : groups) accepted = accepted || !IsYearGroup(g);
  } else if (groups.size() == 2) {
    // Two groups may be plain numbers side by side, so they need a sign of being a code: a leading
    // plus, or a group that starts with 0. Indexing is fine because IsGroup refuses empty groups.
    accepted = international || groups[0][0] == '0' || groups[1][0] == '0';
  }
  if (!accepted) return std::nullopt;

  std::string text;
  if (international) {
    text += lang.symbol_words().plus;
    text += ' ';
  }
  for (std::size_t k = 0; k < groups.size(); ++k) {
    // The comma separates the groups in speech: "555 123 4567" gives "five five five, one two
    // three, four five six seven".
    if (k > 0) text += ", ";
    text += spell(groups[k], lang);
  }
  text += run_suffix;
  // Each group came from one word, so the group count is also the number of words consumed.
  return std::pair{std::move(text), groups.size()};
}

std::size_t year_run(std::span<const std::string_view> words) {
  std::size_t n = 0;
  for (std::string_view word : words) {
    const auto [core, rest] = split_suffix(word);
    // Stops under the same conditions as digit_run, plus at the first group that is not a year.
    if (!IsGroup(core) || !IsYearGroup(core)) break;
    ++n;
    if (!rest.empty()) break;
  }
  return n;
}

std::optional<std::pair<std::string, std::size_t>> ending_in(
    std::string_view previous, std::span<const std::string_view> words, Lang lang) {
  // `previous` is matched in any letter case but is not consumed, while "in" must be lower case.
  if (words.size() < 2 || words[0] != "in" || !IsEndingWord(previous)) return std::nullopt;
  const auto [core, rest] = split_suffix(words[1]);
  if (core.size() < 2 || core[0] != '-') return std::nullopt;
  bool digit = false;
  for (char c : core.substr(1)) {
    // Capitals and further dashes may stand among the digits, as in "-43-A1", but at least one
    // digit is required.
    if (IsDigit(c)) {
      digit = true;
    } else if (c != '-' && !(c >= 'A' && c <= 'Z')) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // "in" is written back because the two consumed words include it: "in -4321." becomes "in four
  // three two one." in English.
  return std::pair{"in " + spell(core.substr(1), lang) + std::string(rest), std::size_t{2}};
}

}  // namespace talvo::preprocess::rewrite::numbers
