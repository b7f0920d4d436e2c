#include "apple/bitmap_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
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

std::string BigEndian32(std::size_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  return bytes;
}

// An ICNS file of one entry.
std::string Icns(std::string_view type, std::string_view payload) {
  return "icns" + BigEndian32(16 + payload.size()) + std::string(type) +
         BigEndian32(8 + payload.size()) + std::string(payload);
}

// An ICO file of one 24 x 16 entry.
std::string Ico(std::string_view entry) {
  std::string file("\0\0\1\0\1\0\x18\x10\0\0\1\0\x20\0", 14);
  file = WithLittleEndian32(file + std::string(8, '\0'), 14, entry.size());
  return WithLittleEndian32(file, 18, 22) += entry;
}

// How long a conversion took and how far it raised the peak of resident memory.
struct Cost {
  std::optional<std::string> png;
  std::chrono::milliseconds time;
  long kilobytes;
};

Cost Convert(std::string_view data, std::uint64_t max_pixels = kNoLimit,
             std::chrono::milliseconds max_time = apple::imaging::kMaxDecodeTime) {
  const long before = PeakResidentKilobytes();
  const auto start = std::chrono::steady_clock::now();
  Cost cost{PngRepresentation(data, max_pixels, max_time), {}, 0};
  cost.time = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  cost.kilobytes = PeakResidentKilobytes() - before;
  return cost;
}

// An image inside an icon keeps every bound of one on its own: an entry cut anywhere, or the
// icon file cut anywhere, converts to nothing or to exactly the whole picture, as at top level.
TEST(BitmapImage, ImagesInsideIconsGiveNothingOrTheWholePictureAtEveryCut) {
  struct Container {
    const char* what;
    std::function<std::string(std::string_view)> wrap;
  };
  const std::vector<Container> containers = {
      {"ICNS ic08", [](std::string_view image) { return Icns("ic08", image); }},
      {"ICNS ic09", [](std::string_view image) { return Icns("ic09", image); }},
      {"ICO", [](std::string_view image) { return Ico(image); }},
  };
  for (const char* name :
       {"picture.png", "picture-interlaced.png", "picture.jpeg", "picture-progressive.jpeg",
        "picture.gif", "picture.bmp", "picture.tiff", "picture.webp", "picture.heic"}) {
    const std::string whole = Image(name);
    const auto expected = PngRepresentation(whole, kNoLimit);
    ASSERT_TRUE(expected) << name;
    const std::string expected_rgba = DecodePng(*expected).rgba;
    for (const Container& container : containers) {
      SCOPED_TRACE(std::string(name) + " in " + container.what);
      const std::string icon = container.wrap(whole);
      const auto png = PngRepresentation(icon, kNoLimit);
      ASSERT_TRUE(png);
      EXPECT_TRUE(DecodePng(*png).rgba == expected_rgba);
      for (std::size_t length = 0; length < whole.size(); ++length) {
        const auto cut = PngRepresentation(container.wrap(whole.substr(0, length)), kNoLimit);
        if (cut) {
          EXPECT_TRUE(DecodePng(*cut).rgba == expected_rgba) << "entry cut to " << length;
        }
        if (length >= whole.size() / 4 && length <= whole.size() * 3 / 4) {
          EXPECT_FALSE(cut) << "entry cut to " << length;
        }
      }
      for (std::size_t length = 0; length < icon.size(); ++length)
        EXPECT_FALSE(PngRepresentation(icon.substr(0, length), kNoLimit)) << "cut to " << length;
    }
  }
}

// Each icon shows its own picture: an entry that is an image file of its own, or one in the
// icon's own code (red across, green down, in the ICNS fixture's run-length coded entry).
TEST(BitmapImage, IconsConvertToThePictureOfTheirEntry) {
  const std::string picture = DecodePng(*PngRepresentation(Image("picture.png"), kNoLimit)).rgba;
  for (const char* name : {"icns-png.icns", "ico-png.ico"}) {
    const auto png = PngRepresentation(Image(name), kNoLimit);
    ASSERT_TRUE(png) << name;
    EXPECT_TRUE(DecodePng(*png).rgba == picture) << name;
  }
  const auto png = PngRepresentation(Image("icns-rle.icns"), kNoLimit);
  ASSERT_TRUE(png);
  const Pixels pixels = DecodePng(*png);
  ASSERT_EQ(pixels.width, 16);
  ASSERT_EQ(pixels.height, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(pixels.rgba.substr(4 * (16 * y + x), 4),
                std::string({static_cast<char>(x * 17), static_cast<char>(y * 17), '\x80', '\xff'}))
          << x << "," << y;
    }
  }
}

// What an icon holds is decoded only by the signature of a bitmap format, never by the format
// a decoder guesses from the content: an SVG of 20000 x 20000 pixels in a 166-byte ICNS took a
// guessing decoder 20 s and 3 GB.
TEST(BitmapImage, IconEntriesNeverHaveTheirFormatGuessed) {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000">)"
                          R"(<rect width="20000" height="20000" fill="red"/></svg>)";
  const std::string xpm = "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n";
  struct Entry {
    const char* what;
    std::string data;
  };
  const std::vector<Entry> entries = {
      {"an SVG", svg},
      {"an SVG filter of minutes", Image("filter-bomb.svg")},
      {"XPM source", xpm},
      {"a TGA", Image("picture.tga")},
      {"an icon", Image("icns-png.icns")},
      {"an ICO", Image("ico-png.ico")},
  };
  std::vector<Entry> rows = {{"fixture: an SVG in ic08", Image("icns-svg.icns")}};
  for (const Entry& entry : entries) {
    rows.push_back({entry.what, Icns("ic08", entry.data)});
    rows.push_back({entry.what, Icns("ic09", entry.data)});
    rows.push_back({entry.what, Ico(entry.data)});
  }
  for (const Entry& row : rows) {
    const Cost cost = Convert(row.data);
    EXPECT_FALSE(cost.png) << row.what;
    EXPECT_LT(cost.time, std::chrono::seconds(2)) << row.what;
    EXPECT_LT(cost.kilobytes, 64 * 1024) << row.what;
  }
}

// The positions of every scan marker of a JPEG.
std::vector<std::size_t> ScanStarts(const std::string& jpeg) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = jpeg.find("\xff\xda"); pos != std::string::npos;
       pos = jpeg.find("\xff\xda", pos + 2)) {
    starts.push_back(pos);
  }
  return starts;
}

// Damaged pictures convert to nothing even where the container's own end is in place: the
// decoders fill in or leave blank what the data does not reach, or draw a frame off the screen,
// and report success; they tell of it only to themselves or not at all.
TEST(BitmapImage, DamagedImagesGiveNothingEvenWithTheirEndInPlace) {
  struct Row {
    std::string what;
    std::string data;
  };
  std::vector<Row> rows = {
      {"a JPEG cut in its scan, its end marker put back", Image("jpeg-cut-end-marker.jpeg")},
      {"AC scans with no DC scan", Image("jpeg-scans-without-dc.jpeg")},
      {"GIF data ending after 200 of 1200 pixels", Image("gif-data-ends-early.gif")},
      {"a GIF frame off the screen", Image("gif-frame-outside-screen.gif")},
      {"an interlaced PNG without its last pass", Image("png-interlaced-last-pass-missing.png")},
      {"the same in an ICNS", Icns("ic08", Image("png-interlaced-last-pass-missing.png"))},
      {"a cut GIF in an ICO", Ico(Image("gif-data-ends-early.gif"))},
  };
  // A progressive JPEG without its last scans: each scan adds detail to the whole picture.
  const std::string progressive = Image("picture-progressive.jpeg");
  const std::vector<std::size_t> scans = ScanStarts(progressive);
  ASSERT_GE(scans.size(), 3u);
  for (std::size_t i = 1; i < scans.size(); ++i) {
    rows.push_back({"progressive JPEG with " + std::to_string(i) + " scans",
                    progressive.substr(0, scans[i]) + "\xff\xd9"});
  }
  // A baseline JPEG cut anywhere inside its scan but its last bytes, the end marker put back.
  const std::string baseline = Image("picture.jpeg");
  const std::size_t scan = ScanStarts(baseline).at(0);
  for (std::size_t length = scan; length + 4 < baseline.size(); ++length) {
    rows.push_back({"JPEG cut to " + std::to_string(length) + " with an end marker",
                    baseline.substr(0, length) + "\xff\xd9"});
  }
  for (const Row& row : rows) {
    const Cost cost = Convert(row.data);
    EXPECT_FALSE(cost.png) << row.what;
    EXPECT_LT(cost.time, std::chrono::seconds(2)) << row.what;
  }
  // The undamaged forms convert: a JPEG with stray bytes before its end marker (as many cameras
  // write them) to its whole picture, a frame across the screen's edge cropped to the screen.
  const std::string stray =
      baseline.substr(0, baseline.size() - 2) + std::string(16, '\0') + "\xff\xd9";
  const auto intact_jpeg = PngRepresentation(baseline, kNoLimit);
  const auto stray_jpeg = PngRepresentation(stray, kNoLimit);
  ASSERT_TRUE(intact_jpeg && stray_jpeg);
  EXPECT_EQ(DecodePng(*stray_jpeg).rgba, DecodePng(*intact_jpeg).rgba);
  const auto gif = PngRepresentation(Image("gif-literal.gif"), kNoLimit);
  const auto cropped = PngRepresentation(Image("gif-frame-across-screen-edge.gif"), kNoLimit);
  ASSERT_TRUE(gif && cropped);
  const Pixels whole = DecodePng(*gif), right = DecodePng(*cropped);
  ASSERT_EQ(right.width, 40);
  for (int y = 0; y < 30; ++y) {
    EXPECT_EQ(right.rgba.substr(4 * (40 * y + 20), 80), whole.rgba.substr(4 * 40 * y, 80)) << y;
  }
}

// Work that the structure of an image tells in advance is bounded before decoding: a JPEG
// decoder makes an output pass over the whole picture for every scan (3.7 billion pixels of
// passes in 23 KB of data took it 5.2 s), and an animated WebP decoder keeps every frame (20
// frames of 2000 x 2000 took 350 MB). Below the bound of work, the time bound is checked
// between scans (the last row takes over a second to decode whole).
TEST(BitmapImage, RefusesWorkOverItsBoundsBeforeDecoding) {
  struct Row {
    const char* name;
    std::uint64_t max_pixels;
    std::chrono::milliseconds max_time;
  };
  const std::vector<Row> rows = {
      {"jpeg-progression-over-work-bound.jpeg", kNoLimit, apple::imaging::kMaxDecodeTime},
      {"jpeg-scans-without-dc.jpeg", kNoLimit, apple::imaging::kMaxDecodeTime},
      {"webp-frames-over-pixel-limit.webp", std::uint64_t{1} << 24, apple::imaging::kMaxDecodeTime},
      {"jpeg-progression-within-work-bound.jpeg", kNoLimit, std::chrono::milliseconds(100)},
  };
  for (const Row& row : rows) {
    const Cost cost = Convert(Image(row.name), row.max_pixels, row.max_time);
    EXPECT_FALSE(cost.png) << row.name;
    EXPECT_LT(cost.time, std::chrono::milliseconds(800)) << row.name;
    EXPECT_LT(cost.kilobytes, 64 * 1024) << row.name;
  }
  // The pixels of all frames count: three frames of 24 x 16.
  EXPECT_TRUE(PngRepresentation(Image("webp-frames.webp"), 3 * 24 * 16));
  EXPECT_FALSE(PngRepresentation(Image("webp-frames.webp"), 3 * 24 * 16 - 1));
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

// The PNG encoding keeps the same bound: a 12-megapixel picture of smooth shades with noise,
// cheap to decode (a BMP) and slow to encode, gives nothing once the bound passes, however far
// the encoding still has to go.
TEST(BitmapImage, GivesUpAnEncodingThatOutlastsTheTimeBound) {
  std::string bmp = Bmp(4000, 3000);
  std::uint32_t seed = 1;
  for (std::size_t i = 54; i < bmp.size(); ++i) {
    seed = seed * 1103515245 + 12345;
    bmp[i] = static_cast<char>(64 + (i / 3 % 4000) / 32 + (seed >> 16 & 15));
  }
  const std::chrono::milliseconds bound(300);
  const Cost cost = Convert(bmp, kNoLimit, bound);
  EXPECT_FALSE(cost.png);
  EXPECT_LT(cost.time, bound + std::chrono::milliseconds(700));
}

}  // namespace
