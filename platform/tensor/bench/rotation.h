#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace tensor_bench {

// Weights as decoding reads them: a model's weights are far larger than the caches, so every
// step reads them from memory, where a benchmark that reuses one weight reads it from cache.
// A Rotation holds copies of one weight spread over more bytes than the last-level cache, and
// a benchmark that takes the next copy on every iteration reads its weight from memory.
class Rotation {
 public:
  // Copies of the `bytes` bytes at `src`, each starting on its own page.
  Rotation(const void* src, std::size_t bytes)
      : stride_((bytes + kPage - 1) / kPage * kPage),
        count_(std::max<std::size_t>(2, (SpanBytes() + stride_ - 1) / stride_)) {
    void* p = ::operator new[](stride_* count_, std::align_val_t{kPage});
    data_ = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) {
      ::operator delete[](q, std::align_val_t{kPage});
    });
    for (std::size_t i = 0; i < count_; ++i) std::memcpy(data_.get() + i * stride_, src, bytes);
  }

  std::size_t count() const { return count_; }
  const uint8_t* copy(std::size_t i) const { return data_.get() + (i % count_) * stride_; }
  // Holds the copies alive, for views that borrow them.
  std::shared_ptr<const void> keep_alive() const { return data_; }

  // Twice the last-level cache the system reports, and at least 512 MiB.
  static std::size_t SpanBytes() {
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max<std::size_t>(std::size_t{512} << 20, llc > 0 ? 2 * std::size_t(llc) : 0);
  }

 private:
  static constexpr std::size_t kPage = 4096;
  std::size_t stride_, count_;
  std::shared_ptr<uint8_t> data_;
};

}  // namespace tensor_bench
