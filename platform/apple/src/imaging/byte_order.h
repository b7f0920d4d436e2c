#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Unsigned fields of image data in either byte order. The caller checks that the field lies
// inside `data`.
namespace apple::imaging {

inline std::uint32_t BigEndian(std::string_view data, std::size_t offset, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    value = value << 8 | static_cast<unsigned char>(data[offset + i]);
  return value;
}

inline std::uint32_t LittleEndian(std::string_view data, std::size_t offset, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(data[offset + i]);
  return value;
}

inline std::uint32_t BigEndian32(std::string_view data, std::size_t offset) {
  return BigEndian(data, offset, 4);
}

inline std::uint32_t LittleEndian32(std::string_view data, std::size_t offset) {
  return LittleEndian(data, offset, 4);
}

}  // namespace apple::imaging
