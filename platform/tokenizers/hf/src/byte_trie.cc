#include "byte_trie.h"

namespace hf_tokenizers {
namespace {

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

ByteTrie::ByteTrie() : values_(1, kNone), slots_(64) {
  for (uint32_t& child : root_children_) child = kNone;
}

uint32_t ByteTrie::Child(uint32_t node, uint8_t byte) const {
  uint64_t key = static_cast<uint64_t>(node) << 8 | byte;
  size_t mask = slots_.size() - 1;
  for (size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == key) return slot.child;
    if (slot.key == UINT64_MAX) return kNone;
  }
}

void ByteTrie::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(old.size() * 2);
  size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == UINT64_MAX) continue;
    size_t i = Mix(slot.key) & mask;
    while (slots_[i].key != UINT64_MAX) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void ByteTrie::Insert(std::string_view key, uint32_t value) {
  if (key.empty()) return;
  uint32_t node = 0;
  for (char ch : key) {
    uint32_t child = Child(node, static_cast<uint8_t>(ch));
    if (child == kNone) {
      if ((used_ + 1) * 2 > slots_.size()) Grow();
      child = static_cast<uint32_t>(values_.size());
      values_.push_back(kNone);
      uint64_t k = static_cast<uint64_t>(node) << 8 | static_cast<uint8_t>(ch);
      size_t mask = slots_.size() - 1;
      size_t i = Mix(k) & mask;
      while (slots_[i].key != UINT64_MAX) i = (i + 1) & mask;
      slots_[i] = {k, child};
      ++used_;
      if (node == 0) root_children_[static_cast<uint8_t>(ch)] = child;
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
