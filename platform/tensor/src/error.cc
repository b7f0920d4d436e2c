/*
 * Builds errors as a chain: a leaf carries text or an IoError, and each wrapper holds a shared
 * const copy of the error it wraps. Display joins the texts from the outermost wrapper inwards,
 * while innermost follows the same links to the leaf, whose kind callers can test.
 */
#include "tensor/error.h"

#include <cerrno>
#include <cstring>

namespace tensor {

std::string_view IoKindName(IoKind kind) {
  switch (kind) {
    case IoKind::kNotFound:
      return "not found";
    case IoKind::kPermissionDenied:
      return "permission denied";
    case IoKind::kInvalidData:
      return "invalid data";
    case IoKind::kUnexpectedEof:
      return "unexpected end of file";
    case IoKind::kOther:
      break;
  }
  return "other";
}

IoError IoError::FromErrno(int errno_value, std::string_view what) {
  IoKind kind = IoKind::kOther;
  if (errno_value == ENOENT || errno_value == ENOTDIR) kind = IoKind::kNotFound;
  if (errno_value == EACCES || errno_value == EPERM) kind = IoKind::kPermissionDenied;
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += std::strerror(errno_value);
  return IoError{kind, std::move(message)};
}

Error Error::Io(IoError io) {
  // The message has to be read here, before the next line moves io away.
  Error e(Kind::kIo, io.message);
  e.io_ = std::move(io);
  return e;
}

Error Error::Context(std::string context) const {
  Error e(Kind::kContext, std::move(context));
  e.inner_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithPath(std::string path) const {
  Error e(Kind::kWithPath, std::move(path));
  e.inner_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithBacktrace(std::string backtrace) const {
  Error e(Kind::kWithBacktrace, std::move(backtrace));
  e.inner_ = std::make_shared<const Error>(*this);
  return e;
}

const Error& Error::innermost() const {
  // A leaf returns itself; otherwise the reference points into the shared chain and is valid only
  // while that chain lives.
  const Error* e = this;
  while (e->inner_) e = e->inner_.get();
  return *e;
}

std::string Error::Display() const {
  switch (kind_) {
    case Kind::kContext:
    case Kind::kWithPath:
      return text_ + ": " + inner_->Display();
    // The backtrace is skipped in the text, so adding one leaves the message unchanged.
    case Kind::kWithBacktrace:
      return inner_->Display();
    case Kind::kIo:
      return io_.message;
    default:
      return text_;
  }
}

}  // namespace tensor
