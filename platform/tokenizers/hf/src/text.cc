/*
 * Steps through UTF-8 text and classifies code points. The two white space skippers move by whole
 * characters through NextCodePoint and ask IsWhitespace about each. Several predicates answer
 * ASCII by plain comparisons and turn to ICU data beyond it; IsPunctuation and IsMarkOfUnicode9
 * also use AssignedAfter to leave out characters newer than the Unicode version they follow.
 */
#include "text.h"

#include <unicode/uchar.h>

namespace hf_tokenizers {

char32_t NextCodePoint(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char b = s[pos];
  if (b < 0x80) {
    ++pos;
    return b;
  }
  size_t len = CodePointLength(b);
  if (pos + len > text.size()) {  // never for validated text; stay in bounds regardless
    ++pos;
    return 0xFFFD;
  }
  // The lead byte keeps 5, 4 or 3 payload bits by length, and each continuation byte adds 6. E2 82
  // AC gives 0x2, then 0x82, then 0x20AC.
  char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (s[pos + i] & 0x3F);
  pos += len;
  return c;
}





size_t SkipWhitespace(std::string_view text, size_t pos, size_t limit) {
  while (pos < limit) {
    // Decodes on a copy, so that pos stays before the first character that is not white space.
    size_t next = pos;
    if (!IsWhitespace(NextCodePoint(text, next))) break;
    pos = next;
  }
  return pos;
}

size_t SkipWhitespaceBack(std::string_view text, size_t pos, size_t floor) {
  while (pos > floor) {
    // Backs over continuation bytes (10xxxxxx) to the lead byte, but not below floor, then decodes
    // forward from there.
    size_t start = pos - 1;
    while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t at = start;
    if (!IsWhitespace(NextCodePoint(text, at))) break;
    pos = start;
  }
  return pos;
}

bool IsWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool IsAlphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '[' (0x5B)
  // becomes 0x7B, past 'z'.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool IsNumeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool IsMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool IsWordChar(char32_t c) {
  if (c < 0x80) return IsAlphanumeric(c) || c == '_';
  return IsAlphabetic(c) || c == 0x200C || c == 0x200D ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) !=
             0;
}

bool IsPunctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  // The format's reference reader knows punctuation as of Unicode 8.0: marks added since
  // are words to it, and so are two that have changed category since (found by comparing
  // every code point with it).
  if (c == 0x166D || c == 0x111C9) return true;  // Po in Unicode 8.0
  if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) == 0) return false;
  return !AssignedAfter(c, 8, 0);
}

bool IsMarkOfUnicode9(char32_t c) {
  if (c == 0x1CF2 || c == 0x1CF3) return true;  // Mc in Unicode 9.0, Lo since
  if (c == 0x111C9) return false;               // Po in Unicode 9.0, Mn since
  return IsMark(c) && !AssignedAfter(c, 9, 0);
}

bool AssignedAfter(char32_t c, int major, int minor) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // ICU gives unassigned code points age 0.0, so they yield false. Against 8.0, age 8.0 is false
  // and 9.0 is true.
  return age[0] > major || (age[0] == major && age[1] > minor);
}

}  // namespace hf_tokenizers
