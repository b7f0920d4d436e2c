/*
 * Turns written text into text that can be spoken in a chosen language. normalize_text decodes the
 * input, lets CharacterPass walk it once from left to right, passes the result to the rewriter and
 * finally trims closing quotes. The pass reads ahead in the input but also looks back at, and
 * sometimes edits, the buffer it has written, because signs such as the degree or a currency
 * change what came before them. The first matching rule in Step wins, so the order of its tests is
 * part of the behaviour.
 */
#include "preprocess/normalize.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "preprocess/rewrite/rewrite.h"
#include "preprocess/string_appender.h"
#include "preprocess/unaccented.h"
#include "preprocess/unicode.h"

namespace talvo::preprocess {

namespace u = unicode;

namespace {

// Bounds the look-ahead, which is repeated at the spaces of a French number; without it a long run
// of digit groups would take quadratic time. 64 characters hold 16 groups of three digits and a
// space, so the window ends between groups.
constexpr std::size_t kGroupsWindow = 64;

// Replaces the "{}" gaps of a template in order.
std::string Fill(std::string_view tmpl, std::string_view a, std::string_view b = {}) {
  std::string out;
  out.reserve(tmpl.size() + a.size() + b.size());
  int gap = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      // The first gap takes a and later ones b: "{} out of {} stars" with 4 and 5 gives "4 out of
      // 5 stars". Inserted text is not scanned for gaps again.
      out += gap++ == 0 ? a : b;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Quotation marks read as the ASCII double quote.
constexpr char32_t kDoubleQuotes[] = {0x00AB, 0x00BB, 0x201C, 0x201D, 0x201E, 0x201F,
                                      0x2033, 0x2036, 0x2039, 0x203A, 0x275D, 0x275E,
                                      0x2760, 0x2E42, 0x301D, 0x301E, 0x301F, 0xFF02};

template <std::size_t N>
bool Contains(const char32_t (&set)[N], char32_t c) {
  return std::find(std::begin(set), std::end(set), c) != std::end(set);
}

bool IsDoubleQuote(char32_t c) { return Contains(kDoubleQuotes, c); }

// Quotation marks and primes read as the ASCII apostrophe.
constexpr char32_t kApostrophes[] = {0x0060, 0x00B4, 0x02B9, 0x02BB, 0x02BC, 0x2018, 0x2019, 0x201A,
                                     0x201B, 0x2032, 0x2035, 0x275B, 0x275C, 0x275F, 0xFF07};

bool IsApostrophe(char32_t c) { return Contains(kApostrophes, c); }

// The plain character of a superscript, or 0.
char32_t Superscript(char32_t c) {
  // Zero can mean "not a superscript" because a raised zero returns the character '0', which is
  // not zero. Raised 1, 2 and 3 lie apart from the other digits; from 4 on the offset works, so
  // U+2077 gives '4' + 3 = '7'.
  switch (c) {
    case 0x2070:
      return '0';
    case 0x00B9:
      return '1';
    case 0x00B2:
      return '2';
    case 0x00B3:
      return '3';
    case 0x207A:
      return '+';
    case 0x207B:
      return '-';
    case 0x207F:
      return 'n';
    default:
      return (c >= 0x2074 && c <= 0x2079) ? U'4' + (c - 0x2074) : 0;
  }
}

// The plain character of a subscript, or 0.
char32_t Subscript(char32_t c) {
  if (c >= 0x2080 && c <= 0x2089) return U'0' + (c - 0x2080);
  switch (c) {
    case 0x208A:
      return '+';
    case 0x208B:
      return '-';
    case 0x1D62:
      return 'i';
    case 0x2C7C:
      return 'j';
    default:
      break;
  }
  static constexpr char kLetters[] = "aeox?hklmnpst";  // U+2090..U+209C; U+2094 is a schwa
  // The '?' only fills the place of U+2094 so that later letters keep their offsets: U+2095 is 5
  // places on and gives 'h'.
  if (c >= 0x2090 && c <= 0x209C && c != 0x2094) return static_cast<char32_t>(kLetters[c - 0x2090]);
  return 0;
}

// Dashes, bullets, arrows and brackets that read as a pause between words.
constexpr char32_t kSpacingMarks[] = {0x2013, 0x2014, 0x2022, 0x2023, 0x25E6, 0x2190,
                                      0x2191, 0x2192, 0x2193, 0x279C, 0x27A1, U'[',
                                      U']',   U'{',   U'}',   0x00B7};

bool IsSpacingMark(char32_t c) { return Contains(kSpacingMarks, c); }

bool IsCurrency(char32_t c) {
  return c == '$' || c == 0x00A2 || c == 0x00A3 || c == 0x00A5 || c == 0x20AC;
}

// These ranges also cover the stars, hearts, some quotation marks and two arrows that have rules
// of their own. Step therefore asks this last, or those characters would turn into spaces.
bool IsUnspeakable(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200D || c == 0xFE0F ||
         (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         (c >= 0x1F000 && c <= 0x1FAFF);
}

// ASCII characters that no rule before the last one claims: appended as they are.
constexpr std::array<bool, 128> MakePlainAscii() {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  // An ASCII character with a rule in Step has to be listed here, since the fast path would
  // otherwise append it before the rule is reached.
  for (char c : std::string_view("`[]{}$ *~:();=")) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}
constexpr std::array<bool, 128> kPlainAscii = MakePlainAscii();

// One left-to-right walk over the characters of a text.
class CharacterPass {
 public:
  // Keeps only a view of the text, which has to outlive the pass.
  CharacterPass(std::u32string_view in, Lang lang)
      : in_(in), lang_(lang), words_(lang.char_words()) {}

  StringAppender Run() {
    while (i_ < in_.size()) Step();
    b_.pop_whitespace();
    // Moves the buffer out, so an object is good for a single Run.
    return std::move(b_);
  }

 private:
  char32_t Peek(std::size_t k = 1) const { return i_ + k < in_.size() ? in_[i_ + k] : 0; }
  // Peek returns 0 both past the end and for a NUL in the text; this tells the two apart.
  bool HasPeek(std::size_t k = 1) const { return i_ + k < in_.size(); }

  // Handles in_[i_] (and whatever it consumes) and advances i_ past it.
  void Step() {
    const char32_t c = in_[i_];
    if (c < 0x80 && kPlainAscii[c]) return Append(c);
    const bool has_prev = i_ > 0;
    const char32_t prev = has_prev ? in_[i_ - 1] : 0;

    if (c == 0x2605 || c == 0x2606) return StarRating();
    if (IsDoubleQuote(c)) return Append('"');
    if (IsApostrophe(c)) return Append('\'');
    if (c == 0x2010 || c == 0x2011 || c == 0x2012 || c == 0x2015) return Append('-');
    // Tested here because both signs can also mean "number" after an n, as in "n° 5", which Degree
    // decides from the buffer.
    if (c == 0x00B0 || c == 0x00BA) return Degree(c);
    if (auto base = unaccented(c)) return Append(*base);
    if (Superscript(c)) return SuperscriptRun(has_prev, prev);
    if (char32_t plain = Subscript(c)) return Append(plain);
    if (auto name = lang_.greek(c)) return Speak(*name);
    if (auto word = lang_.symbol(c)) return Speak(*word);
    if (IsSpacingMark(c)) return Space();
    if (c == 0x2665 || c == 0x2764) {
      // Skips the variation selector that may follow a heart; left in place it would be handled as
      // a character of its own and add a space.
      if (Peek() == 0xFE0F) ++i_;
      return Speak(words_.love);
    }
    if (IsCurrency(c)) {
      // Joins an amount to a sign written after it, so "5 €" becomes "5€". With a digit next, as
      // in "5 $10", the sign belongs to the following number and the space stays.
      if (b_.ends_with_spaced_digit() && !u::is_ascii_digit(Peek())) b_.pop_whitespace();
      return Append(c);
    }
    if (u::is_whitespace(c)) return Whitespace();
    switch (c) {
      case '*':
        // An asterisk right after a character, as in "5*3" or "word*", is only a gap. One that
        // stands free before a digit is spoken, so "*5" starts with the word for star.
        if (has_prev && !u::is_whitespace(prev)) return Space();
        if (u::is_ascii_digit(Peek())) return Speak(words_.star);
        return Space();
      case '~':
        if (u::is_ascii_digit(Peek())) return Speak(words_.about);
        return Append(c);
      case 0x00B1:
        return Speak(words_.plus_minus);
      case ':':
        // A colon between two non-space characters stays, as in "10:30"; otherwise it is a pause,
        // so "note: this" becomes "note, this". HasPeek is needed because a colon at the very end
        // would see 0, which is not white space.
        if (has_prev && !u::is_whitespace(prev) && HasPeek() && !u::is_whitespace(Peek())) {
          return Append(c);
        }
        return CommaPause();
      case '(':
      case ')':
      case ';':
        return CommaPause();
      case '=':
        return Speak(lang_.symbol_words().equals);
      case 0x2026:
        return Append('.');
      default:
        break;
    }
    if (IsUnspeakable(c)) return Space();
    Append(c);
  }

  // This and the next three helpers step over exactly one character. A rule that has already
  // advanced i_ itself has to write to b_ directly, or a character would be lost.
  void Append(char32_t c) {
    b_.push(c);
    ++i_;
  }
  void Space() {
    b_.push_whitespace();
    ++i_;
  }
  void Speak(std::string_view words) {
    b_.push_spoken(words);
    ++i_;
  }
  void CommaPause() {
    // Dropping the space first puts the comma right after the word: "w1 ( w2 )" becomes "w1, w2,".
    b_.pop_whitespace();
    b_.push(',');
    b_.push_whitespace();
    ++i_;
  }

  void StarRating() {
    std::size_t filled = 0, empty = 0;
    while (i_ < in_.size() && (in_[i_] == 0x2605 || in_[i_] == 0x2606)) {
      (in_[i_] == 0x2605 ? filled : empty) += 1;
      ++i_;
    }
    const bool half = i_ < in_.size() && in_[i_] == 0x00BD;
    if (half) ++i_;
    std::string first = std::to_string(filled);
    if (half) first = Fill(words_.half_star, first);
    // A half star takes a whole place in the total. Four filled and one empty star give "4 out of
    // 5 stars"; three filled and a half have no empty one, so they give "3.5 stars".
    const std::size_t total = filled + empty + (half ? 1 : 0);
    b_.push_spoken(empty == 0 ? Fill(words_.stars, first)
                              : Fill(words_.stars_out_of, first, std::to_string(total)));
  }

  void Degree(char32_t c) {
    std::u32string& b = b_.chars();
    std::size_t end = b.size();
    if (end > 0 && b[end - 1] == '.') --end;
    // Recognises "n°" and "N.°" by the letter just written, with or without its point. The letter
    // must not end a longer word, so "in°" is not taken for a number sign.
    if (end > 0 && (b[end - 1] == 'n' || b[end - 1] == 'N') &&
        (end == 1 || !u::is_alphanumeric(b[end - 2]))) {
      const bool upper = b[end - 1] == 'N';
      // Removes the letter and the point, so that "N.° 5" becomes "Number 5" with the capital
      // carried over.
      b.resize(end - 1);
      std::string word(words_.number_sign);
      if (upper) {
        std::u32string w = u::decode_utf8(word);
        w[0] = u::to_upper(w[0]);
        word = u::encode_utf8(w);
      }
      return Speak(word);
    }
    // The ordinal sign is kept unless it made a number sign above; only U+00B0 is spoken as
    // degrees.
    if (c == 0x00BA) return Append(c);
    Speak(LastIsLoneOne() ? words_.degree_one : words_.degree_other);
    // i_ now points after the sign.
    const char32_t unit = i_ < in_.size() ? in_[i_] : 0;
    if (unit == 'C' || unit == 'F') {
      const bool after = i_ + 1 < in_.size();
      // The unit letter has to stand alone. In "20°Celsius" the C is left to the normal walk,
      // which appends the word as written; expanding it would double the rest of the word.
      if (!after || !u::is_alphanumeric(in_[i_ + 1])) {
        for (char ch : std::string_view(unit == 'C' ? "Celsius" : "Fahrenheit")) b_.push(ch);
        ++i_;
      }
    }
  }

  // The last non-whitespace character of the buffer is a '1' that does not continue a number.
  bool LastIsLoneOne() const {
    const std::u32string& b = b_.chars();
    std::size_t i = b.size();
    while (i > 0 && u::is_whitespace(b[i - 1])) --i;
    if (i == 0 || b[i - 1] != '1') return false;
    if (i == 1) return true;
    const char32_t before = b[i - 2];
    // A digit, comma or point before the 1 makes it part of a larger number, so "21" and "0.1"
    // take the plural form, while "1" and "-1" take the singular.
    return !(u::is_ascii_digit(before) || before == ',' || before == '.');
  }

  void SuperscriptRun(bool has_prev, char32_t prev) {
    std::string run;
    while (i_ < in_.size()) {
      char32_t plain = Superscript(in_[i_]);
      if (!plain) break;
      run.push_back(static_cast<char>(plain));
      ++i_;
    }
    // Looks at the input and not at the buffer, because a closing bracket has already been written
    // as a comma pause; "(a)²" would otherwise lose its exponent. Without a base the characters
    // are written plainly.
    const bool exponent = has_prev && (u::is_alphanumeric(prev) || prev == ')');
    if (!exponent) {
      for (char ch : run) b_.push(static_cast<char32_t>(ch));
      return;
    }
    // An empty word means the language has none, and the power template is used instead. Longer
    // runs go there too: a raised 10 gives "to the power of 10".
    if (run == "2" && !words_.squared.empty()) return b_.push_spoken(words_.squared);
    if (run == "3" && !words_.cubed.empty()) return b_.push_spoken(words_.cubed);
    b_.push_spoken(Fill(words_.power, run));
  }

  void Whitespace() {
    if (lang_ == Lang::Fr && FrenchSeparatorDropped()) {
      ++i_;
      return;
    }
    if (lang_ == Lang::Pt && RealSeparatorDropped()) {
      ++i_;
      return;
    }
    Space();
  }

  // Decides whether a space only separates thousands. In "1 234 567" the first space follows a
  // lead of one digit with two groups ahead, so it is dropped and marker_ becomes 1 + 3 = 4. After
  // "234" the buffer is 4 long, so the next space is known to continue the number. When n is 3,
  // exactly one group has to follow.
  bool FrenchSeparatorDropped() {
    const std::u32string_view ahead = in_.substr(i_ + 1);
    bool drop = false;
    if (b_.size() == marker_) {
      drop = thousands_groups(ahead) >= 1;
    } else if (auto [lead, n] = b_.thousands_lead(); lead) {
      const std::size_t groups = thousands_groups(ahead);
      drop = n == 3 ? groups == 1 : groups >= 1;
    }
    if (drop) marker_ = b_.size() + 3;
    return drop;
  }

  // "R$ 1.500" -> "R$1.500", unless the amount is followed by a dash.
  bool RealSeparatorDropped() const {
    const std::u32string& b = b_.chars();
    // The sign has already been written by the currency rule, so the buffer ends in "R$" when the
    // space is reached.
    if (b.size() < 2 || b[b.size() - 2] != 'R' || b.back() != '$') return false;
    std::size_t j = i_ + 1;
    if (j >= in_.size() || !u::is_ascii_digit(in_[j])) return false;
    while (j < in_.size() && u::is_ascii_digit(in_[j])) ++j;
    // Looks only at the first run of digits: in "R$ 1.500" it ends at the point and the space
    // goes, while in "R$ 10-20" the dash keeps it.
    return j >= in_.size() || in_[j] != '-';
  }

  std::u32string_view in_;
  std::size_t i_ = 0;
  Lang lang_;
  const CharWords& words_;
  StringAppender b_;
  std::size_t marker_ = 0;  // buffer length at which a French grouped number continues
};

bool EndsWithClosingApostrophe(const std::string& s) {
  if (s.size() < 2 || s.back() != '\'') return false;
  const char before = s[s.size() - 2];
  // The punctuation shows that the apostrophe closes a quotation, as in "Yes.'"; after a letter,
  // as in "the dogs'", it belongs to the word and stays.
  return before == ';' || before == '.' || before == '!' || before == '?' || before == ',';
}

}  // namespace

// Counts the groups of exactly three digits at the start of ahead, separated by single white
// space. Any other run length spoils the whole number and gives 0: "234 567" is 2, "234 56" is 0,
// and "234 abc" is 1.
std::size_t thousands_groups(std::u32string_view ahead) {
  ahead = ahead.substr(0, kGroupsWindow);
  std::size_t groups = 0, i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < ahead.size() && u::is_ascii_digit(ahead[i])) ++i;
    const std::size_t run = i - start;
    if (run == 0) return groups;
    if (run != 3) return 0;
    ++groups;
    if (i < ahead.size() && u::is_whitespace(ahead[i])) {
      ++i;
      continue;
    }
    return groups;
  }
}

std::string normalize_text(std::string_view text, Lang lang, uint32_t flags) {
  const std::u32string chars = u::decode_utf8(text);
  const std::string passed = CharacterPass(chars, lang).Run().to_utf8();
  std::string out = rewrite::rewrite_text(passed, lang, flags);
  while (!out.empty() && out.back() == '"') out.pop_back();
  // Runs after the double quotes are gone, so a text ending in .'" loses both marks. Both checks
  // look for ASCII marks only, which works because the pass has already replaced the typographic
  // ones.
  if (EndsWithClosingApostrophe(out)) out.pop_back();
  return out;
}

// Without a language the text is returned unchanged, whatever the flags say.
std::string Normalize::apply(std::string text) const {
  if (!lang) return text;
  return normalize_text(text, *lang, flags);
}

std::optional<std::string> Normalize::language_warning(
    std::span<const std::string> model_languages) const {
  if (!lang || model_languages.empty()) return std::nullopt;
  std::string list;
  for (const std::string& code : model_languages) {
    // One match is enough, and the list gathered so far is dropped. With French text and a model
    // for "en" and "de" the warning ends in "trained for en, de".
    if (code == lang->code()) return std::nullopt;
    if (!list.empty()) list += ", ";
    list += code;
  }
  return "text is normalized as " + std::string(lang->code()) + ", but the model was trained for " +
         list;
}

}  // namespace talvo::preprocess
