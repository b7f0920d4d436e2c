/*
 * Turns a failure of any kind into the message and code from which a JavaScript error is built.
 * failure() has Text pick the wording for the alternative the variant holds, then attaches the
 * generic code. missing_field() skips the variant and is the only path here that yields
 * InvalidArg.
 */
#include "failure.h"

#include <cstring>
#include <type_traits>

namespace cantrel_addon {

IoFailure IoFailure::FromErrno(int errno_value) {
  // strerror may reuse its buffer on a later call, so the text is copied into the string member at
  // once.
  return IoFailure{errno_value, std::strerror(errno_value)};
}

namespace {

std::string Text(const Failure& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FixedFailure>) {
          return std::string(v.text);
        } else if constexpr (std::is_same_v<T, PoisonedLock>) {
          return std::string(msg::kPoisonedLock);
        } else if constexpr (std::is_same_v<T, IoFailure>) {
          if (v.os_error == 0) return v.message;
          return v.message + " (os error " + std::to_string(v.os_error) + ")";
        } else if constexpr (std::is_same_v<T, json::Error>) {
          return v.Display();
        } else if constexpr (std::is_same_v<T, talvo::error::Error>) {
          return v.to_string();
        } else if constexpr (std::is_same_v<T, tensor::Error>) {
          return v.Display();
        } else {
          // Adding an alternative to Failure without a branch above stops the build here.
          static_assert(std::is_same_v<T, TaskFailure>);
          return v.description;
        }
      },
      f);
}

}  // namespace

ErrorRecord failure(const Failure& f) { return {Text(f), std::string(kGenericFailure)}; }

ErrorRecord missing_field(std::string_view key) {
  return {"Missing field `" + std::string(key) + "`", std::string(kInvalidArg)};
}

}  // namespace cantrel_addon
