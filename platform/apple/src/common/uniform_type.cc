#include "apple/uniform_type.h"

#include <array>

namespace apple::uttype {
namespace {

// The types the system code meets on a drag pasteboard; MIME types and extensions agree with
// shared-mime-info (checked by uniform_type_test).
const std::array<Type, 10> kTypes = {{
    {"public.png", true, "image/png", "png"},
    {"public.jpeg", true, "image/jpeg", "jpeg"},
    {"com.compuserve.gif", true, "image/gif", "gif"},
    {"org.webmproject.webp", true, "image/webp", "webp"},
    {"public.tiff", true, "image/tiff", "tiff"},
    {"public.heic", true, "image/heic", "heic"},
    {"com.microsoft.bmp", true, "image/bmp", "bmp"},
    {"public.image", true, "", ""},
    {"public.plain-text", false, "text/plain", "txt"},
    {"com.adobe.pdf", false, "application/pdf", "pdf"},
}};

}  // namespace

std::optional<Type> TypeWithIdentifier(std::string_view identifier) {
  for (const Type& type : kTypes) {
    if (type.identifier == identifier) return type;
  }
  return std::nullopt;
}

}  // namespace apple::uttype
