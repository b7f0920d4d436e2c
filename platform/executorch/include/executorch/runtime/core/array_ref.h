/*
 * Passes a run of elements around as a pointer and a length without copying or owning it, so a
 * view must not outlive the array or vector it was made from. Construction only records the
 * pointer and count, and the accessors read through them with no bounds check.
 */
#pragma once

#include <cstddef>
#include <vector>

namespace executorch::runtime {

// A read-only view of elements owned elsewhere (a tensor's sizes, strides, dim order).
template <typename T>
class ArrayRef final {
 public:
  using value_type = T;
  using iterator = const T*;
  using const_iterator = const T*;
  using size_type = size_t;

  constexpr ArrayRef() = default;
  constexpr ArrayRef(const T* data, size_t length) : data_(data), length_(length) {}
  /* implicit */ ArrayRef(const std::vector<T>& v) : data_(v.data()), length_(v.size()) {}
  template <size_t N>
  /* implicit */ constexpr ArrayRef(const T (&array)[N]) : data_(array), length_(N) {}

  constexpr const T* data() const { return data_; }
  constexpr size_t size() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  constexpr const T* begin() const { return data_; }
  constexpr const T* end() const { return data_ + length_; }
  constexpr const T& operator[](size_t index) const { return data_[index]; }
  constexpr const T& front() const { return data_[0]; }
  // On an empty view length_ - 1 wraps to the largest size_t, so callers must rule out empty()
  // before using this or front().
  constexpr const T& back() const { return data_[length_ - 1]; }
  std::vector<T> vec() const { return std::vector<T>(data_, data_ + length_); }

  bool equals(ArrayRef other) const {
    if (length_ != other.length_) return false;
    for (size_t i = 0; i < length_; ++i) {
      if (!(data_[i] == other.data_[i])) return false;
    }
    return true;
  }

 private:
  const T* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace executorch::runtime
