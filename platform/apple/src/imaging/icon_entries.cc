/*
 * Picks one picture out of an ICNS or ICO/CUR file by walking its entries, checking each declared
 * length against the bytes that remain. The result's `data` is a view into the caller's bytes,
 * which must outlive it, while `container` is a copy of its own. Where a container is built, the
 * append helpers write its header fields afresh, so that it describes the chosen entry alone.
 */
#include "icon_entries.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>

#include "byte_order.h"

namespace apple::imaging {
namespace {

void AppendBigEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// `bytes` may be at most 4, as a shift by 32 or more is undefined. The value 1 in 2 bytes comes
// out as 01 00.
void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

std::optional<IconEntry> IcnsEntry(std::string_view data) {
  // "icns", the file's length, then entries of a type, their length (header included) and data.
  if (data.size() < 8) return std::nullopt;
  // The declared length bounds the walk, so bytes after it are ignored.
  const std::size_t end = BigEndian32(data, 4);
  if (end < 8 || end > data.size()) return std::nullopt;
  std::map<std::string_view, std::string_view> entries;  // the first of each type
  std::size_t pos = 8;
  while (pos < end) {
    if (end - pos < 8) return std::nullopt;
    const std::size_t length = BigEndian32(data, pos + 4);
    // The length counts its own 8-byte header; a smaller one would make the subtraction below
    // wrap, and a zero would keep `pos` from moving on.
    if (length < 8 || length > end - pos) return std::nullopt;
    entries.emplace(data.substr(pos, 4), data.substr(pos + 8, length - 8));
    pos += length;
  }
  for (std::string_view type : {"ic09", "ic08"}) {
    if (const auto found = entries.find(type); found != entries.end())
      return IconEntry{found->second, ""};
  }
  // Run-length coded colour and its 8-bit mask, 128, 48, 32 and 16 pixels square.
  const std::pair<std::string_view, std::string_view> kCoded[] = {
      {"it32", "t8mk"}, {"ih32", "h8mk"}, {"il32", "l8mk"}, {"is32", "s8mk"}};
  for (const auto& [color, mask] : kCoded) {
    const auto image = entries.find(color), alpha = entries.find(mask);
    if (image == entries.end() || alpha == entries.end()) continue;
    IconEntry entry{image->second, "icns"};
    // The file's header, then a header and payload for each of the two entries: 100 bytes of
    // colour and 50 of mask give 8 + 8 + 100 + 8 + 50 = 174.
    AppendBigEndian32(entry.container, 8 + 8 + image->second.size() + 8 + alpha->second.size());
    for (const auto& [type, payload] : {*image, *alpha}) {
      entry.container += type;
      AppendBigEndian32(entry.container, 8 + payload.size());
      entry.container += payload;
    }
    return entry;
  }
  return std::nullopt;
}

std::optional<IconEntry> IcoEntry(std::string_view data) {
  // Reserved 0, the type (1 icon, 2 cursor), the entry count; then 16 bytes an entry: width,
  // height (0 for 256), colours, reserved, planes, bits a pixel, the data's size and offset.
  if (data.size() < 6) return std::nullopt;
  const std::size_t count = LittleEndian(data, 4, 2);
  if (count == 0 || data.size() < 6 + 16 * count) return std::nullopt;
  std::size_t best = 0;
  std::uint64_t best_pixels = 0, best_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint64_t size = LittleEndian32(data, at + 8), offset = LittleEndian32(data, at + 12);
    // The offset is tested first so that the subtraction cannot wrap. One bad entry rejects the
    // file, even if another would have been chosen.
    if (size == 0 || offset > data.size() || size > data.size() - offset) return std::nullopt;
    const auto side = [&](std::size_t pos) -> std::uint64_t {
      const auto value = static_cast<unsigned char>(data[pos]);
      return value == 0 ? 256 : value;
    };
    const std::uint64_t pixels = side(at) * side(at + 1), bits = LittleEndian(data, at + 6, 2);
    // A 0 x 0 entry counts as 256 * 256 = 65536 pixels and so beats a 48 x 48 one with 2304.
    // Strict comparisons keep the earlier entry on a full tie.
    if (i == 0 || pixels > best_pixels || (pixels == best_pixels && bits > best_bits)) {
      best = i;
      best_pixels = pixels;
      best_bits = bits;
    }
  }
  const std::size_t at = 6 + 16 * best;
  IconEntry entry{data.substr(LittleEndian32(data, at + 12), LittleEndian32(data, at + 8)), ""};
  // The first four bytes carry the type over, so a cursor stays a cursor; the entry's first 12
  // bytes keep its size field, and only the offset is replaced.
  entry.container.append(data.substr(0, 4));
  AppendLittleEndian(entry.container, 1, 2);
  entry.container.append(data.substr(at, 12));
  AppendLittleEndian(entry.container, 22, 4);  // the data right after this one entry
  entry.container += entry.data;
  return entry;
}

}  // namespace apple::imaging
