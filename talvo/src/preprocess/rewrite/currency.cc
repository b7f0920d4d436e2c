/*
 * Turns money amounts such as "$5" or "5€" into a number followed by the currency's name. currency
 * handles a single word, trying an attached English suffix ("$5bn"), then cents, then the amount
 * as a whole; scaled handles an amount whose scale is the next word ("$5 million"). Both peel off
 * the symbol with split_symbol, leave the digits to numbers::number_words and join the name
 * through with_name. The tables are indexed by Currency and by lang.value(), so their rows must
 * keep the order of those values.
 */
#include "preprocess/rewrite/currency.h"

#include <array>

#include "preprocess/rewrite/numbers.h"
#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::currency {
namespace {

using Names = std::array<std::pair<std::string_view, std::string_view>, 5>;

// By currency, then language.
constexpr std::array<Names, 6> kNames = {{
    {{{"dollar", "dollars"},
      {"dollar", "dollars"},
      {"Dollar", "Dollar"},
      {"dólar", "dólares"},
      {"dólar", "dólares"}}},
    {{{"euro", "euros"},
      {"euro", "euros"},
      {"Euro", "Euro"},
      {"euro", "euros"},
      {"euro", "euros"}}},
    {{{"pound", "pounds"},
      {"livre", "livres"},
      {"Pfund", "Pfund"},
      {"libra", "libras"},
      {"libra", "libras"}}},
    {{{"yen", "yen"}, {"yen", "yens"}, {"Yen", "Yen"}, {"yen", "yenes"}, {"iene", "ienes"}}},
    {{{"cent", "cents"},
      {"cent", "cents"},
      {"Cent", "Cent"},
      {"centavo", "centavos"},
      {"centavo", "centavos"}}},
    {{{"real", "reais"},
      {"real", "reais"},
      {"real", "reais"},
      {"real", "reais"},
      {"real", "reais"}}},
}};

struct Symbol {
  std::string_view utf8;
  Currency currency;
};

// Real is absent because its "R$" counts only in Portuguese; split_symbol tests for it before it
// looks here.
constexpr Symbol kSymbols[] = {{"$", Currency::Dollar},
                               {"\u20AC", Currency::Euro},
                               {"\u00A3", Currency::Pound},
                               {"\u00A5", Currency::Yen},
                               {"\u00A2", Currency::Cent}};

struct Suffix {
  std::string_view text, scale;
};

// English amount suffixes in the order they are tried.
constexpr Suffix kEnglishSuffixes[] = {
    {"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"},
    {"trillion", "trillion"}, {"bn", "billion"},      {"BN", "billion"},
    {"mn", "million"},        {"tn", "trillion"},     {"k", "thousand"},
    {"K", "thousand"},        {"m", "million"},       {"M", "million"},
    {"b", "billion"},         {"B", "billion"}};

// Scale words accepted after an amount, by language (Portuguese "mi" and "bi" are resolved
// separately).
constexpr std::array<std::array<std::string_view, 5>, 5> kScaleWords = {{
    {"thousand", "million", "billion", "trillion", ""},
    {"mille", "million", "millions", "milliard", "milliards"},
    {"Tausend", "Million", "Millionen", "Milliarde", "Milliarden"},
    {"mil", "millón", "millones", "", ""},
    {"mil", "milhão", "milhões", "bilhão", "bilhões"},
}};

// Words after which the currency's name takes "de".
constexpr std::array<std::array<std::string_view, 4>, 5> kDePhrases = {{
    {"", "", "", ""},
    {"million", "millions", "milliard", "milliards"},
    {"", "", "", ""},
    {"millón", "millones", "", ""},
    {"milhão", "milhões", "bilhão", "bilhões"},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<Currency> SymbolAt(std::string_view s, bool at_end) {
  for (const Symbol& sym : kSymbols) {
    if (at_end ? s.ends_with(sym.utf8) : s.starts_with(sym.utf8)) return sym.currency;
  }
  return std::nullopt;
}

// Length in bytes, as the callers cut UTF-8 text with it: 1 for "$", 2 for "£", 3 for "€". A
// currency without an entry gives 0.
std::size_t SymbolLength(Currency c) {
  for (const Symbol& sym : kSymbols) {
    if (sym.currency == c) return sym.utf8.size();
  }
  return 0;
}

// All digits, or in English also digit groups "1,234,567".
bool WholePart(std::string_view part, Lang lang) {
  if (part.empty()) return false;
  bool plain = true;
  for (char c : part) plain = plain && IsDigit(c);
  if (plain) return true;
  if (lang != Lang::En) return false;
  std::size_t start = 0;
  for (std::size_t k = 0;; ++k) {
    const std::size_t comma = part.find(',', start);
    const std::string_view g = part.substr(start, comma == part.npos ? part.npos : comma - start);
    // The first group has one to three digits and later ones exactly three: "1,234,567" passes,
    // while "1,23", "1234,567" and a leading or trailing comma fail.
    if (g.empty() || (k == 0 ? g.size() > 3 : g.size() != 3)) return false;
    for (char c : g) {
      if (!IsDigit(c)) return false;
    }
    if (comma == part.npos) return true;
    start = comma + 1;
  }
}

// "12.50" in English or "12,50" in French as words with the name and the cents; none when the
// amount has not that shape.
std::optional<std::string> WithCents(std::string_view amount, Currency currency, Lang lang) {
  // nullopt here is no failure of the word: currency goes on to read the amount as a whole.
  if (currency == Currency::Cent || (lang != Lang::En && lang != Lang::Fr)) return std::nullopt;
  const char sep = lang == Lang::En ? '.' : ',';
  const std::size_t n = amount.size();
  // At least four characters, so that one is left before the separator and two cent digits.
  // "12.50" has n = 5, a period at index 2 and the whole part "12".
  if (n < 4 || amount[n - 3] != sep || !IsDigit(amount[n - 2]) || !IsDigit(amount[n - 1])) {
    return std::nullopt;
  }
  const std::string_view part = amount.substr(0, n - 3);
  if (!WholePart(part, lang)) return std::nullopt;
  auto spoken = numbers::number_words(part, lang);
  if (!spoken) return std::nullopt;
  const std::string& words = spoken->first;
  const auto [singular, plural] = name(currency, lang);
  std::string text = with_name(words, words == "1" ? singular : plural, lang);
  const std::string_view cents_digits = amount.substr(n - 2);
  // Must come before the test for a zero whole part: "0.00" then keeps the currency's name instead
  // of turning into "0 cents".
  if (cents_digits == "00") return text;
  // Drops a leading zero, so "05" is read as "5".
  const std::string_view cents = cents_digits[0] == '0' ? cents_digits.substr(1) : cents_digits;
  const std::string_view cents_word =
      (lang == Lang::Fr && currency == Currency::Euro) ? "centimes" : "cents";
  // With nothing but cents the currency's name is left out: "$0.50" gives "50 cents".
  if (words == "0") return std::string(cents) + " " + std::string(cents_word);
  return text + (lang == Lang::En ? " and " : " et ") + std::string(cents) + " " +
         std::string(cents_word);
}

}  // namespace

std::pair<std::string_view, std::string_view> name(Currency currency, Lang lang) {
  return kNames[static_cast<std::size_t>(currency)][lang.value()];
}

std::optional<std::pair<Currency, std::string_view>> split_symbol(std::string_view core,
                                                                  Lang lang) {
  if (lang == Lang::Pt && core.size() >= 2 && core.starts_with("R$")) {
    return std::pair{Currency::Real, core.substr(2)};
  }
  // A leading symbol wins over a trailing one. The amount returned may be empty or not a number;
  // the callers find that out from number_words.
  if (auto c = SymbolAt(core, false)) return std::pair{*c, core.substr(SymbolLength(*c))};
  if (auto c = SymbolAt(core, true)) {
    return std::pair{*c, core.substr(0, core.size() - SymbolLength(*c))};
  }
  return std::nullopt;
}

std::string with_name(std::string_view words, std::string_view name, Lang lang) {
  for (std::string_view phrase : kDePhrases[lang.value()]) {
    // The empty slots have to be skipped: every string ends with an empty one, so without this
    // test English and German amounts would get "de" too.
    if (phrase.empty() || !words.ends_with(phrase)) continue;
    if (lang == Lang::Fr) {
      // French elides before a vowel: "5 millions" gives "5 millions d'euros" but "5 millions de
      // dollars". "mille" is not among the phrases, so "5 mille euros" takes no "de".
      const bool vowel =
          !name.empty() && (std::string_view("aeiou").find(name[0]) != std::string_view::npos ||
                            name.starts_with("\u00E9"));
      if (vowel) return std::string(words) + " d'" + std::string(name);
    }
    return std::string(words) + " de " + std::string(name);
  }
  return std::string(words) + " " + std::string(name);
}

std::optional<std::string> with_scale(std::string_view amount, std::string_view scale_word,
                                      Currency currency, Lang lang) {
  auto spoken = numbers::number_words(amount, lang);
  // Punctuation left over inside the amount would end up between number and scale, so such an
  // amount is refused.
  if (!spoken || !spoken->second.empty()) return std::nullopt;
  return with_name(spoken->first + " " + std::string(scale_word), name(currency, lang).second,
                   lang);
}

std::optional<std::string> currency(std::string_view word, Lang lang) {
  const auto [core, rest] = split_suffix(word);
  // "-$5" reads as "$-5".
  if (core.size() > 1 && core[0] == '-') {
    // The sign moves behind the symbol so that split_symbol finds the symbol in front. The rebuilt
    // word starts with the symbol, not with "-", so the recursion goes one level deep. The
    // punctuation is put back because the inner call splits it off again.
    const std::string_view after = core.substr(1);
    std::size_t sym = 0;
    if (lang == Lang::Pt && after.starts_with("R$")) {
      sym = 2;
    } else if (auto c = SymbolAt(after, false)) {
      sym = SymbolLength(*c);
    }
    if (sym > 0) {
      const std::string moved = std::string(after.substr(0, sym)) + "-" +
                                std::string(after.substr(sym)) + std::string(rest);
      return currency(moved, lang);
    }
  }
  const auto split = split_symbol(core, lang);
  if (!split) return std::nullopt;
  const auto [cur, amount] = *split;

  if (lang == Lang::En) {
    for (const Suffix& s : kEnglishSuffixes) {
      // The digit before the suffix keeps "$5km" from being read as millions. The size test comes
      // first so that the index stays in range.
      if (amount.size() > s.text.size() && amount.ends_with(s.text) &&
          IsDigit(amount[amount.size() - s.text.size() - 1])) {
        auto text = with_scale(amount.substr(0, amount.size() - s.text.size()), s.scale, cur, lang);
        // A suffix that matched settles the matter: if the number before it cannot be read, the
        // word is left alone and no other reading is tried.
        if (!text) return std::nullopt;
        return *text + std::string(rest);
      }
    }
  }
  if (auto text = WithCents(amount, cur, lang)) return *text + std::string(rest);

  auto spoken = numbers::number_words(amount, lang);
  if (!spoken) return std::nullopt;
  const auto [singular, plural] = name(cur, lang);
  // Punctuation inside the amount ("5.€") is kept before the word's own.
  return with_name(spoken->first, amount == "1" ? singular : plural, lang) +
         std::string(spoken->second) + std::string(rest);
}

std::optional<std::pair<std::string, std::size_t>> scaled(std::span<const std::string_view> words,
                                                          Lang lang) {
  if (words.size() < 2) return std::nullopt;
  const auto split = split_symbol(words[0], lang);
  if (!split) return std::nullopt;
  const auto [core, rest] = split_suffix(words[1]);
  std::string_view scale;
  if (lang == Lang::Pt && (core == "mi" || core == "bi")) {
    // The Portuguese short forms agree with the amount: "R$1 mi" takes "milhão" and "R$5 mi" takes
    // "milhões". Both are followed by "de" and the plural name.
    const bool one = split->second == "1";
    scale = core == "mi" ? (one ? "milhão" : "milhões") : (one ? "bilhão" : "bilhões");
  } else {
    for (std::string_view w : kScaleWords[lang.value()]) {
      if (!w.empty() && w == core) scale = w;
    }
  }
  if (scale.empty()) return std::nullopt;
  auto text = with_scale(split->second, scale, split->first, lang);
  if (!text) return std::nullopt;
  // Only the punctuation after the scale word is carried over, and 2 tells the caller that both
  // words are used up.
  return std::pair{*text + std::string(rest), std::size_t{2}};
}

}  // namespace talvo::preprocess::rewrite::currency
