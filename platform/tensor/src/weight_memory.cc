#include "weight_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace tensor {

namespace {

constexpr std::size_t kSlabPage = std::size_t{2} << 20;
// Large enough that the partly used huge page a slab may end with is a small share of it.
constexpr std::size_t kSlabBytes = std::size_t{32} << 20;
constexpr std::size_t kBufferAlign = 64;

std::size_t RoundUpTo(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A fresh slab of `bytes` (a multiple of kSlabPage) in huge pages, or null.
std::shared_ptr<uint8_t> NewSlab(std::size_t bytes) {
  void* p = std::aligned_alloc(kSlabPage, bytes);
  if (!p) return nullptr;
  // Advice only: without huge pages the slab works in ordinary pages.
  madvise(p, bytes, MADV_HUGEPAGE);
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

std::shared_ptr<uint8_t> FromHeap(std::size_t bytes) {
  void* p = ::operator new[](bytes, std::align_val_t{kBufferAlign}, std::nothrow);
  if (!p) return nullptr;
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) {
    ::operator delete[](q, std::align_val_t{kBufferAlign});
  });
}

// The slab buffers are carved from: held weakly, so that it goes with its last buffer.
struct Carving {
  std::mutex mu;
  std::weak_ptr<uint8_t> slab;  // guarded by mu
  std::size_t used = 0;         // guarded by mu; bytes of `slab` handed out
};

}  // namespace

std::shared_ptr<uint8_t> AllocateWeightBytes(std::size_t bytes) {
  if (bytes < kWeightHugeFromBytes) return FromHeap(bytes ? bytes : 1);
  if (bytes > SIZE_MAX - kSlabBytes) return nullptr;
  const std::size_t size = RoundUpTo(bytes, kBufferAlign);
  // A buffer of half a slab or more gets a slab of its own.
  if (size >= kSlabBytes / 2) {
    std::shared_ptr<uint8_t> own = NewSlab(RoundUpTo(size, kSlabPage));
    return own ? own : FromHeap(bytes);
  }
  static Carving* const carving = new Carving;
  std::lock_guard<std::mutex> lock(carving->mu);
  std::shared_ptr<uint8_t> slab = carving->slab.lock();
  if (!slab || kSlabBytes - carving->used < size) {
    slab = NewSlab(kSlabBytes);
    if (!slab) return FromHeap(bytes);
    carving->slab = slab;
    carving->used = 0;
  }
  // Shares the slab's ownership, pointing into it.
  std::shared_ptr<uint8_t> buffer(slab, slab.get() + carving->used);
  carving->used += size;
  return buffer;
}

}  // namespace tensor
