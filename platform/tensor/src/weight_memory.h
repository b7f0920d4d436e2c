#pragma once

// Memory for weights that every decoding step streams from memory. Not part of the public
// interface.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tensor {

// Buffers of at least this many bytes lie in huge pages where the system grants them.
inline constexpr std::size_t kWeightHugeFromBytes = std::size_t{512} << 10;

// `bytes` bytes (at least one) aligned to 64 bytes, or null when memory runs out. Buffers of
// kWeightHugeFromBytes or more are carved one after the other out of 2 MiB-aligned slabs that
// the system is asked to back with huge pages: a stream over 4 KiB pages pays a TLB miss at
// every page, and the hardware prefetchers stop at each page end. Only the slabs' touched
// pages take memory, and a slab is given back when the last buffer carved from it is released.
// Smaller buffers come from the heap. Safe to call from any thread.
std::shared_ptr<uint8_t> AllocateWeightBytes(std::size_t bytes);

}  // namespace tensor
