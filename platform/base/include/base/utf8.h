#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends the UTF-8 encoding of the scalar value `c` (not a surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

// `bytes` with each ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart
// (the Unicode standard's recommended practice).
std::string Utf8Lossy(std::string_view bytes);

}  // namespace base
