#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tensor {

// Kinds of operating-system I/O failure, kept so that a converted error keeps its kind.
enum class IoKind { kNotFound, kPermissionDenied, kInvalidData, kUnexpectedEof, kOther };

std::string_view IoKindName(IoKind kind);

// An operating-system I/O error: its kind and its own display text.
struct IoError {
  IoKind kind = IoKind::kOther;
  std::string message;

  // Builds one from an errno value, e.g. after a failed open(2).
  static IoError FromErrno(int errno_value, std::string_view what);
};

// The tensor library's error. Leaf kinds carry a display text; the wrapper kinds (context,
// attached path, attached backtrace) hold the error they wrap. Copies share the wrapped chain.
class Error {
 public:
  enum class Kind {
    kMsg,            // a plain message, also the model's own errors raised in tensor code
    kIo,             // an I/O failure (io())
    kShapeMismatch,  // operand shapes do not fit the operation
    kDTypeMismatch,  // operand dtypes do not fit the operation
    kNotFound,       // a named tensor is missing from a weight store
    kUnsupported,    // an operation, dtype or device this build does not have
    kOutOfMemory,    // an allocation that cannot succeed
    kWrapped,        // a boxed error of another library (e.g. the tokenizer), by its text
    kContext,        // wrapper: context text added by a caller
    kWithPath,       // wrapper: the file the wrapped error concerns
    kWithBacktrace,  // wrapper: a backtrace captured where the error arose
  };

  // An empty message; exists so that Result<void> can hold an Error.
  Error() : Error(Kind::kMsg, std::string()) {}

  static Error Msg(std::string text) { return Error(Kind::kMsg, std::move(text)); }
  static Error Io(IoError io);
  static Error ShapeMismatch(std::string text) {
    return Error(Kind::kShapeMismatch, std::move(text));
  }
  static Error DTypeMismatch(std::string text) {
    return Error(Kind::kDTypeMismatch, std::move(text));
  }
  static Error NotFound(std::string text) { return Error(Kind::kNotFound, std::move(text)); }
  static Error Unsupported(std::string text) { return Error(Kind::kUnsupported, std::move(text)); }
  static Error OutOfMemory(std::string text) { return Error(Kind::kOutOfMemory, std::move(text)); }
  static Error Wrapped(std::string text) { return Error(Kind::kWrapped, std::move(text)); }

  // Wrappers. Display: "<context>: <inner>", "<path>: <inner>", and the inner text unchanged
  // for a backtrace (which is kept in `text()` for whoever wants to print it).
  Error Context(std::string context) const;
  Error WithPath(std::string path) const;
  Error WithBacktrace(std::string backtrace) const;

  Kind kind() const { return kind_; }
  bool is_wrapper() const { return inner_ != nullptr; }
  // The wrapped error; only for wrapper kinds.
  const Error& inner() const { return *inner_; }
  // The first non-wrapper error reached by following inner().
  const Error& innermost() const;
  // Leaf text, context text, path or backtrace, by kind.
  const std::string& text() const { return text_; }
  // Only for kIo.
  const IoError& io() const { return io_; }

  // The display text the user reads.
  std::string Display() const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  IoError io_;
  std::shared_ptr<const Error> inner_;
};

template <typename T>
using Result = base::Expected<T, Error>;

}  // namespace tensor
