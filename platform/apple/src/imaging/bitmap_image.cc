#include "apple/bitmap_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace apple::imaging {
namespace {

struct SizeCheck {
  std::uint64_t max_pixels;
  bool too_large = false;
};

// Called once the header gives the size, before pixels are decoded: an image over the limit is
// shrunk to one pixel so the loader allocates nothing large, and refused afterwards.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > check->max_pixels) {
    check->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

}  // namespace

std::optional<std::string> PngRepresentation(std::string_view data, std::uint64_t max_pixels) {
  if (data.empty()) return std::nullopt;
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
