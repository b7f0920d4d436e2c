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

// Images over the limit are refused from the sizes they declare: a decoder that went on past the
// size check would fill 1 GiB of canvas for the 175-byte GIF (its screen is 16384 x 16384), and
// the HEIF decoder decodes a whole image before it reports its size (48 MiB for the 4 KB HEIC;
// for the grid of 27248 x 25959 made of one 64 x 64 picture, gigabytes, filled before the
// picture is looked at).
TEST(BitmapImage, RefusesImagesOverThePixelLimitWithoutAllocatingThem) {
  ASSERT_TRUE(PngRepresentation(Image("picture.gif"), 24 * 16));
  // The coded picture of the small HEIC is 64 x 64, cropped to 24 x 16.
  ASSERT_TRUE(PngRepresentation(Image("picture.heic"), 64 * 64));
  EXPECT_FALSE(PngRepresentation(Image("picture.heic"), 64 * 64 - 1));
  for (const char* name :
       {"regression-gif-screen-size.gif", "flat-4096.heic", "regression-heic-grid-size.heic"}) {
    const std::string data = Image(name);
    const long before = PeakResidentKilobytes();
    EXPECT_FALSE(PngRepresentation(data, std::uint64_t{1} << 20)) << name;
    EXPECT_LT(PeakResidentKilobytes() - before, 32 * 1024) << name;
  }
  EXPECT_TRUE(PngRepresentation(Image("flat-4096.heic"), 4096 * 4096));
}

// Every bitmap format a drag may carry converts to a PNG of the picture.
TEST(BitmapImage, DecodesEachBitmapFormat) {
  for (const char* name : {"picture.png", "picture-interlaced.png", "picture.jpeg",
                           "picture-progressive.jpeg", "picture.gif", "picture.tiff", "picture.bmp",
                           "picture.webp", "picture.ico", "picture.heic"}) {
    const auto png = PngRepresentation(Image(name), kNoLimit);
    ASSERT_TRUE(png) << name;
    const Pixels pixels = DecodePng(*png);
    EXPECT_EQ(pixels.width, 24) << name;
    EXPECT_EQ(pixels.height, 16) << name;
  }
}

// Data cut short converts to nothing: never to a picture whose missing rows are filled in. At
// every length short of the whole, the result is nothing or, where the cut took no pixel (the
// last bytes of a JPEG's end marker, say), exactly the whole picture; at the named points it is
// nothing.
TEST(BitmapImage, TruncatedImagesGiveNothingOrTheWholePicture) {
  for (const char* name : {"picture.png", "picture-interlaced.png", "picture.bmp", "picture.jpeg",
                           "picture-progressive.jpeg", "picture.gif", "picture.tiff",
                           "picture.webp", "picture.ico", "picture.heic"}) {
    const std::string whole = Image(name);
    const auto expected = PngRepresentation(whole, kNoLimit);
    ASSERT_TRUE(expected) << name;
    const std::string expected_rgba = DecodePng(*expected).rgba;
    for (std::size_t length = 0; length < whole.size(); ++length) {
      const auto png = PngRepresentation(std::string_view(whole).substr(0, length), kNoLimit);
      if (png) {
        EXPECT_TRUE(DecodePng(*png).rgba == expected_rgba) << name << " cut to " << length;
      }
    }
    struct Point {
      const char* what;
      std::size_t length;
    };
    for (const Point& point : std::vector<Point>{{"header only", 16},
                                                 {"a quarter", whole.size() / 4},
                                                 {"half", whole.size() / 2},
                                                 {"three quarters", whole.size() * 3 / 4}}) {
      EXPECT_FALSE(PngRepresentation(std::string_view(whole).substr(0, point.length), kNoLimit))
          << name << ": " << point.what;
    }
  }
  // Where the last byte holds pixels, one byte short is nothing too.
  for (const char* name :
       {"picture.png", "picture-interlaced.png", "picture.bmp", "picture-progressive.jpeg",
        "picture.gif", "picture.webp", "picture.heic"}) {
    const std::string whole = Image(name);
    EXPECT_FALSE(PngRepresentation(std::string_view(whole).substr(0, whole.size() - 1), kNoLimit))
        << name << ": one byte short";
  }
}

// Vector and scripted formats are never decoded, whatever type the data came under: the SVG's
// filter alone would take a decoder minutes and over a gigabyte.
TEST(BitmapImage, NeverDecodesVectorOrScriptedFormats) {
  struct Case {
    const char* what;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"a plain SVG", R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16">)"
                      R"(<rect width="24" height="16" fill="red"/></svg>)"},
      {"an SVG after an XML declaration",
       R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)"},
      {"an SVG filter of minutes", Image("filter-bomb.svg")},
      {"XPM source", "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n"},
      {"X bitmap source",
       "#define x_width 1\n#define x_height 1\nstatic char x_bits[] = {0x01};\n"},
  };
  const long before = PeakResidentKilobytes();
  for (const Case& c : cases) EXPECT_FALSE(PngRepresentation(c.data, kNoLimit)) << c.what;
  EXPECT_LT(PeakResidentKilobytes() - before, 64 * 1024);
}

// A BMP of `width` x `height` pixels, 24 bits each, bottom-up rows.
std::string Bmp(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::string bmp(54, '\0');
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp = WithLittleEndian32(bmp, 2, 54 + stride * height);
  bmp = WithLittleEndian32(bmp, 10, 54);
  bmp = WithLittleEndian32(bmp, 14, 40);
  bmp = WithLittleEndian32(bmp, 18, width);
  bmp = WithLittleEndian32(bmp, 22, height);
  bmp[26] = 1;   // planes
  bmp[28] = 24;  // bits per pixel
  bmp.append(std::size_t{stride} * height, '\x7f');
  return bmp;
}

// A decode that outlasts its time bound gives nothing; the bound for drags is far from what a
// picture at the pixel limit takes.
TEST(BitmapImage, GivesUpADecodeThatOutlastsItsTimeBound) {
  const std::string bmp = Bmp(2000, 1500);
  EXPECT_TRUE(PngRepresentation(bmp, kNoLimit));
  EXPECT_FALSE(PngRepresentation(bmp, kNoLimit, std::chrono::milliseconds(0)));
  EXPECT_FALSE(PngRepresentation(bmp, kNoLimit, std::chrono::milliseconds(-5)));
}

}  // namespace
