// Session files are read back from disk, where anything may have changed them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harlow::RetrievalSession session;
  std::string error;
  if (harlow::ParseSession(std::string_view(reinterpret_cast<const char*>(data), size), session,
                           error)) {
    harlow::RetrievalSession again;
    if (!harlow::ParseSession(harlow::SerializeSession(session), again, error)) __builtin_trap();
  }
  return 0;
}
