/*
 * Supplies the character tests, case mapping, UTF-8 conversion and whitespace splitting used on
 * text. The class tests answer ASCII directly and ask ICU about the rest. Decoding rests on
 * decode_at, which turns malformed bytes into U+FFFD and still moves forward, so the loops built
 * on it finish on any input. trim_whitespace and split_whitespace return views into their
 * argument, which must outlive them.
 */
#include "preprocess/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace talvo::preprocess::unicode {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds the case without letting neighbours in: '@' becomes 0x60, just below 'a',
// and '[' becomes 0x7B, just above 'z'.
bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_alpha(c);
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) !=
         0;
}

char32_t to_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  // This is ICU's one-to-one mapping, so U+00DF stays as it is, while the string overload below
  // uses the full mapping and turns it into "SS".
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules 'I' would become a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ICU's macro takes int32 lengths; it is fed at most a window that holds one sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // `i` must be below s.size(), because p[0] is read before any length check.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  if (p[0] < 0x80) return {p[0], 1};
  int32_t len = static_cast<int32_t>(std::min<std::size_t>(s.size() - i, 4));
  int32_t j = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(p, j, len, c);
  return {static_cast<char32_t>(c), static_cast<std::size_t>(j)};
}

namespace {

// Code point ending at s[end - 1] and its length; falls back to one byte when ill-formed.
std::pair<char32_t, std::size_t> Prev(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  auto [c, n] = decode_at(s, start);
  // The decoded sequence must end exactly at `end`. For an 'A' followed by a stray 0x80, stepping
  // back reaches 'A' with length 1, which falls short, so the stray byte is reported alone as
  // U+FFFD.
  if (start + n != end) return {0xFFFD, 1};
  return {c, n};
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    auto [c, n] = decode_at(text, b);
    if (!is_whitespace(c)) break;
    b += n;
  }
  // Text made up of whitespace has already brought b up to e, so this loop is skipped and the
  // result is empty. The same test keeps `end` above zero for Prev.
  while (e > b) {
    auto [c, n] = Prev(text, e);
    if (!is_whitespace(c)) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto [c, n] = decode_at(text, i);
    if (is_whitespace(c)) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of the text meets no closing whitespace and is added here.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound and the string
  // does not grow again.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    const auto [c, n] = decode_at(text, i);
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) { base::AppendUtf8(out, c); }

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace talvo::preprocess::unicode
