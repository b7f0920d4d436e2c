#pragma once

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "base/expected.h"

namespace apple::sysctl {

// How sysctl hands a value out, whatever its source: an empty buffer asks for the size, a short
// one fails with ENOMEM, otherwise the bytes are copied and counted.
inline base::Expected<std::size_t, int> CopyOut(std::string_view value, std::span<std::byte> out) {
  if (out.empty()) return value.size();
  if (out.size() < value.size()) return base::Unexpected(ENOMEM);
  std::memcpy(out.data(), value.data(), value.size());
  return value.size();
}

}  // namespace apple::sysctl
