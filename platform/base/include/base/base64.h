#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Standard base64 (RFC 4648 alphabet, '=' padding required to a multiple of four characters).
// Nothing for malformed text: a character outside the alphabet, bad padding, or non-zero bits
// left over in the last character (so every byte string has exactly one encoding).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
