/*
 * Converts between UTF-8 and code points and classifies code points with ICU. Malformed text and
 * values with no UTF-8 form raise std::invalid_argument, while classification accepts any value.
 */
#include "unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <stdexcept>

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string& utf8) {
  std::vector<uint32_t> cpts;
  cpts.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  // U8_NEXT works here with 32-bit offsets, so a size that does not survive the cast is refused
  // before any decoding.
  if (static_cast<size_t>(length) != utf8.size()) {
    throw std::invalid_argument("unicode_cpts_from_utf8: text too long");
  }
  int32_t offset = 0;
  while (offset < length) {
    // U8_NEXT moves offset even when the sequence is bad, so the start is kept for the message.
    const int32_t start = offset;
    UChar32 cp;
    U8_NEXT(bytes, offset, length, cp);
    if (cp < 0) {
      throw std::invalid_argument("invalid UTF-8 sequence at byte " + std::to_string(start));
    }
    cpts.push_back(static_cast<uint32_t>(cp));
  }
  return cpts;
}

codepoint_flags unicode_cpt_flags(uint32_t cp) {
  codepoint_flags flags;
  if (cp > 0x10FFFF) return flags;
  const auto c = static_cast<UChar32>(cp);
  flags.is_whitespace = u_isUWhiteSpace(c);
  // u_ispunct tests for general category P, so '$' and '+', which are symbols, do not count.
  flags.is_punctuation = u_ispunct(c);
  return flags;
}

std::string unicode_cpt_to_utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates lie inside the three-byte range, so they need a refusal of their own.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      throw std::invalid_argument("unicode_cpt_to_utf8: surrogate code point");
    }
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw std::invalid_argument("unicode_cpt_to_utf8: code point past U+10FFFF");
  }
  return out;
}
