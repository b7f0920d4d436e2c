#pragma once

#include <cstdint>
#include <vector>

namespace hf_tokenizers {

// An insert-only open-addressing hash map from 64-bit keys (any value but UINT64_MAX) to
// small values: the hot lookups of the engine (trie edges, BPE merges) without the node
// allocations of std::unordered_map.
template <typename V>
class FlatMap64 {
 public:
  FlatMap64() : slots_(16) {}

  const V* Find(uint64_t key) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == kEmpty) return nullptr;
    }
  }

  // Sets the value of `key`, replacing an earlier one.
  void Set(uint64_t key, V value) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Place(slots_, key);
    if (slots_[i].key == kEmpty) ++used_;
    slots_[i] = {key, value};
  }

  void Reserve(size_t n) {
    while (n * 2 > slots_.size()) Grow();
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  struct Slot {
    uint64_t key = kEmpty;
    V value{};
  };
  static uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  // The slot holding `key`, or the empty slot where it goes.
  static size_t Place(const std::vector<Slot>& slots, uint64_t key) {
    size_t mask = slots.size() - 1;
    size_t i = Mix(key) & mask;
    while (slots[i].key != kEmpty && slots[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (const Slot& slot : slots_) {
      if (slot.key != kEmpty) bigger[Place(bigger, slot.key)] = slot;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;  // size is a power of two
  size_t used_ = 0;
};

}  // namespace hf_tokenizers
