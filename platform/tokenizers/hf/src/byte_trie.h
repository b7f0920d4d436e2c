#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "flat_map.h"

namespace hf_tokenizers {

// A trie over byte strings with a value at each key: common-prefix search for the Unigram
// lattice and longest-match search for added tokens. Children live in one flat table keyed
// by (node, byte).
class ByteTrie {
 public:
  ByteTrie();
  // Sets the value of `key` (non-empty), replacing an earlier one.
  void Insert(std::string_view key, uint32_t value);

  // Calls fn(length, value) for every key that is a prefix of `text`, shortest first.
  template <typename Fn>
  void ForEachPrefix(std::string_view text, Fn&& fn) const {
    if (text.empty()) return;
    uint32_t node = root_children_[static_cast<uint8_t>(text[0])];
    for (size_t i = 0; i < text.size(); ++i) {
      if (i > 0) node = Child(node, static_cast<uint8_t>(text[i]));
      if (node == kNone) return;
      if (values_[node] != kNone) fn(i + 1, values_[node]);
    }
  }
  // Length of the longest key that is a prefix of `text` (0 if none), and its value.
  size_t LongestPrefix(std::string_view text, uint32_t* value) const;
  // Whether some key starts with this byte (a fast filter for scanning).
  bool StartsKey(uint8_t byte) const { return root_children_[byte] != kNone; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t Child(uint32_t node, uint8_t byte) const {
    const uint32_t* child = children_.Find(static_cast<uint64_t>(node) << 8 | byte);
    return child ? *child : kNone;
  }

  std::vector<uint32_t> values_;  // per node; kNone when no key ends there
  FlatMap64<uint32_t> children_;  // (node << 8 | byte) to child node
  uint32_t root_children_[256];   // the root's children, looked up directly
};

}  // namespace hf_tokenizers
