#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace hf_tokenizers {

// UTF-8 and character classes as the tokenizer.json format defines them (the character
// predicates of its reference implementation, answered from ICU's Unicode data).

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t NextCodePoint(std::string_view text, size_t& pos);
// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
inline size_t CodePointLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
using base::IsValidUtf8;
using base::Utf8Lossy;

// End of the white space that starts at `pos` (no further than `limit`).
size_t SkipWhitespace(std::string_view text, size_t pos, size_t limit);
// Start of the white space that ends at `pos` (no further back than `floor`).
size_t SkipWhitespaceBack(std::string_view text, size_t pos, size_t floor);

bool IsWhitespace(char32_t c);  // White_Space property
bool IsAlphabetic(char32_t c);  // Alphabetic property
bool IsNumeric(char32_t c);     // general categories Nd, Nl, No
bool IsLetter(char32_t c);      // general categories L*
bool IsMark(char32_t c);        // general categories M*
// A mark (M*) as Unicode 9.0 has it, the data of the reference reader's StripAccents.
bool IsMarkOfUnicode9(char32_t c);
bool IsPunctuation(char32_t c);  // P* as of Unicode 8.0, or ASCII punctuation
// Whether `c` was assigned in a Unicode version after major.minor (never for unassigned ones).
bool AssignedAfter(char32_t c, int major, int minor);
inline bool IsAlphanumeric(char32_t c) { return IsAlphabetic(c) || IsNumeric(c); }
// A character of `\w`: alphabetic, a mark, a decimal digit, connector punctuation or a joiner.
bool IsWordChar(char32_t c);

}  // namespace hf_tokenizers
