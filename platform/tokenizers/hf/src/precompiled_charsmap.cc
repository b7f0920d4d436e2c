/*
 * Normalizes text with a precompiled table of rules: a trie packed in 32-bit units that leads to
 * zero-terminated replacement strings. The constructor unpacks the blob and caches the rules for
 * single ASCII characters. Normalize then walks the text, using that cache where it can and
 * otherwise asking Transform about a whole grapheme, then about its characters one by one.
 * Whatever has no rule is copied unchanged.
 */
#include "precompiled_charsmap.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "error.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

bool HasLeaf(uint32_t unit) { return (unit >> 8) & 1; }
uint32_t Value(uint32_t unit) { return unit & ((1u << 31) - 1); }
// Keeps bit 31 along with the label byte, so a unit with that bit set never equals an input byte
// and cannot be taken for a transition.
uint32_t Label(uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bit 9 selects a coarser scale: (512 >> 6) is 8, so the upper bits are shifted left by 8 more.
// Upper bits of 3 mean offset 3 without the flag and 768 with it.
uint32_t Offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

// Grapheme boundaries come from ICU; a break iterator is not thread-safe, so each thread
// keeps its own.
icu::BreakIterator* ThreadGraphemeIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  if (!iterator) throw TokenizerError("ICU has no grapheme break rules");
  return iterator.get();
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

// The blob is a little-endian trie size in bytes, the trie units, then the replacement strings. A
// size of 8 means two units, with the strings starting at byte 12. At least one unit is required
// because Transform reads units_[0] unconditionally.
PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob) {
  if (blob.size() < 4) throw TokenizerError("precompiled_charsmap is too short");
  uint32_t trie_size = static_cast<uint8_t>(blob[0]) | static_cast<uint8_t>(blob[1]) << 8 |
                       static_cast<uint8_t>(blob[2]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(blob[3])) << 24;
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4 || trie_size == 0) {
    throw TokenizerError("precompiled_charsmap has a bad trie size");
  }
  units_.resize(trie_size / 4);
  for (size_t i = 0; i < units_.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(blob.data() + 4 + 4 * i);
    units_[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  replacements_ = std::string(blob.substr(4 + trie_size));
  // Needs units_ and replacements_ filled already, since Transform reads both.
  for (int c = 0; c < 128; ++c) {
    char ch = static_cast<char>(c);
    if (auto rule = Transform(std::string_view(&ch, 1))) ascii_rules_[c] = std::string(*rule);
  }
}

// Follows `key` byte by byte, using XOR to reach each next unit and checking the range before each
// read. It returns at the first leaf, so a rule for a prefix of `key` answers for all of it. No
// match gives nullopt, while an empty view means the text is deleted. The view points into
// replacements_.
std::optional<std::string_view> PrecompiledCharsmap::Transform(std::string_view key) const {
  size_t node = Offset(units_[0]);
  for (char ch : key) {
    auto c = static_cast<uint8_t>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    uint32_t unit = units_[node];
    if (Label(unit) != c) return std::nullopt;
    node ^= Offset(unit);
    if (node >= units_.size()) return std::nullopt;
    if (HasLeaf(unit)) {
      size_t index = Value(units_[node]);
      if (index >= replacements_.size()) return std::string_view();
      std::string_view rest(replacements_.data() + index, replacements_.size() - index);
      return rest.substr(0, rest.find('\0'));
    }
  }
  return std::nullopt;
}

std::string PrecompiledCharsmap::Normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  icu::BreakIterator* graphemes = ThreadGraphemeIterator();
  graphemes->setText(utext.get(), status);
  if (U_FAILURE(status)) throw TokenizerError("cannot find grapheme boundaries");
  const size_t n = text.size();
  auto ascii = [&](size_t i) { return i >= n || static_cast<uint8_t>(text[i]) < 0x80; };
  size_t begin = 0;
  while (begin < n) {
    auto c = static_cast<uint8_t>(text[begin]);
    // The next character must be ASCII too, because a combining mark would belong to this one: "e"
    // followed by U+0301 has to be looked up as one grapheme. CR LF is likewise a single grapheme.
    if (c < 0x80 && ascii(begin + 1) && !(c == '\r' && begin + 1 < n && text[begin + 1] == '\n')) {
      // Between two ASCII characters there is always a grapheme boundary (but CR LF).
      if (const auto& rule = ascii_rules_[c]) {
        out.append(*rule);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++begin;
      continue;
    }
    // The result is clamped to the text and moves at least one byte, so the loop always advances.
    int32_t next = graphemes->following(static_cast<int32_t>(begin));
    size_t end = next == icu::BreakIterator::DONE || static_cast<size_t>(next) > n
                     ? n
                     : std::max(static_cast<size_t>(next), begin + 1);
    std::string_view grapheme = text.substr(begin, end - begin);
    begin = end;
    // Only graphemes of up to 5 bytes are looked up whole; longer ones, and those without a rule,
    // go character by character.
    if (grapheme.size() < 6) {
      if (auto rule = Transform(grapheme)) {
        out.append(*rule);
        continue;
      }
    }
    for (size_t i = 0; i < grapheme.size();) {
      size_t len =
          std::min(CodePointLength(static_cast<uint8_t>(grapheme[i])), grapheme.size() - i);
      std::string_view part = grapheme.substr(i, len);
      if (auto rule = Transform(part)) {
        out.append(*rule);
      } else {
        out.append(part);
      }
      i += len;
    }
  }
  // The iterator keeps a pointer to the text: detach it before the text goes away.
  graphemes->setText(icu::UnicodeString());
  return out;
}

}  // namespace hf_tokenizers
