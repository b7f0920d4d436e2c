#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Full Unicode upper-casing of a UTF-8 string (root locale): "ß" becomes "SS".
std::string to_upper(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_whitespace(std::string_view text);
// The words of a text: the non-empty runs between White_Space characters.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The character starting at byte `i` of `text` and its length in bytes; an ill-formed sequence
// reads as U+FFFD of the length that decode_utf8 gives it. Requires i < text.size().
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i);

// Decodes UTF-8; every ill-formed sequence becomes U+FFFD, so any byte string is accepted.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

}  // namespace talvo::preprocess::unicode
