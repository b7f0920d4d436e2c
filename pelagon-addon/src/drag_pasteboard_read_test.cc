/*
 * Puts typed data on a simulated drag pasteboard, reads it back as an image and compares the
 * bytes, MIME type and file name. The pasteboard is shared state that outlives a test: Drag
 * replaces it whole and answers the change count that belongs to the new contents, so a count has
 * to be taken after the latest Drag to pass the read's check. The pixel-limit test calls the PNG
 * conversion directly, and the file-name test needs no pasteboard.
 */
#include "drag_pasteboard_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apple/bitmap_image.h"
#include "apple/sim/appkit.h"

namespace orlix {
namespace {

namespace appkit = apple::sim::appkit;

// With no suggested name, the delivered name comes from here: %20 is decoded and .heic gives way
// to the delivered format's extension, as in "Holiday Photo.png".
constexpr char kUrl[] = "file:///Users/me/Pictures/Holiday%20Photo.heic";
// This key goes into the pasteboard's strings, not its data: its value names the type to try
// first.
constexpr char kPromised[] = "com.apple.pasteboard.promised-file-content-type";
constexpr char kSuggested[] = "com.apple.pasteboard.promised-suggested-file-name";

// A file that cannot be opened gives an empty string, not an error, so a test that would also pass
// on empty data has to assert that it got some.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(PELAGON_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A drag of kUrl carrying `data` by type; answers its change count.
std::int64_t Drag(std::map<std::string, std::string> data,
                  std::map<std::string, std::string> strings = {}, int bump_at_read = 0) {
  appkit::Pasteboard pasteboard;
  pasteboard.file_url = kUrl;
  pasteboard.data = std::move(data);
  pasteboard.strings = std::move(strings);
  pasteboard.bump_change_count_at_data_read = bump_at_read;
  appkit::SetPasteboard(std::move(pasteboard));
  return appkit::PasteboardSnapshot().change_count;
}

// Searching backwards from position 0 can match only at the very start, so a signature further in
// does not count.
bool IsPng(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

TEST(DragPasteboardRead, DeliversWebFormatsAsTheyAreAndConvertsTheRestToPng) {
  struct Case {
    const char* fixture;
    const char* type;  // the promised type
    const char* mime;
    const char* file_name;
    bool converted;
  };
  const std::vector<Case> cases = {
      {"picture.png", "public.png", "image/png", "Holiday Photo.png", false},
      {"picture.jpeg", "public.jpeg", "image/jpeg", "Holiday Photo.jpeg", false},
      {"picture.gif", "com.compuserve.gif", "image/gif", "Holiday Photo.gif", false},
      {"picture.webp", "org.webmproject.webp", "image/webp", "Holiday Photo.webp", false},
      {"picture.tiff", "public.tiff", "image/png", "Holiday Photo.png", true},
      {"picture.heic", "public.heic", "image/png", "Holiday Photo.png", true},
      {"picture.ico", "com.microsoft.ico", "image/png", "Holiday Photo.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = Fixture(c.fixture);
    ASSERT_FALSE(bytes.empty());
    // GIF, WebP and ICO are not among the types tried in the fixed order, so those cases are found
    // through the promise alone.
    const auto change_count = Drag({{c.type, bytes}}, {{kPromised, c.type}});
    const DragPasteboardImage image = ReadDragPasteboardImageNow(kUrl, change_count);
    ASSERT_TRUE(image.data);
    EXPECT_EQ(*image.mime_type, c.mime);
    EXPECT_EQ(*image.file_name, c.file_name);
    if (c.converted) {
      EXPECT_TRUE(IsPng(*image.data));
      // Converting the output again has to give the same bytes within 1000 pixels, which asks more
      // of it than the signature check.
      EXPECT_EQ(apple::imaging::PngRepresentation(*image.data, 1000), *image.data);
    } else {
      EXPECT_EQ(*image.data, bytes);
    }
  }
}

TEST(DragPasteboardRead, TriesThePromisedTypeThenTheFixedOrderSkippingWhatIsNoImage) {
  const std::string png = Fixture("picture.png"), jpeg = Fixture("picture.jpeg");
  // A promised non-image type and an empty PNG are skipped; JPEG comes before TIFF.
  auto change_count = Drag({{"public.plain-text", "hello"},
                            {"public.png", ""},
                            {"public.jpeg", jpeg},
                            {"public.tiff", Fixture("picture.tiff")}},
                           {{kPromised, "public.plain-text"}, {kSuggested, "Shot.tiff"}});
  DragPasteboardImage image = ReadDragPasteboardImageNow(kUrl, change_count);
  ASSERT_TRUE(image.data);
  EXPECT_EQ(*image.mime_type, "image/jpeg");
  // The suggested name wins over the URL's, but its .tiff is replaced because JPEG was delivered.
  EXPECT_EQ(*image.file_name, "Shot.jpeg");

  // Data that does not decode is skipped too.
  change_count = Drag({{"public.tiff", "not a tiff"}, {"public.heic", "nor this"}});
  EXPECT_FALSE(ReadDragPasteboardImageNow(kUrl, change_count).data);
  change_count = Drag({{"public.png", png}});
  EXPECT_EQ(ReadDragPasteboardImageNow(kUrl, change_count).data, png);
}

TEST(DragPasteboardRead, ChecksTheDragBeforeAndDuringTheRead) {
  const std::string png = Fixture("picture.png");
  auto change_count = Drag({{"public.png", png}});
  EXPECT_FALSE(ReadDragPasteboardImageNow(kUrl, change_count - 1).data);  // another drag since
  // A matching change count is not enough: the file URL has to match too.
  EXPECT_FALSE(ReadDragPasteboardImageNow("file:///elsewhere.png", change_count).data);
  // The first data read finds the pasteboard changed under it.
  change_count = Drag({{"public.png", png}}, {}, /*bump_at_read=*/1);
  EXPECT_FALSE(ReadDragPasteboardImageNow(kUrl, change_count).data);
  // The count is taken from the emptied pasteboard itself, so it matches and the absence of a drag
  // decides.
  appkit::SetPasteboard({});
  EXPECT_FALSE(ReadDragPasteboardImageNow(kUrl, appkit::PasteboardSnapshot().change_count).data);
}

TEST(DragPasteboardRead, RefusesToDecodeImagesOverThePixelLimit) {
  const std::string tiff = Fixture("picture.tiff");  // 24 x 16
  // The limit is inclusive: 24 x 16 is 384 pixels, accepted at 384 and refused at 383.
  EXPECT_TRUE(apple::imaging::PngRepresentation(tiff, 24 * 16));
  EXPECT_FALSE(apple::imaging::PngRepresentation(tiff, 24 * 16 - 1));
  EXPECT_FALSE(apple::imaging::PngRepresentation("", 1000));
}

// The conversions of one read share its time bound: reads run one after another, and the next
// waits for this one. Each candidate here takes over a second to decode whole.
TEST(DragPasteboardRead, ConversionsOfOneReadShareItsTimeBound) {
  const std::string slow =
      Fixture("../../platform/apple/testdata/images/jpeg-progression-within-work-bound.jpeg");
  // Empty data would also give no image, and quickly, so the test would pass without decoding
  // anything.
  ASSERT_FALSE(slow.empty());
  const auto change_count =
      Drag({{"public.image", slow}, {"public.heic", slow}, {"public.tiff", slow}},
           {{kPromised, "public.image"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadDragPasteboardImageNow(kUrl, change_count, std::chrono::milliseconds(400)).data);
  // A bound of 400 ms for each of the three candidates could add up to 1200 ms; 800 leaves slack
  // for one shared bound and still tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

TEST(DragImageFileName, KeepsAPlainLastComponentOfWhatAnotherApplicationSuggests) {
  struct Case {
    // A std::string, because one name holds a NUL, which would end a plain C string.
    std::string suggested;
    std::string url;
    std::string expected;
  };
  // The URL is used only when the suggestion is empty: ".." gives "image", not "x". Only the last
  // extension goes, so "archive.tar.gz" becomes "archive.tar.png", and a leading dot starts no
  // extension. Percent escapes are decoded before the last component is taken, so
  // "sub%2F..%2Fname.webp" ends as "name".
  const std::vector<Case> cases = {
      {"Photo.heic", "file:///x/y.png", "Photo.png"},
      {"", "file:///Users/me/Cat%20one.jpeg", "Cat one.png"},
      {"", "file:///", "image.png"},
      {"../../etc/passwd", "file:///x.png", "passwd.png"},
      {"/tmp/evil/", "file:///x.png", "evil.png"},
      {std::string("a\0b\x01\x7F\nc.gif", 10), "file:///x.png", "abc.png"},
      {"..", "file:///x.png", "image.png"},
      {".", "file:///x.png", "image.png"},
      {"/", "file:///x.png", "image.png"},
      {"\x01\x02", "file:///x.png", "image.png"},
      {".hidden", "file:///x.png", ".hidden.png"},
      {"archive.tar.gz", "file:///x.png", "archive.tar.png"},
      {"", "file:///dir/sub%2F..%2Fname.webp", "name.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DragImageFileName(c.suggested, c.url, "png"), c.expected)
        << testing::PrintToString(c.suggested) << " " << c.url;
  }
}

}  // namespace
}  // namespace orlix
