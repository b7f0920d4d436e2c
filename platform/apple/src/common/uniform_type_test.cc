/*
 * Holds the type table against the shared-mime-info database, read as plain text and not parsed as
 * XML. For each identifier the test cuts out the database entry of its MIME type, then looks in
 * that entry for the extension and compares the kind of type.
 */
#include "apple/uniform_type.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace apple::uttype {
namespace {

// The MIME types and extensions of the table against shared-mime-info's database; every image
// type's MIME type is one of the database's images.
TEST(UniformType, MimeTypesAndExtensionsAgreeWithSharedMimeInfo) {
  std::ifstream file(SHARED_MIME_INFO);
  ASSERT_TRUE(file) << SHARED_MIME_INFO;
  std::stringstream text;
  text << file.rdbuf();
  const std::string database = text.str();
  // public.image is left out because its MIME type and extension are empty, so there is no entry
  // to look up. A type added to the table is checked only once it is listed here too.
  for (const char* id : {"public.png",
                         "public.jpeg",
                         "com.compuserve.gif",
                         "org.webmproject.webp",
                         "public.tiff",
                         "public.heic",
                         "public.heif",
                         "public.avif",
                         "com.microsoft.bmp",
                         "com.microsoft.ico",
                         "com.apple.icns",
                         "public.jpeg-2000",
                         "public.jpeg-xl",
                         "com.adobe.photoshop-image",
                         "com.truevision.tga-image",
                         "com.ilm.openexr-image",
                         "com.sgi.sgi-image",
                         "public.pbm",
                         "public.xbitmap-image",
                         "com.apple.pict",
                         "com.apple.quicktime-image",
                         "com.adobe.raw-digital-negative",
                         "public.svg-image",
                         "public.plain-text",
                         "com.adobe.pdf"}) {
    const auto type = TypeWithIdentifier(id);
    ASSERT_TRUE(type) << id;
    // The type's own entry, or the entry that names it as an alias (image/heic under image/heif).
    auto start = database.find("<mime-type type=\"" + type->preferred_mime_type + "\"");
    if (start == std::string::npos) {
      const auto alias = database.find("<alias type=\"" + type->preferred_mime_type + "\"");
      ASSERT_NE(alias, std::string::npos) << type->preferred_mime_type;
      // The alias element sits inside the entry it belongs to, so the nearest opening tag before
      // it starts that entry.
      start = database.rfind("<mime-type type=", alias);
    }
    const auto end = database.find("</mime-type>", start);
    // Cutting at the closing tag keeps the glob search below from matching the pattern of a later
    // entry.
    const std::string entry = database.substr(start, end - start);
    EXPECT_NE(entry.find("<glob pattern=\"*." + type->preferred_extension + "\""),
              std::string::npos)
        << id;
    // Checks both directions: an image type must have an image entry, and text/plain and
    // application/pdf must not.
    EXPECT_EQ(type->conforms_to_image, entry.starts_with("<mime-type type=\"image/")) << id;
  }
  EXPECT_TRUE(TypeWithIdentifier("public.heic")->conforms_to_image);
  EXPECT_FALSE(TypeWithIdentifier("public.plain-text")->conforms_to_image);
  EXPECT_FALSE(TypeWithIdentifier("com.example.unknown"));
}

}  // namespace
}  // namespace apple::uttype
