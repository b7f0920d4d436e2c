#pragma once

#include <string>
#include <string_view>

// Unicode character properties, case mapping and UTF-8 conversion for the text front end,
// served by ICU with ASCII fast paths.
namespace talvo::preprocess::unicode {

bool is_ascii_digit(char32_t c);
bool is_ascii_alpha(char32_t c);
bool is_ascii_punctuation(char32_t c);

// The White_Space property.
bool is_whitespace(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// Simple (one-character) upper-casing.
char32_t to_upper(char32_t c);

// Full Unicode lower-casing of a UTF-8 string (root locale).
std::string to_lower(std::string_view text);

// Decodes UTF-8; every ill-formed sequence becomes U+FFFD, so any byte string is accepted.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

}  // namespace talvo::preprocess::unicode
