#pragma once

#include <string_view>

// Checks of GIF data before it is decoded.
namespace apple::imaging {

// Whether the GIF `data` runs whole up to its trailer, with image data for every pixel of its
// first image (the picture) and some part of that image on the logical screen. The decoder
// leaves the pixels that the data does not reach blank, and draws nothing of a frame off the
// screen, without an error; a frame across the screen's edge it crops, as the format places it.
bool GifComplete(std::string_view data);

}  // namespace apple::imaging
