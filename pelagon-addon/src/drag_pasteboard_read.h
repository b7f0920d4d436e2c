#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apple/bitmap_image.h"

// Reading the image of a drag from the system's drag pasteboard (off the JavaScript thread).
namespace orlix {

// One read's result; all absent when the pasteboard held no usable image.
struct DragPasteboardImage {
  std::optional<std::string> data;
  std::optional<std::string> mime_type;
  std::optional<std::string> file_name;
};

// Images above this many pixels are not decoded (they come from another application).
inline constexpr std::uint64_t kMaxDecodedImagePixels = 50'000'000;

// The image of the drag whose file URL is `url`, provided the pasteboard still holds the drag
// seen at `change_count`: the promised type first, then PNG, JPEG, HEIC and TIFF; PNG, JPEG, GIF
// and WebP data as they are, any other image converted to PNG. All its conversions together take
// at most `max_decode_time`: reads run one after another, and the next waits for this one.
DragPasteboardImage ReadDragPasteboardImageNow(
    std::string_view url, std::int64_t change_count,
    std::chrono::milliseconds max_decode_time = apple::imaging::kMaxDecodeTime);

// The file name for a taken image: the suggested name, else the file URL's last path component,
// reduced to a plain last component without control characters, its extension replaced by
// `extension`; "image" when nothing usable is left.
std::string DragImageFileName(std::string_view suggested_name, std::string_view file_url,
                              std::string_view extension);

}  // namespace orlix
