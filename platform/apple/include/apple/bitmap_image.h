#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bitmap images: decoding image data of any format the system reads and encoding it as PNG.
namespace apple::imaging {

// The PNG form of the image in `data`, or nullopt when it cannot be decoded or has more than
// `max_pixels` pixels (checked from its header, before any pixel is decoded).
std::optional<std::string> PngRepresentation(std::string_view data, std::uint64_t max_pixels);

}  // namespace apple::imaging
