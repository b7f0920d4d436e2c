// File names built from what another application put on the drag pasteboard: whatever the
// suggested name and URL, the result is one plain, non-empty path component with the extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drag_pasteboard_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The suggested name, then a NUL, then the URL.
  const auto split = input.find('\0');
  const std::string_view suggested = input.substr(0, split);
  const std::string_view url =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const std::string name = orlix::DragImageFileName(suggested, url, "png");
  if (name.size() < 5 || name.substr(name.size() - 4) != ".png") std::abort();
  const std::string_view base(name.data(), name.size() - 4);
  if (base.empty() || base == "." || base == "..") std::abort();
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) std::abort();
  }
  return 0;
}
