#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// Checks of PNG data before it is decoded.
namespace apple::imaging {

// Whether the PNG `data` holds its whole picture: every chunk whole up to the end chunk and, for
// an interlaced image, compressed image data that inflates to every row of all seven passes.
// The decoder takes data that stops between passes, or after its last row, as a whole image
// (the first pass alone covers every row); it warns of the missing passes only to itself. False
// as well for an image of more than `max_pixels` pixels, and when `deadline` passes first.
bool PngDataComplete(std::string_view data, std::uint64_t max_pixels,
                     std::chrono::steady_clock::time_point deadline);

}  // namespace apple::imaging
