/*
 * Takes the image of one particular drag off the drag pasteboard and gives it a plain file name.
 * The reader first confirms, by change count and file URL, that the pasteboard still holds that
 * drag, then tries image types in order until one yields data. Formats on the delivered list pass
 * through unchanged and others are converted to PNG. The change count is compared again after each
 * data read, so bytes from a later drag are dropped.
 */
#include "drag_pasteboard_read.h"

#include <array>
#include <chrono>
#include <vector>

#include "apple/bitmap_image.h"
#include "apple/drag_pasteboard.h"
#include "apple/uniform_type.h"

namespace orlix {
namespace {

constexpr char kPromisedTypeKey[] = "com.apple.pasteboard.promised-file-content-type";
constexpr char kSuggestedNameKey[] = "com.apple.pasteboard.promised-suggested-file-name";
// Array order is the order of preference, after the promised type.
constexpr std::array<const char*, 4> kCandidateTypes = {"public.png", "public.jpeg", "public.heic",
                                                        "public.tiff"};
constexpr std::array<std::string_view, 4> kDeliveredMimeTypes = {"image/png", "image/jpeg",
                                                                 "image/gif", "image/webp"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a URL's string, percent escapes decoded: what follows the scheme and authority,
// up to a query or fragment.
std::string UrlPath(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The cut comes before decoding, so an escaped %3F or %23 stays part of the name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both digits must exist and be hex: "%41" becomes 4 * 16 + 1 = 65, 'A', while a malformed
    // escape is kept literally.
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
        HexValue(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

// The last component of a slash-separated path, trailing slashes ignored ("" for "/").
std::string_view LastPathComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// With extension "png", "photo.heic" becomes "photo.png" and ".hidden" becomes ".hidden.png".
std::string DragImageFileName(std::string_view suggested_name, std::string_view file_url,
                              std::string_view extension) {
  const std::string from_url = UrlPath(file_url);
  std::string_view source = suggested_name.empty() ? std::string_view(from_url) : suggested_name;
  std::string name;
  for (char c : LastPathComponent(source)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) name.push_back(c);
  }
  // Without its extension; a leading dot starts a name, not an extension.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  // ".." arrives here as ".", its last dot having been cut as an extension, and so becomes
  // "image".
  if (name.empty() || name == "." || name == ".." || name == "/") name = "image";
  if (!extension.empty()) {
    name += '.';
    name += extension;
  }
  return name;
}

DragPasteboardImage ReadDragPasteboardImageNow(std::string_view url, std::int64_t change_count,
                                               std::chrono::milliseconds max_decode_time) {
  // One deadline covers all candidates, so a slow conversion leaves less time for the next.
  const auto deadline = std::chrono::steady_clock::now() + max_decode_time;
  DragPasteboardImage image;
  const std::optional<std::string> file_url = apple::appkit::DragPasteboardFileUrl();
  const std::optional<std::string> promised = apple::appkit::DragPasteboardString(kPromisedTypeKey);
  const std::optional<std::string> suggested =
      apple::appkit::DragPasteboardString(kSuggestedNameKey);
  // Checked after the three strings are read, so that all of them belong to the drag the caller
  // counted.
  if (apple::appkit::DragPasteboardChangeCount() != change_count || !file_url || *file_url != url) {
    return image;
  }

  std::vector<std::string> candidates;
  if (promised) candidates.push_back(*promised);
  candidates.insert(candidates.end(), kCandidateTypes.begin(), kCandidateTypes.end());
  std::optional<apple::uttype::Type> taken_type;
  for (const std::string& identifier : candidates) {
    const std::optional<apple::uttype::Type> type = apple::uttype::TypeWithIdentifier(identifier);
    if (!type || !type->conforms_to_image) continue;
    std::optional<std::string> data = apple::appkit::DragPasteboardData(identifier);
    // `image` is still empty here, since it is filled only just before leaving the loop.
    if (apple::appkit::DragPasteboardChangeCount() != change_count) return image;
    if (!data || data->empty()) continue;
    bool delivered = false;
    for (std::string_view mime : kDeliveredMimeTypes)
      delivered |= mime == type->preferred_mime_type;
    if (delivered) {
      image.data = std::move(data);
      image.mime_type = type->preferred_mime_type;
      taken_type = type;
      break;
    }
    // Rounding up keeps a remaining 0.4 ms as 1 ms instead of 0.
    std::optional<std::string> png = apple::imaging::PngRepresentation(
        *data, kMaxDecodedImagePixels,
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (png && !png->empty()) {
      image.data = std::move(png);
      image.mime_type = "image/png";
      // The extension must match the converted bytes, not the type they were read as.
      taken_type = apple::uttype::TypeWithIdentifier("public.png");
      break;
    }
  }
  if (image.data && taken_type) {
    image.file_name =
        DragImageFileName(suggested.value_or(""), *file_url, taken_type->preferred_extension);
  }
  return image;
}

}  // namespace orlix
