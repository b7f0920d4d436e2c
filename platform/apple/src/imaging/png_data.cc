#include "png_data.h"

#include <zlib.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "byte_order.h"

namespace apple::imaging {
namespace {

// The bytes of filtered rows that the seven passes of an interlaced `width` x `height` image
// hold at `bits` bits a pixel (each row of a pass starts with its filter byte).
std::uint64_t InterlacedDataSize(std::uint64_t width, std::uint64_t height, std::uint64_t bits) {
  struct Pass {
    std::uint64_t x0, y0, dx, dy;
  };
  constexpr Pass kPasses[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t size = 0;
  for (const Pass& pass : kPasses) {
    if (width <= pass.x0 || height <= pass.y0) continue;
    const std::uint64_t columns = (width - pass.x0 + pass.dx - 1) / pass.dx;
    const std::uint64_t rows = (height - pass.y0 + pass.dy - 1) / pass.dy;
    size += rows * (1 + (columns * bits + 7) / 8);
  }
  return size;
}

// Whether the zlib stream split over `parts` inflates to at least `expected` bytes, inflating
// no more than that into a scratch buffer.
bool InflatesTo(const std::vector<std::string_view>& parts, std::uint64_t expected,
                std::chrono::steady_clock::time_point deadline) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::vector<unsigned char> scratch(64 * 1024);
  std::uint64_t inflated = 0;
  int status = Z_OK;
  for (std::size_t i = 0; i < parts.size() && status == Z_OK && inflated < expected; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    stream.avail_in = static_cast<uInt>(parts[i].size());
    while (stream.avail_in > 0 && status == Z_OK && inflated < expected) {
      stream.next_out = scratch.data();
      stream.avail_out = static_cast<uInt>(scratch.size());
      status = inflate(&stream, Z_NO_FLUSH);
      inflated += scratch.size() - stream.avail_out;
      if (std::chrono::steady_clock::now() >= deadline) status = Z_STREAM_ERROR;
    }
  }
  inflateEnd(&stream);
  return (status == Z_OK || status == Z_STREAM_END) && inflated >= expected;
}

}  // namespace

bool PngDataComplete(std::string_view data, std::uint64_t max_pixels,
                     std::chrono::steady_clock::time_point deadline) {
  std::size_t pos = 8;  // after the signature
  std::uint64_t width = 0, height = 0, bits = 0;
  bool interlaced = false;
  std::vector<std::string_view> image_data;
  while (data.size() - pos >= 12) {
    const std::uint64_t length = BigEndian32(data, pos);
    if (length > 0x7fffffff || length > data.size() - pos - 12) return false;
    const std::string_view type = data.substr(pos + 4, 4);
    const std::string_view payload = data.substr(pos + 8, length);
    const bool first = pos == 8;
    pos += 12 + length;
    if (first) {
      // The header: width, height, bit depth, colour type, compression, filter, interlacing.
      if (type != "IHDR" || payload.size() < 13) return false;
      width = BigEndian32(payload, 0);
      height = BigEndian32(payload, 4);
      constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
      const auto color = static_cast<unsigned char>(payload[9]);
      if (color >= std::size(kChannels) || kChannels[color] == 0) return false;
      bits = static_cast<unsigned char>(payload[8]) * std::uint64_t(kChannels[color]);
      interlaced = payload[12] != 0;
      // The decoder refuses sides over a million pixels itself.
      if (width == 0 || height == 0 || width > 1'000'000 || height > 1'000'000 ||
          width * height > max_pixels) {
        return false;
      }
    } else if (type == "IDAT") {
      image_data.push_back(payload);
    } else if (type == "IEND") {
      return !interlaced ||
             InflatesTo(image_data, InterlacedDataSize(width, height, bits), deadline);
    }
  }
  return false;
}

}  // namespace apple::imaging
