/*
 * Answers what is known of a type identifier, namely whether it is an image, its MIME type and its
 * file extension, from a constant table that is searched from the front. An identifier outside the
 * table has no answer, and the generic public.image is found but has an empty MIME type and
 * extension, so callers must be ready for both.
 */
#include "apple/uniform_type.h"

#include <array>

namespace apple::uttype {
namespace {

// The system's image types whose MIME types shared-mime-info knows, and the two other types the
// system code meets on a drag pasteboard; MIME types and extensions agree with shared-mime-info
// (checked by uniform_type_test).
const std::array<Type, 26> kTypes = {{
    {"public.png", true, "image/png", "png"},
    {"public.jpeg", true, "image/jpeg", "jpeg"},
    {"com.compuserve.gif", true, "image/gif", "gif"},
    {"org.webmproject.webp", true, "image/webp", "webp"},
    {"public.tiff", true, "image/tiff", "tiff"},
    {"public.heic", true, "image/heic", "heic"},
    {"public.heif", true, "image/heif", "heif"},
    {"public.avif", true, "image/avif", "avif"},
    {"com.microsoft.bmp", true, "image/bmp", "bmp"},
    {"com.microsoft.ico", true, "image/vnd.microsoft.icon", "ico"},
    {"com.apple.icns", true, "image/x-icns", "icns"},
    {"public.jpeg-2000", true, "image/jp2", "jp2"},
    {"public.jpeg-xl", true, "image/jxl", "jxl"},
    {"com.adobe.photoshop-image", true, "image/vnd.adobe.photoshop", "psd"},
    {"com.truevision.tga-image", true, "image/x-tga", "tga"},
    {"com.ilm.openexr-image", true, "image/x-exr", "exr"},
    {"com.sgi.sgi-image", true, "image/x-sgi", "sgi"},
    {"public.pbm", true, "image/x-portable-bitmap", "pbm"},
    {"public.xbitmap-image", true, "image/x-xbitmap", "xbm"},
    {"com.apple.pict", true, "image/x-pict", "pict"},
    {"com.apple.quicktime-image", true, "image/x-quicktime", "qtif"},
    {"com.adobe.raw-digital-negative", true, "image/x-adobe-dng", "dng"},
    {"public.svg-image", true, "image/svg+xml", "svg"},
    {"public.image", true, "", ""},
    {"public.plain-text", false, "text/plain", "txt"},
    {"com.adobe.pdf", false, "application/pdf", "pdf"},
}};

}  // namespace

// Matches the whole identifier exactly, with no fallback to a more general type: "public.png" is
// found, while "public.PNG" and "public" give nullopt. The caller gets a copy of the entry, so
// changing it leaves the table as it was.
std::optional<Type> TypeWithIdentifier(std::string_view identifier) {
  for (const Type& type : kTypes) {
    if (type.identifier == identifier) return type;
  }
  return std::nullopt;
}

}  // namespace apple::uttype
