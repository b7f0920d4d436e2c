/*
 * Reads a named system value into a string, and prints an error number through perror.
 */
#include "system_queries.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zemlo_utils::internal {

std::optional<std::string> ReadTextByName(std::string_view name, std::size_t capacity) {
  std::vector<char> buffer(capacity, '\0');
  auto n = apple::sysctl::ByName(name, std::as_writable_bytes(std::span(buffer)));
  if (!n) return std::nullopt;
  // Clamping to the buffer size keeps the NUL search inside it whatever count was reported.
  std::size_t written = std::min(*n, buffer.size());
  return std::string(buffer.data(), ::strnlen(buffer.data(), written));
}

void PrintSystemError(const char* prefix, int error) {
  errno = error;
  std::perror(prefix);
}

}  // namespace zemlo_utils::internal
