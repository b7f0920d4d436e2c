#include "preprocess/rewrite/tlds.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "preprocess/unicode.h"

namespace talvo::preprocess::rewrite::tlds {
namespace {

constexpr std::string_view kTlds[] = {
#include "preprocess/rewrite/tlds_table.inc"
};
static_assert(std::size(kTlds) == 1438);

// The longest entry; anything longer cannot match and is not upper-cased.
constexpr std::size_t kLongest = [] {
  std::size_t n = 0;
  for (std::string_view t : kTlds) n = std::max(n, t.size());
  return n;
}();

// kFirst[c] .. kFirst[c + 1]: the entries whose first byte is c (the list is in byte order).
constexpr std::array<uint16_t, 257> kFirst = [] {
  std::array<uint16_t, 257> first{};
  std::size_t i = 0;
  for (std::size_t c = 0; c < 256; ++c) {
    first[c] = static_cast<uint16_t>(i);
    while (i < std::size(kTlds) && static_cast<unsigned char>(kTlds[i][0]) == c) ++i;
  }
  first[256] = static_cast<uint16_t>(i);
  return first;
}();
static_assert(kFirst[256] == std::size(kTlds));

bool Find(std::string_view upper) {
  const auto c = static_cast<unsigned char>(upper[0]);
  const auto* begin = std::begin(kTlds) + kFirst[c];
  const auto* end = std::begin(kTlds) + kFirst[c + 1];
  return std::binary_search(begin, end, upper);
}

}  // namespace

bool is_tld(std::string_view label) {
  if (label.empty() || label.size() > 4 * kLongest) return false;
  // ASCII labels are upper-cased on the stack; others take ICU's full mapping (which may turn
  // a non-ASCII letter into an ASCII one).
  char buf[kLongest];
  bool ascii = label.size() <= kLongest;
  for (std::size_t i = 0; ascii && i < label.size(); ++i) {
    const char c = label[i];
    ascii = static_cast<unsigned char>(c) < 0x80;
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  if (ascii) {
    return Find(std::string_view(buf, label.size()));
  }
  const std::string upper = unicode::to_upper(label);
  return !upper.empty() && Find(upper);
}

}  // namespace talvo::preprocess::rewrite::tlds
