#include "apple/bitmap_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using apple::imaging::PngRepresentation;

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

std::string Image(const std::string& name) {
  std::ifstream in(std::string(APPLE_TEST_IMAGES "/") + name, std::ios::binary);
  EXPECT_TRUE(in) << name << ": run platform/apple/testdata/make_images";
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The pixels of a PNG as tightly packed RGBA, and its size.
struct Pixels {
  int width = 0;
  int height = 0;
  std::string rgba;
};

Pixels DecodePng(const std::string& png) {
  Pixels out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                          png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        out.rgba += {static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2]),
                     static_cast<char>(channels == 4 ? p[3] : 255)};
      }
    }
  }
  g_object_unref(loader);
  return out;
}

TEST(BitmapImage, LosslessFormatsKeepImageMagicksPixels) {
  for (const char* name : {"picture.tiff", "picture.bmp"}) {
    SCOPED_TRACE(name);
    const auto png = PngRepresentation(Image(name), kNoLimit);
    ASSERT_TRUE(png);
    const Pixels pixels = DecodePng(*png);
    EXPECT_EQ(pixels.width, 24);
    EXPECT_EQ(pixels.height, 16);
    EXPECT_TRUE(pixels.rgba == Image(std::string(name) + ".rgba"));
  }
}

std::string WithLittleEndian32(std::string data, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<char>(value >> (8 * i));
  return data;
}

// The BMP decoder sizes buffers from these fields before it reports the image's size; the
// regression seeds of the fuzzer made it ask for 3 to 4 GB.
TEST(BitmapImage, RefusesBmpHeadersThatWouldSizeTheDecodersBuffers) {
  const std::string bmp = Image("picture.bmp");  // 40-byte info header, no palette
  ASSERT_GE(bmp.size(), 54u);
  ASSERT_TRUE(PngRepresentation(bmp, kNoLimit));
  struct Case {
    const char* what;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"pixels past the end", WithLittleEndian32(bmp, 10, bmp.size() + 1)},
      {"pixels 4 GB on", WithLittleEndian32(bmp, 10, 0xf7ff0036)},
      {"no info-header size", WithLittleEndian32(bmp, 14, 41)},
      {"a 2 GB info header", WithLittleEndian32(bmp, 14, 0x7e16b028)},
      {"a palette larger than the data", WithLittleEndian32(bmp, 46, bmp.size() / 4 + 1)},
      {"a palette of 3 GB", WithLittleEndian32(bmp, 46, 0x3414b300)},
      {"a header cut short", bmp.substr(0, 16)},
      {"seed: pixel offset", Image("regression-bmp-pixel-offset.bmp")},
      {"seed: palette", Image("regression-bmp-palette.bmp")},
      {"seed: header size", Image("regression-bmp-header-size-sniffed.bmp")},
  };
  for (const Case& c : cases) EXPECT_FALSE(PngRepresentation(c.data, kNoLimit)) << c.what;
}

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 175-byte GIF whose screen is declared 16384 x 16384: a decoder that went on past the size
// check would fill 1 GiB of canvas for it.
TEST(BitmapImage, RefusesImagesOverThePixelLimitWithoutAllocatingThem) {
  const std::string gif = Image("regression-gif-screen-size.gif");
  ASSERT_TRUE(PngRepresentation(Image("picture.gif"), 24 * 16));
  const long before = PeakResidentKilobytes();
  EXPECT_FALSE(PngRepresentation(gif, std::uint64_t{1} << 20));
  EXPECT_LT(PeakResidentKilobytes() - before, 256 * 1024);
}

}  // namespace
