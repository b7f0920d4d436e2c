/*
 * Decodes four characters at a time into a 24-bit group through a lookup table, where -1 marks
 * characters outside the alphabet. On failure, out may hold the groups decoded so far.
 */
#include "base64.h"

#include <array>

namespace hf_tokenizers {

bool DecodeBase64(std::string_view text, std::string& out) {
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int value;
      // Padding is accepted only in the last two places of the final group. "QQ==" gives the group
      // 0x410000 and pad 2, so just the byte 0x41 is written.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        value = 0;
      } else {
        if (pad) return false;
        value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) return false;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return true;
}

}  // namespace hf_tokenizers
