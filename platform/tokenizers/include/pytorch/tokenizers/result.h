#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "pytorch/tokenizers/error.h"

namespace tokenizers {

// A value or the Error that prevented it. Reading the value of a failed result is a bug
// (checked by assert in debug builds).
template <typename T>
class [[nodiscard]] Result final {
 public:
  // A failed result; `error` must not be Error::Ok.
  Result(Error error) : state_(error) { assert(error != Error::Ok); }      // NOLINT: implicit
  Result(const T& value) : state_(std::in_place_index<1>, value) {}        // NOLINT: implicit
  Result(T&& value) : state_(std::in_place_index<1>, std::move(value)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 1; }
  Error error() const { return ok() ? Error::Ok : std::get<0>(state_); }

  T& get() {
    assert(ok());
    return std::get<1>(state_);
  }
  const T& get() const {
    assert(ok());
    return std::get<1>(state_);
  }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  std::variant<Error, T> state_;
};

}  // namespace tokenizers
