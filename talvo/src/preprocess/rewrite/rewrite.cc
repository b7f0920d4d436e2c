#include "preprocess/rewrite/rewrite.h"

#include <algorithm>
#include <span>
#include <vector>

#include "preprocess/normalize.h"
#include "preprocess/rewrite/abbreviations.h"
#include "preprocess/rewrite/elongations.h"
#include "preprocess/spell_symbols.h"

namespace talvo::preprocess::rewrite {
namespace {

using WordRewriter = std::optional<std::string> (*)(std::string_view, Lang);

struct WordStage {
  uint32_t flag;
  WordRewriter rewrite;
};

// Single-word rewriters in the order that settles overlaps between them. Numbers, currency,
// dashed digits, e-mail addresses, URLs, phone numbers, times and dates take their places
// (by flag) as they are added; until then their flags select nothing here.
constexpr WordStage kWordStages[] = {
    {Normalize::kAbbreviations, &abbreviations::abbreviations},
    {Normalize::kElongations, &elongations::elongations},
};

using MultiRewriter =
    std::optional<std::pair<std::string, std::size_t>> (*)(std::span<const std::string_view>, Lang);

struct MultiStage {
  uint32_t flag;
  MultiRewriter rewrite;
};

// Rewriters over several words, tried at each word before the single-word ones.
constexpr MultiStage kMultiStages[] = {
    {Normalize::kAbbreviations, &abbreviations::ranks},
};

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
  while (i < words.size()) {
    if (i > 0) out.push_back(' ');
    std::optional<std::pair<std::string, std::size_t>> claimed;
    for (const MultiStage& stage : kMultiStages) {
      if ((flags & stage.flag) == 0) continue;
      claimed = stage.rewrite(std::span(words).subspan(i), lang);
      if (claimed) break;
    }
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
