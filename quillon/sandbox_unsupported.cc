/*
 * Reports sandboxing as unsupported, with sandboxExec reusing sandboxCheck's error so both
 * commands give the same text.
 */
#include "quillon.h"

namespace quillon {

Status sandboxCheck() {
  return base::Unexpected(std::string("sandbox execution is unsupported on this platform"));
}

Status sandboxExec(std::span<const std::string>) { return sandboxCheck(); }

}  // namespace quillon
