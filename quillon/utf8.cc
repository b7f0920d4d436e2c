/*
 * Validates UTF-8 by decoding each sequence and testing the resulting code point, stopping at the
 * first bad one.
 */
#include "utf8.h"

#include <cstdint>

namespace quillon {

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    uint32_t min;
    uint32_t cp;
    if ((lead & 0xe0) == 0xc0) {
      length = 2, min = 0x80, cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, min = 0x800, cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    // Comes before any p[i] is read, so a truncated sequence cannot lead past the end.
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, so this overlong slash is
    // refused.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += length;
  }
  return true;
}

}  // namespace quillon
