#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Checks of JPEG data before it is decoded.
namespace apple::imaging {

// What the segments of a JPEG file declare.
struct JpegLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // Where the marker of each scan starts. The decoder makes an output pass over the whole
  // picture for each scan of a progressive or multi-scan image, as the scan's data arrives.
  std::vector<std::size_t> scan_starts;
};

// The layout of the JPEG `data`, or nullopt unless its segments and scans run whole up to the
// end marker (the decoder fills the rest of a picture whose data stops early with grey and
// reports success), with one frame and a scan for each of its components. Segments are walked
// by their lengths, so an embedded thumbnail's end marker does not count.
std::optional<JpegLayout> ReadJpegLayout(std::string_view data);

// Whether the JPEG decoder reads every scan of `data` with no warning of missing or damaged
// data (a scan that stops early, before an end marker put after it, say: the decoder tells only
// itself and fills the rest in), and, for a progressive image, with every coefficient of every
// component refined to its last bit. It decodes at an eighth of the size, within `max_bytes`
// of memory; false as well when `deadline` passes first.
bool JpegDecodesWhole(std::string_view data, std::uint64_t max_bytes,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace apple::imaging
