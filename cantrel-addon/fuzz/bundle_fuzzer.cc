// Reads arbitrary bytes as a bundle manifest, and checks that a manifest that reads is read
// again the same way and that the blank test never walks past a text's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cantrel_addon::IsBlank(text);
  auto b = cantrel_addon::ParseBundle(text);
  if (!b) {
    (void)b.error().Display();
    return 0;
  }
  auto again = cantrel_addon::ParseBundle(text);
  if (!again || again->voices.size() != b->voices.size()) std::abort();
  for (const auto& v : b->voices) (void)cantrel_addon::IsBlank(v.id);
  return 0;
}
