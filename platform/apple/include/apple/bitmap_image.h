#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bitmap images: decoding image data of a bitmap format and encoding it as PNG.
namespace apple::imaging {

// Longest a conversion may take to read its data; a 48-megapixel JPEG took 1.5 s on a loaded
// machine.
inline constexpr std::chrono::milliseconds kMaxDecodeTime{10'000};

// The PNG form of the image in `data`, or nullopt when it cannot be decoded whole. Only bitmap
// formats are decoded (PNG, JPEG, GIF, TIFF, BMP, WebP, HEIF/HEIC/AVIF, ICO/CUR, ICNS, PNM, each
// recognised by its signature and given to its own decoder, where one is installed); vector and
// scripted formats such as SVG are never decoded. An icon's picture is its largest entry: an
// image file of its own goes through all of this as `data` would (another icon is refused), one
// in the icon's own code to the icon decoder alone. Refused: an image with more than
// `max_pixels` pixels (checked from its header, before any pixel is decoded; for an animation
// that is decoded whole, in all its frames), one whose data ends before all of its pixels or
// passes (a truncated image is not filled in), one whose structure tells of more work than the
// decode may take, and a decode still running after `max_time` (the data is fed in pieces, a
// progressive JPEG a scan at a time, and the time checked after each; a decoder that does its
// work when the data ends is not interrupted), or whose PNG encoding is still running then.
std::optional<std::string> PngRepresentation(std::string_view data, std::uint64_t max_pixels,
                                             std::chrono::milliseconds max_time = kMaxDecodeTime);

}  // namespace apple::imaging
