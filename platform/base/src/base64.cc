/*
 * Decodes four characters at a time through a lookup table built at compile time. Each group
 * gathers 24 bits, and the padding of the last group decides whether it yields three, two or one
 * bytes.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

// Bytes outside the alphabet map to -1. That includes '=', so misplaced padding fails the lookup.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kTable = MakeTable();

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t padding = 0;
    if (last) {
      // At most two are counted: in "Z===" the '=' at index 1 is still looked up and refused.
      if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint32_t value = 0;
      if (j < 4 - padding) {
        const int8_t v = kTable[static_cast<uint8_t>(text[i + j])];
        if (v < 0) return std::nullopt;
        value = static_cast<uint32_t>(v);
      }
      // "Zm8=" gathers 25, 38, 60 and 0 into 0x666F00, which gives "fo".
      group = (group << 6) | value;
    }
    // Bits below the last whole byte must be zero, so every byte string has one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace base
