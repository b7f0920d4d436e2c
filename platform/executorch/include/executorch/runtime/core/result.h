#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "executorch/runtime/core/error.h"
#include "executorch/runtime/platform/assert.h"

namespace executorch::runtime {

// A value or the error that prevented it. Reading the value of a failed result aborts.
template <typename T>
class [[nodiscard]] Result final {
 public:
  using value_type = T;

  /* implicit */ Result(const T& value) : value_(value), error_(Error::Ok) {}
  /* implicit */ Result(T&& value) : value_(std::move(value)), error_(Error::Ok) {}
  // An Ok error carries no value, so it is recorded as Internal.
  /* implicit */ Result(Error error) : error_(error == Error::Ok ? Error::Internal : error) {}

  bool ok() const { return value_.has_value(); }
  Error error() const { return error_; }

  T& get() {
    CheckOk();
    return *value_;
  }
  const T& get() const {
    CheckOk();
    return *value_;
  }
  T& operator*() & { return get(); }
  const T& operator*() const& { return get(); }
  T&& operator*() && { return std::move(get()); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  void CheckOk() const {
    ET_CHECK_MSG(value_.has_value(), "Result has no value (error 0x%x)",
                 static_cast<unsigned>(error_));
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace executorch::runtime
