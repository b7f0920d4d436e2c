/*
 * Holds the output storage that reference programs write into and the process-wide registry that
 * maps a kind name to its factory. For a call, begin_call resets the bookkeeping, then add_tensor
 * and add_value append outputs in order, and reshape_for_fault may afterwards relabel a tensor
 * output. Buffers live in slots that are reused from call to call by position, so a tensor from an
 * earlier call sees its memory overwritten. A buffer that is outgrown is retired rather than
 * freed. The registry functions take a mutex, whereas MethodOutputs does no locking.
 */
#include "etref/reference_program.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"

namespace etref {

using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::aten::TensorImpl;
using executorch::aten::TensorShapeDynamism;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;

namespace internal {

// External linkage, so that every copy of this library in a process shares one registry.
struct Registry {
  std::mutex mutex;
  // The transparent comparator lets find look up a string_view without building a std::string. Map
  // nodes do not move on insertion, which find_program_kind relies on when it returns a pointer
  // into the map.
  std::map<std::string, ProgramFactory, std::less<>> factories;
};

// A function-local static is built on first use, so a registration that runs during static
// initialization finds the registry ready.
Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace internal

namespace {

constexpr std::byte kPoison{0xFF};

}  // namespace

// Rewrites the slot's metadata over its existing buffer without touching the data. The impl points
// at the slot's own arrays, so the caller must have checked the rank against kMaxTensorRank.
void MethodOutputs::Slot::Describe(ScalarType type, std::span<const int32_t> new_sizes) {
  for (size_t i = 0; i < new_sizes.size(); ++i) {
    sizes[i] = new_sizes[i];
    dim_order[i] = static_cast<uint8_t>(i);
  }
  int32_t stride = 1;
  // Strides are built from the last dimension backwards: sizes 2, 3, 4 give 12, 4, 1. A size of 0
  // counts as 1, so the strides before it do not collapse to zero.
  for (size_t i = new_sizes.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= new_sizes[i] > 1 ? new_sizes[i] : 1;
  }
  impl = TensorImpl(type, static_cast<ssize_t>(new_sizes.size()), sizes, buffer.get(), dim_order,
                    strides, TensorShapeDynamism::DYNAMIC_BOUND);
}

// Starts a new call. With poison set, stale readers see 0xFF bytes, which read as NaN in a float
// and as -1 in a signed integer.
void MethodOutputs::begin_call(bool poison) {
  if (poison) {
    for (Slot& slot : slots_) {
      // A slot that has held only empty tensors has no buffer, so memset must be skipped.
      if (slot.capacity != 0) std::memset(slot.buffer.get(), 0xFF, slot.capacity);
    }
  }
  values_.clear();
  value_slot_.clear();
  // Slots and their buffers stay, and the next call fills them again from the first one.
  next_slot_ = 0;
}

// Claims the next slot and returns a tensor over it with unspecified contents. An invalid type,
// too high a rank, a negative size or an overflowing byte count is refused before a slot is taken.
Result<Tensor> MethodOutputs::add_tensor(ScalarType type, std::span<const int32_t> sizes) {
  if (!executorch::runtime::isValid(type) || sizes.size() > kMaxTensorRank) {
    return Error::InvalidArgument;
  }
  size_t bytes = executorch::runtime::elementSize(type);
  for (int32_t size : sizes) {
    if (size < 0 || __builtin_mul_overflow(bytes, static_cast<size_t>(size), &bytes)) {
      return Error::InvalidArgument;
    }
  }
  if (next_slot_ == slots_.size()) slots_.emplace_back();
  Slot& slot = slots_[next_slot_++];
  if (bytes > slot.capacity) {
    // Grow geometrically so that a method whose outputs keep growing replaces its buffer
    // only a few times; the old buffer stays alive, poisoned, for stale readers.
    size_t capacity =
        slot.capacity > std::numeric_limits<size_t>::max() / 2 ? bytes : slot.capacity * 2;
    // Doubling may still be too little: a capacity of 100 becomes 200 for a request of 120, but
    // 500 for a request of 500. A new slot starts from whatever was asked.
    if (capacity < bytes) capacity = bytes;
    auto buffer = std::make_unique<std::byte[]>(capacity);
    if (slot.buffer) {
      std::memset(slot.buffer.get(), static_cast<int>(kPoison), slot.capacity);
      retired_.push_back(std::move(slot.buffer));
    }
    slot.buffer = std::move(buffer);
    slot.capacity = capacity;
  }
  slot.Describe(type, sizes);
  values_.emplace_back(Tensor(&slot.impl));
  // Kept in step with values_, so that an output index leads back to its slot.
  value_slot_.push_back(next_slot_ - 1);
  return Tensor(&slot.impl);
}

void MethodOutputs::add_value(const EValue& value) {
  values_.push_back(value);
  // The largest size_t marks a value without a slot; reshape_for_fault then leaves it alone.
  value_slot_.push_back(std::numeric_limits<size_t>::max());
}

// Gives an output another type or shape over the same bytes, without converting them. An index or
// description that does not fit is ignored silently and the output keeps its old form.
void MethodOutputs::reshape_for_fault(size_t index, ScalarType type,
                                      std::span<const int32_t> sizes) {
  if (index >= value_slot_.size() || value_slot_[index] >= slots_.size()) return;
  if (sizes.size() > kMaxTensorRank || !executorch::runtime::isValid(type)) return;
  Slot& slot = slots_[value_slot_[index]];
  size_t bytes = executorch::runtime::elementSize(type);
  for (int32_t size : sizes) {
    if (size < 0 || __builtin_mul_overflow(bytes, static_cast<size_t>(size), &bytes)) return;
  }
  if (bytes > slot.capacity) return;  // a fault never reads past the buffer
  slot.Describe(type, sizes);
  values_[index] = EValue(Tensor(&slot.impl));
}

// Returns false if the kind is already taken, and the first factory then stays in place.
bool register_program_kind(std::string kind, ProgramFactory factory) {
  internal::Registry& registry = internal::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.factories.emplace(std::move(kind), std::move(factory)).second;
}

const ProgramFactory* find_program_kind(std::string_view kind) {
  internal::Registry& registry = internal::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.factories.find(kind);
  // Entries are never removed, so the pointer stays valid after the lock is released.
  return it == registry.factories.end() ? nullptr : &it->second;
}

// Copies the names under the lock; they come out sorted, since the map is ordered.
std::vector<std::string> registered_program_kinds() {
  internal::Registry& registry = internal::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::string> kinds;
  for (const auto& [kind, unused] : registry.factories) kinds.push_back(kind);
  return kinds;
}

}  // namespace etref
