#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

namespace tensor_bench {

// The pages a rotation's copies lie in: 4 KiB pages, or 2 MiB pages where the system grants
// them (transparent huge pages asked for with madvise, as the laid-out f32 weights ask).
enum class Pages { k4KiB, kHuge };

// Weights as decoding reads them: a model's weights are far larger than the caches, so every
// step reads them from memory, where a benchmark that reuses one weight reads it from cache.
// A Rotation holds copies of one weight spread over more bytes than the last-level cache, and
// a benchmark that takes the next copy on every iteration reads its weight from memory.
class Rotation {
 public:
  // Copies of the `bytes` bytes at `src`, each starting on its own 4 KiB page, in pages of the
  // given kind.
  Rotation(const void* src, std::size_t bytes, Pages pages = Pages::k4KiB)
      : stride_((bytes + kPage - 1) / kPage * kPage),
        count_(std::max<std::size_t>(2, (SpanBytes() + stride_ - 1) / stride_)) {
    const std::size_t total = (stride_ * count_ + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, total);
    if (!p) throw std::bad_alloc();
    data_ = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
    // Asked for either way, so that a system that gives huge pages unasked still measures both.
    madvise(p, total, pages == Pages::kHuge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    for (std::size_t i = 0; i < count_; ++i) std::memcpy(data_.get() + i * stride_, src, bytes);
    huge_bytes_ = HugeBytes(data_.get());
  }

  std::size_t count() const { return count_; }
  const uint8_t* copy(std::size_t i) const { return data_.get() + (i % count_) * stride_; }
  // Holds the copies alive, for views that borrow them.
  std::shared_ptr<const void> keep_alive() const { return data_; }
  // Bytes of the copies' mapping that lie in huge pages.
  std::size_t huge_bytes() const { return huge_bytes_; }
  std::size_t bytes() const { return stride_ * count_; }

  // Twice the last-level cache the system reports, and at least 512 MiB.
  static std::size_t SpanBytes() {
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max<std::size_t>(std::size_t{512} << 20, llc > 0 ? 2 * std::size_t(llc) : 0);
  }

  // The AnonHugePages of the mapping holding `p`, from /proc/self/smaps (0 when unreadable).
  static std::size_t HugeBytes(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
      unsigned long lo, hi;
      if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
        inside = lo <= at && at < hi;
      } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
        return std::strtoull(line.c_str() + 14, nullptr, 10) << 10;
      }
    }
    return 0;
  }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  std::size_t stride_, count_, huge_bytes_ = 0;
  std::shared_ptr<uint8_t> data_;
};

}  // namespace tensor_bench
