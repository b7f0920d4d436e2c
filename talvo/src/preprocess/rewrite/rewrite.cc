#include "preprocess/rewrite/rewrite.h"

#include <algorithm>
#include <span>
#include <vector>

#include "preprocess/normalize.h"
#include "preprocess/rewrite/abbreviations.h"
#include "preprocess/rewrite/currency.h"
#include "preprocess/rewrite/dashed_digits.h"
#include "preprocess/rewrite/dates.h"
#include "preprocess/rewrite/elongations.h"
#include "preprocess/rewrite/emails.h"
#include "preprocess/rewrite/numbers.h"
#include "preprocess/rewrite/phones.h"
#include "preprocess/rewrite/times.h"
#include "preprocess/rewrite/urls.h"
#include "preprocess/spell_symbols.h"

namespace talvo::preprocess::rewrite {
namespace {

using WordRewriter = std::optional<std::string> (*)(std::string_view, Lang);

struct WordStage {
  uint32_t flag;
  WordRewriter rewrite;
};

std::optional<std::string> Dates(std::string_view word, Lang) { return dates::dates(word); }

// Single-word rewriters in the order that settles overlaps between them: a plain number is a
// number before it can be a phone number or a time.
constexpr WordStage kWordStages[] = {
    {Normalize::kNumbers, &numbers::numbers},
    {Normalize::kCurrency, &currency::currency},
    {Normalize::kDashedDigits, &dashed_digits::dashed_digits},
    {Normalize::kEmails, &emails::emails},
    {Normalize::kUrls, &urls::urls},
    {Normalize::kAbbreviations, &abbreviations::abbreviations},
    {Normalize::kElongations, &elongations::elongations},
    {Normalize::kPhones, &phones::phones},
    {Normalize::kTimes, &times::times},
    {Normalize::kDates, &Dates},
};

using Claim = std::optional<std::pair<std::string, std::size_t>>;

// The rewriters over several words, tried at each word before the single-word ones; the first
// claim wins. `previous` is the text produced for the word before; `digit_run` is false inside a
// run of years that digit_run has already declined.
Claim ClaimWords(std::span<const std::string_view> words, std::string_view previous, Lang lang,
                 uint32_t flags, bool digit_run) {
  Claim claim;
  if (flags & Normalize::kCurrency) claim = currency::scaled(words, lang);
  if (!claim && (flags & Normalize::kNumbers)) {
    if (digit_run) claim = numbers::digit_run(words, lang);
    if (!claim) claim = numbers::ending_in(previous, words, lang);
  }
  if (!claim && (flags & Normalize::kAbbreviations)) claim = abbreviations::ranks(words, lang);
  return claim;
}

std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t sp = text.find(' ', start);
    if (sp == std::string_view::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
}

}  // namespace

std::string rewrite_text(std::string_view text, Lang lang, uint32_t flags) {
  const std::vector<std::string_view> words = SplitSpaces(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  std::size_t last = 0;  // where the text produced for the previous word starts in `out`
  // A declined run of years is declined again at each of its words; checking them all would
  // make a long list of years quadratic.
  std::size_t years_end = 0;
  while (i < words.size()) {
    const std::string_view previous = std::string_view(out).substr(last);
    const std::span<const std::string_view> rest = std::span(words).subspan(i);
    const bool digit_run = i >= years_end;
    Claim claimed = ClaimWords(rest, previous, lang, flags, digit_run);
    if (!claimed && digit_run && (flags & Normalize::kNumbers)) {
      if (const std::size_t years = numbers::year_run(rest); years >= 3) years_end = i + years;
    }
    if (i > 0) out.push_back(' ');
    last = out.size();
    if (claimed) {
      out += claimed->first;
      i += std::max<std::size_t>(claimed->second, 1);
      continue;
    }
    if (auto word = rewrite_word(words[i], lang, flags)) {
      out += *word;
    } else {
      out += spell_symbols(words[i], lang, flags);
    }
    ++i;
  }
  return out;
}

std::optional<std::string> rewrite_word(std::string_view word, Lang lang, uint32_t flags) {
  for (const WordStage& stage : kWordStages) {
    if ((flags & stage.flag) == 0) continue;
    if (auto text = stage.rewrite(word, lang)) return text;
  }
  return std::nullopt;
}

bool is_sentence_punctuation(char32_t c) {
  return c == '!' || c == '?' || c == '.' || c == ':' || c == ',' || c == ';' || c == 0x2026;
}

std::pair<std::string_view, std::string_view> split_suffix(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0) {
    const char last = word[end - 1];
    if (last == '!' || last == '?' || last == '.' || last == ':' || last == ',' || last == ';') {
      --end;
    } else if (end >= 3 && word.compare(end - 3, 3, "\xE2\x80\xA6") == 0) {  // U+2026
      end -= 3;
    } else {
      break;
    }
  }
  return {word.substr(0, end), word.substr(end)};
}

std::optional<std::string_view> suffix(std::string_view text) {
  if (split_suffix(text).first.empty()) return text;
  return std::nullopt;
}

std::string spell_short(std::string word) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  if (word.size() == 2 && static_cast<unsigned char>(word[0]) < 0x80 &&
      static_cast<unsigned char>(word[1]) < 0x80) {
    return std::string{upper(word[0]), '-', upper(word[1])};
  }
  if (word == "www" || word == "WWW") return "W-W-W";
  return word;
}

}  // namespace talvo::preprocess::rewrite
