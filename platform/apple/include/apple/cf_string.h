#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Foundation string services the system code needs, over UTF-16 as the platform's strings are.
namespace apple::cf {

// The UTF-16 form of `utf8`, or nullopt when the bytes are not well-formed UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
std::optional<std::u16string> StringFromUtf8(std::string_view utf8);

// Half-open [begin, end) ranges of UTF-16 units covering `text`, one per composed character
// sequence (extended grapheme cluster; CR LF is one).
struct UnitRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const UnitRange&) const = default;
};
std::vector<UnitRange> ComposedCharacterSequences(std::u16string_view text);

}  // namespace apple::cf
