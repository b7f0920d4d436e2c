/*
 * Converts UTF-8 to UTF-16 and splits UTF-16 text into user-perceived characters. The two
 * functions share no state, but both count in UTF-16 units, so the ranges of the second index
 * directly into a string made by the first.
 */
#include "apple/cf_string.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/utf8.h"

namespace apple::cf {

std::optional<std::u16string> StringFromUtf8(std::string_view utf8) {
  // The decoding below reads continuation bytes without bounds or range checks, so ill-formed
  // input has to be turned away here.
  if (!base::IsValidUtf8(utf8)) return std::nullopt;
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    for (int k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D
      // give 0xD83D and low ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::vector<UnitRange> ComposedCharacterSequences(std::u16string_view text) {
  std::vector<UnitRange> ranges;
  if (text.empty()) return ranges;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator) {
    // Without ICU's break data each unit (a surrogate pair kept whole) is a sequence.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = i + 1;
      if (end < text.size() && (text[i] & 0xFC00) == 0xD800 && (text[end] & 0xFC00) == 0xDC00) {
        ++end;
      }
      ranges.push_back({i, end});
      i = end;
    }
    return ranges;
  }
  // Read-only alias: the text is not copied.
  const icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
  iterator->setText(alias);
  int32_t begin = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       begin = end, end = iterator->next()) {
    // Boundaries are unit offsets and each range begins where the last ended, so the ranges cover
    // the text without gaps.
    ranges.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
  }
  return ranges;
}

}  // namespace apple::cf
