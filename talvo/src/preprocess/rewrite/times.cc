/*
 * Turns a clock time into spoken wording: parse cuts the word into hour, minutes, separator and
 * remainder, and times picks the accepted separators and the phrasing by language. The views in
 * Parsed point into the caller's text, so that text must outlive them. A word that does not fit
 * yields nullopt.
 */
#include "preprocess/rewrite/times.h"

#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::times {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Parsed> parse(std::string_view word, std::string_view separators) {
  std::size_t h = 0;
  while (h < 2 && h < word.size() && IsDigit(word[h])) ++h;
  // The size test comes before word[h] is read, so a bare "12" is refused here. In "123:45" the
  // scan stops after two digits and '3' is no separator.
  if (h == 0 || h >= word.size() || separators.find(word[h]) == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t m = h + 1;
  std::size_t end = m;
  while (end < word.size() && end - m < 4 && IsDigit(word[end])) ++end;
  if (end - m < 2) return std::nullopt;
  std::string_view hour = word.substr(0, h);
  if (hour.size() == 2 && hour[0] == '0') hour.remove_prefix(1);
  return Parsed{hour, word.substr(m, end - m), word[h], word.substr(end)};
}

std::optional<std::string> times(std::string_view word, Lang lang) {
  switch (lang.value()) {
    case Lang::En: {
      auto t = parse(word, ":.");
      if (!t) return std::nullopt;
      std::string_view marker;
      for (std::string_view m : {"AM", "PM", "am", "pm"}) {
        if (t->rest.starts_with(m)) marker = m;
      }
      const std::string_view rest = t->rest.substr(marker.size());
      // "7.15" could as well be a decimal, so a dot needs a marker: "7.15pm" becomes "7-15 PM".
      if (!suffix(rest) || (t->separator == '.' && marker.empty())) return std::nullopt;
      std::string text(t->hour);
      if (t->minutes != "00") text += "-" + std::string(t->minutes);
      if (!marker.empty()) {
        text += ' ';
        // Clearing bit 0x20 upper-cases an ASCII letter: 'p' (0x70) becomes 'P' (0x50).
        text.push_back(static_cast<char>(marker[0] & ~0x20));
        text.push_back('M');
      }
      return text + std::string(rest);
    }
    case Lang::Fr: {
      auto t = parse(word, ":hH");
      if (!t || !suffix(t->rest)) return std::nullopt;
      return std::string(t->hour) + "h" + std::string(t->minutes) + std::string(t->rest);
    }
    case Lang::De: {
      auto t = parse(word, ":.");
      if (!t || !suffix(t->rest)) return std::nullopt;
      if (t->minutes == "00") return std::string(t->hour) + " Uhr" + std::string(t->rest);
      return std::string(t->hour) + " Uhr " + std::string(t->minutes) + std::string(t->rest);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace talvo::preprocess::rewrite::times
