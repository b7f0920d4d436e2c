/*
 * Encodes, checks and repairs UTF-8. IsValidUtf8 and Utf8Lossy both walk the text with
 * ValidSequenceAt, which gives the length of a valid sequence or, on failure, how many bytes one
 * replacement covers. Neither length is zero when used to advance, so the loops end.
 */
#include "base/utf8.h"

#include <cstddef>

namespace base {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `*subpart` set to the length of the
// maximal invalid subpart to replace.
size_t ValidSequenceAt(const unsigned char* s, size_t n, size_t i, size_t* subpart) {
  unsigned char b = s[i];
  *subpart = 1;
  if (b < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    // The same for four bytes: F0 needs 90 or more to be shortest, and F4 at most 8F to stay
    // within U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // Text ending in E2 82 stops here with *subpart at 2, so one U+FFFD replaces both bytes.
    if (i + k >= n) return 0;
    unsigned char c = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    *subpart = k + 1;
  }
  return len;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 4, 6 and 6 bits and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, sub;
  while (i < text.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidSequenceAt(s, text.size(), i, &sub);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Utf8Lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, sub;
  while (i < bytes.size()) {
    size_t len = ValidSequenceAt(s, bytes.size(), i, &sub);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += sub;
    }
  }
  return out;
}

}  // namespace base
