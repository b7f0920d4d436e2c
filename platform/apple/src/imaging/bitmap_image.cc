#include "apple/bitmap_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>

namespace apple::imaging {
namespace {

std::uint32_t LittleEndian32(std::string_view data, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(data[offset + i]);
  return value;
}

// The BMP decoder grows its buffer to the header's offsets and counts before it reports the
// image's size, so a few bytes can make it allocate gigabytes: BMP data must have its pixels
// start inside the data, an info header of one of the format's sizes, and a palette that fits.
bool BmpHeaderFits(std::string_view data) {
  if (data.size() < 18 || LittleEndian32(data, 10) > data.size()) return false;
  const std::uint32_t header_size = LittleEndian32(data, 14);
  switch (header_size) {
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      break;
    default:
      return false;
  }
  // Headers from 40 bytes on count the palette's four-byte entries.
  return header_size < 40 || data.size() < 50 ||
         std::uint64_t{LittleEndian32(data, 46)} * 4 <= data.size();
}

struct SizeCheck {
  std::uint64_t max_pixels;
  bool too_large = false;
};

// Called once the header gives the size, before pixels are decoded: an image over the limit is
// given a size of 0, which stops every decoder before it allocates (one that cannot scale would
// still allocate the declared size for any other), and refused afterwards.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > check->max_pixels) {
    check->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

std::optional<std::string> PngRepresentation(std::string_view data, std::uint64_t max_pixels) {
  if (data.empty()) return std::nullopt;
  if (data.starts_with("BM") && !BmpHeaderFits(data)) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck check{max_pixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()),
                                    data.size(), &error) &&
            !check.too_large;
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok && !check.too_large;
  g_clear_error(&error);
  std::optional<std::string> png;
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) && size > 0) {
      png.emplace(buffer, size);
    }
    g_free(buffer);
    g_clear_error(&error);
  }
  g_object_unref(loader);
  return png;
}

}  // namespace apple::imaging
