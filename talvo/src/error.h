#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor/error.h"

namespace talvo::error {

// The one error of the speech-synthesis code. Users read it by its display text alone, so each
// variant's text is fixed. It owns its payload and may move between threads.
class Error {
 public:
  // A voice name that is not in the synthesiser's registry; `available` in registry order.
  struct UnknownVoice {
    std::string name;
    std::vector<std::string> available;
  };
  // A planned text needs more key/value cache positions than the session was primed with.
  struct KvBudgetTooSmall {
    std::size_t needed = 0;
    std::size_t budget = 0;
  };
  // The voice prompt alone already reaches the budget.
  struct VoicePromptTooLong {
    std::size_t frames = 0;
    std::size_t budget = 0;
  };
  struct InvalidInput {
    std::string message;
  };
  struct NotFound {
    std::string message;
  };
  struct Unsupported {
    std::string message;
  };
  struct InvalidData {
    std::string message;
  };
  // A file could not be read (also a converted tensor-library error that wraps an I/O error).
  struct Io {
    tensor::IoError error;
  };
  // Any other failure of the tensor library, held whole.
  struct Tensor {
    tensor::Error error;
  };

  using Variant = std::variant<UnknownVoice, KvBudgetTooSmall, VoicePromptTooLong, InvalidInput,
                               NotFound, Unsupported, InvalidData, Io, Tensor>;

  // An empty InvalidInput; exists so that a result of nothing can hold an Error.
  Error() : v_(InvalidInput{}) {}

  // Implicit from each variant, so producers write `return Error::InvalidInput{"..."};`.
  template <typename V, typename = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                                    !std::is_same_v<std::decay_t<V>, Error>>>
  Error(V&& v) : v_(std::forward<V>(v)) {}

  static Error not_found(std::string message) { return NotFound{std::move(message)}; }
  static Error unsupported(std::string_view message) { return Unsupported{std::string(message)}; }
  static Error invalid_data(std::string message) { return InvalidData{std::move(message)}; }

  // From the tensor library's error: an error whose innermost cause (under context, path and
  // backtrace wrappers) is an I/O error becomes `Io` with that kind and the whole outer text;
  // anything else is kept whole as `Tensor`.
  static Error from(tensor::Error e);

  // Into the tensor library's error: `Io` becomes its I/O error, `Tensor` the held error itself,
  // every other variant a plain message with the display text.
  tensor::Error into_tensor() &&;
  tensor::Error into_tensor() const&;

  const Variant& variant() const { return v_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // The display text, the only textual form of the error.
  std::string to_string() const;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace talvo::error
