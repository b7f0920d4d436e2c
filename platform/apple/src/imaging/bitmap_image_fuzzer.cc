// Image data from another application, converted to PNG: whatever the bytes, the result is a PNG
// or nothing, and no decoder allocates more than the pixel limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apple/bitmap_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto png = apple::imaging::PngRepresentation(bytes, std::uint64_t{1} << 20);
  if (png && png->rfind("\x89PNG\r\n\x1a\n", 0) != 0) std::abort();
  return 0;
}
