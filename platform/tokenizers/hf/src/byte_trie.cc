/*
 * Builds the trie by appending one node per new key byte, a node's id being its index in values_,
 * and finds the longest key by letting the shortest-first prefix walk overwrite its result.
 */
#include "byte_trie.h"

namespace hf_tokenizers {

ByteTrie::ByteTrie() : values_(1, kNone) {
  for (uint32_t& child : root_children_) child = kNone;
}

void ByteTrie::Insert(std::string_view key, uint32_t value) {
  if (key.empty()) return;
  uint32_t node = 0;
  for (char ch : key) {
    auto byte = static_cast<uint8_t>(ch);
    uint32_t child = Child(node, byte);
    if (child == kNone) {
      child = static_cast<uint32_t>(values_.size());
      values_.push_back(kNone);
      children_.Set(static_cast<uint64_t>(node) << 8 | byte, child);
      // ForEachPrefix takes its first step from this array alone, so a root edge must be recorded
      // in both places.
      if (node == 0) root_children_[byte] = child;
    }
    node = child;
  }
  values_[node] = value;
}

size_t ByteTrie::LongestPrefix(std::string_view text, uint32_t* value) const {
  size_t best = 0;
  ForEachPrefix(text, [&](size_t len, uint32_t v) {
    best = len;
    *value = v;
  });
  return best;
}

}  // namespace hf_tokenizers
