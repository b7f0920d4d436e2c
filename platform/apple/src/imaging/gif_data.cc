#include "gif_data.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_order.h"

namespace apple::imaging {
namespace {

// Steps `pos` over a run of data sub-blocks and its terminator, appending their payload to
// `payload` when given; false when the data ends first.
bool ReadSubBlocks(std::string_view data, std::size_t& pos, std::string* payload) {
  while (pos < data.size()) {
    const std::size_t size = static_cast<unsigned char>(data[pos++]);
    if (size == 0) return true;
    if (size > data.size() - pos) return false;
    if (payload) payload->append(data.substr(pos, size));
    pos += size;
  }
  return false;
}

// How many pixels the LZW code `code` decodes to at `min_code_size` bits a pixel, counted up to
// `enough`: the length of each table entry's string is kept, never the strings. Counting stops
// at the end code, at the end of the data and at a code the decoder cannot know.
std::uint64_t LzwPixels(std::string_view code, unsigned min_code_size, std::uint64_t enough) {
  constexpr std::uint32_t kTableSize = 4096;
  const std::uint32_t clear = 1u << min_code_size, end = clear + 1;
  std::vector<std::uint64_t> lengths(kTableSize, 1);
  std::uint32_t next = clear + 2, width = min_code_size + 1;
  std::int64_t previous = -1;  // none after a clear code
  std::uint64_t pixels = 0, bits = 0;
  unsigned bit_count = 0;
  std::size_t pos = 0;
  while (pixels < enough) {
    for (; bit_count < width && pos < code.size(); bit_count += 8)
      bits |= std::uint64_t{static_cast<unsigned char>(code[pos++])} << bit_count;
    if (bit_count < width) break;
    const auto value = static_cast<std::uint32_t>(bits & ((1u << width) - 1));
    bits >>= width;
    bit_count -= width;
    if (value == clear) {
      next = clear + 2;
      width = min_code_size + 1;
      previous = -1;
      continue;
    }
    if (value == end) break;
    std::uint64_t length = 0;
    if (previous < 0) {
      if (value > clear) break;  // only a pixel value can follow a clear code
      length = 1;
    } else if (value < next) {
      length = lengths[value];
    } else if (value == next) {
      length = lengths[previous] + 1;  // the previous string and its own first pixel
    } else {
      break;
    }
    if (previous >= 0 && next < kTableSize) {
      lengths[next++] = lengths[previous] + 1;
      if (next == 1u << width && width < 12) ++width;
    }
    pixels += length;
    previous = value;
  }
  return pixels;
}

// The size of the colour table that `flags` announce, in bytes (0 without one).
std::size_t ColorTableSize(unsigned char flags) {
  return flags & 0x80 ? std::size_t{3} << ((flags & 7) + 1) : 0;
}

}  // namespace

bool GifComplete(std::string_view data) {
  // The header, then the logical screen: width, height, flags, background, aspect.
  if (data.size() < 13) return false;
  const std::uint64_t screen_width = LittleEndian(data, 6, 2);
  const std::uint64_t screen_height = LittleEndian(data, 8, 2);
  std::size_t pos = 13 + ColorTableSize(static_cast<unsigned char>(data[10]));
  bool picture = false;
  while (pos < data.size()) {
    const auto block = static_cast<unsigned char>(data[pos++]);
    if (block == 0x3b) return picture;  // the trailer
    if (block == 0x21) {                // an extension: its label, then its sub-blocks
      if (pos++ >= data.size() || !ReadSubBlocks(data, pos, nullptr)) return false;
      continue;
    }
    if (block != 0x2c) return false;
    // An image: left, top, width, height, flags, a colour table, the code size, the code.
    if (data.size() - pos < 9) return false;
    const std::uint64_t left = LittleEndian(data, pos, 2), top = LittleEndian(data, pos + 2, 2);
    const std::uint64_t width = LittleEndian(data, pos + 4, 2);
    const std::uint64_t height = LittleEndian(data, pos + 6, 2);
    pos += 9 + ColorTableSize(static_cast<unsigned char>(data[pos + 8]));
    if (pos >= data.size()) return false;
    const unsigned min_code_size = static_cast<unsigned char>(data[pos++]);
    std::string code;
    if (!ReadSubBlocks(data, pos, picture ? nullptr : &code)) return false;
    if (picture) continue;  // later frames of an animation are not the picture
    if (width == 0 || height == 0 || left >= screen_width || top >= screen_height ||
        min_code_size < 1 || min_code_size > 11 ||
        LzwPixels(code, min_code_size, width * height) < width * height) {
      return false;
    }
    picture = true;
  }
  return false;
}

}  // namespace apple::imaging
