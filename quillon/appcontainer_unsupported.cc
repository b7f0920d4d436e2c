/*
 * Answers the AppContainer and Windows commands with fixed errors on this platform, ignoring their
 * arguments, so even a malformed command line for them gets the unsupported message.
 */
#include "quillon.h"

namespace quillon {

Status appContainerExec(std::span<const std::string>, bool) {
  return base::Unexpected(std::string("AppContainer execution is unsupported on this platform"));
}

Status windowsUserIdent() {
  return base::Unexpected(std::string("Windows user identity is unavailable on this platform"));
}

Status windowsReadFileNoFollow(std::span<const std::string>) {
  return base::Unexpected(std::string("Windows no-follow reads are unsupported on this platform"));
}

}  // namespace quillon
