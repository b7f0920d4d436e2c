#include "apple/bitmap_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "gif_data.h"
#include "icon_entries.h"
#include "jpeg_data.h"
#include "png_data.h"

namespace apple::imaging {
namespace {

using Clock = std::chrono::steady_clock;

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

// WebP data must hold the whole container its header declares (the decoder fills in what is
// missing of a picture whose data stops early), and an animation no more pixels in all its
// frames than `max_pixels`: the decoder composes every frame at the canvas's size and keeps
// them all (20 KB of 100 frames on a 4000 x 4000 canvas took 27 s and 6.4 GB).
bool WebpWithin(std::string_view data, std::uint64_t max_pixels) {
  if (data.size() < 12) return false;
  const std::uint64_t end = std::uint64_t{LittleEndian32(data, 4)} + 8;
  if (end > data.size()) return false;
  bool animated = false;
  std::uint64_t canvas = 0, frames = 0;
  for (std::size_t pos = 12; end - pos >= 8;) {
    const std::string_view type = data.substr(pos, 4);
    const std::uint64_t size = LittleEndian32(data, pos + 4);
    if (size > end - pos - 8) return false;
    // The extended header: flags, three reserved bytes, the canvas's width and height less one.
    if (type == "VP8X" && size >= 10) {
      animated = data[pos + 8] & 0x02;
      canvas = (std::uint64_t{LittleEndian(data, pos + 12, 3)} + 1) *
               (std::uint64_t{LittleEndian(data, pos + 15, 3)} + 1);
    }
    frames += type == "ANMF";
    pos += 8 + size + (size & 1);
  }
  return !animated || canvas <= max_pixels / std::max<std::uint64_t>(frames, 1);
}

// The boxes directly inside `data` (an ISO media file or the payload of a container box), as
// (type, payload); nullopt when a box's size runs past the data.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> Boxes(
    std::string_view data) {
  std::vector<std::pair<std::string_view, std::string_view>> boxes;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 8) return std::nullopt;
    std::uint64_t size = BigEndian32(data, pos);
    std::size_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type
      if (data.size() - pos < 16) return std::nullopt;
      size = std::uint64_t{BigEndian32(data, pos + 8)} << 32 | BigEndian32(data, pos + 12);
      header = 16;
    } else if (size == 0) {  // up to the end
      size = data.size() - pos;
    }
    if (size < header || size > data.size() - pos) return std::nullopt;
    boxes.emplace_back(data.substr(pos + 4, 4), data.substr(pos + header, size - header));
    pos += size;
  }
  return boxes;
}

// The payload of the first box of `type` among `boxes`, or nullopt.
std::optional<std::string_view> Box(
    const std::vector<std::pair<std::string_view, std::string_view>>& boxes,
    std::string_view type) {
  for (const auto& [box_type, payload] : boxes) {
    if (box_type == type) return payload;
  }
  return std::nullopt;
}

// Reads fields of a box payload front to back, big-endian; a read past the end marks the reader
// failed and gives 0.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}

  // The next `bytes` (0 to 8) bytes as an unsigned integer.
  std::uint64_t Read(std::size_t bytes) {
    if (bytes > 8 || data_.size() - pos_ < bytes) {
      failed_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      value = value << 8 | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += bytes;
    return value;
  }
  std::string_view ReadType() {
    if (data_.size() - pos_ < 4) {
      failed_ = true;
      return {};
    }
    pos_ += 4;
    return data_.substr(pos_ - 4, 4);
  }
  bool failed() const { return failed_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The IDs of the derived images whose size is written in their own data (grids and overlays,
// meta > iinf > infe), as (ID, item type); nullopt when the item list cannot be read.
std::optional<std::vector<std::pair<std::uint64_t, std::string_view>>> DerivedImages(
    std::string_view iinf) {
  FieldReader header(iinf);
  const std::uint64_t version = header.Read(1);
  header.Read(3);
  header.Read(version == 0 ? 2 : 4);  // the entry count; the entries are counted below
  if (header.failed()) return std::nullopt;
  const auto entries = Boxes(iinf.substr(version == 0 ? 6 : 8));
  if (!entries) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::string_view>> derived;
  for (const auto& [type, payload] : *entries) {
    if (type != "infe") continue;
    FieldReader infe(payload);
    const std::uint64_t infe_version = infe.Read(1);
    infe.Read(3);
    if (infe_version < 2) continue;  // no item type: not an image
    const std::uint64_t id = infe.Read(infe_version == 2 ? 2 : 4);
    infe.Read(2);  // protection index
    const std::string_view item_type = infe.ReadType();
    if (infe.failed()) return std::nullopt;
    if (item_type == "grid" || item_type == "iovl") derived.emplace_back(id, item_type);
  }
  return derived;
}

// The data of item `id` as the item locations (meta > iloc) place it, in the file or in the
// item data box (`idat`); nullopt when it has no location, more than one extent, or lies
// elsewhere or outside the data.
std::optional<std::string_view> ItemData(std::string_view file, std::string_view iloc,
                                         std::optional<std::string_view> idat, std::uint64_t id) {
  FieldReader r(iloc);
  const std::uint64_t version = r.Read(1);
  r.Read(3);
  const std::uint64_t sizes = r.Read(2);
  const std::size_t offset_size = sizes >> 12, length_size = sizes >> 8 & 15,
                    base_offset_size = sizes >> 4 & 15,
                    index_size = version == 1 || version == 2 ? sizes & 15 : 0;
  const std::uint64_t count = r.Read(version < 2 ? 2 : 4);
  for (std::uint64_t item = 0; item < count && !r.failed(); ++item) {
    const std::uint64_t item_id = r.Read(version < 2 ? 2 : 4);
    const std::uint64_t method = version == 1 || version == 2 ? r.Read(2) & 15 : 0;
    r.Read(2);  // data reference index
    const std::uint64_t base = r.Read(base_offset_size);
    const std::uint64_t extents = r.Read(2);
    std::uint64_t offset = 0, length = 0;
    // Extents of no bytes at all are not walked one by one (there may be 65535 of them per item).
    for (std::uint64_t e = 0;
         index_size + offset_size + length_size > 0 && e < extents && !r.failed(); ++e) {
      r.Read(index_size);
      offset = r.Read(offset_size);
      length = r.Read(length_size);
    }
    if (r.failed()) return std::nullopt;
    if (item_id != id) continue;
    if (extents != 1 || method > 1 || (method == 1 && !idat)) return std::nullopt;
    const std::string_view source = method == 0 ? file : *idat;
    if (base > source.size() || offset > source.size() - base) return std::nullopt;
    const std::uint64_t start = base + offset;
    if (length == 0) length = source.size() - start;  // to the end
    if (length > source.size() - start) return std::nullopt;
    return source.substr(start, length);
  }
  return std::nullopt;
}

// Whether every grid and overlay in the file declares an output size of at most `max_pixels`
// (their data: version, flags, for a grid its rows and columns less one, for an overlay its
// four 16-bit fill values, then the width and height, 32-bit where flag bit 0 is set, else
// 16-bit). The decoder allocates that size before it looks at the images it is made of.
bool DerivedSizesWithin(std::string_view file,
                        const std::vector<std::pair<std::string_view, std::string_view>>& in_meta,
                        std::uint64_t max_pixels) {
  const auto iinf = Box(in_meta, "iinf");
  if (!iinf) return true;  // no items, nothing derived
  const auto derived = DerivedImages(*iinf);
  if (!derived) return false;
  if (derived->empty()) return true;
  const auto iloc = Box(in_meta, "iloc");
  if (!iloc) return false;
  for (const auto& [id, type] : *derived) {
    const auto data = ItemData(file, *iloc, Box(in_meta, "idat"), id);
    if (!data) return false;
    FieldReader r(*data);
    r.Read(1);
    const std::uint64_t flags = r.Read(1);
    r.Read(type == "grid" ? 2 : 8);
    const std::size_t field = flags & 1 ? 4 : 2;
    const std::uint64_t width = r.Read(field), height = r.Read(field);
    if (r.failed() || width == 0 || height == 0 || width * height > max_pixels) return false;
  }
  return true;
}

// The HEIF decoder decodes a whole image, at any size its boxes declare, before it reports that
// size, so the sizes are read from the file first: every image's spatial extent (meta > iprp >
// ipco > ispe) must be within `max_pixels`, and there must be one; so must the output size of
// every grid and overlay.
bool HeifSizesWithin(std::string_view data, std::uint64_t max_pixels) {
  const auto top = Boxes(data);
  const auto meta = top ? Box(*top, "meta") : std::nullopt;
  if (!meta || meta->size() < 4) return false;
  const auto in_meta = Boxes(meta->substr(4));  // after the version and flags
  if (!in_meta || !DerivedSizesWithin(data, *in_meta, max_pixels)) return false;
  const auto iprp = in_meta ? Box(*in_meta, "iprp") : std::nullopt;
  const auto in_iprp = iprp ? Boxes(*iprp) : std::nullopt;
  const auto ipco = in_iprp ? Box(*in_iprp, "ipco") : std::nullopt;
  const auto properties = ipco ? Boxes(*ipco) : std::nullopt;
  if (!properties) return false;
  bool found = false;
  for (const auto& [type, payload] : *properties) {
    if (type != "ispe") continue;
    if (payload.size() < 12) return false;
    const std::uint64_t width = BigEndian32(payload, 4), height = BigEndian32(payload, 8);
    if (width == 0 || height == 0 || width * height > max_pixels) return false;
    found = true;
  }
  return found;
}

enum class Kind { kPng, kJpeg, kGif, kTiff, kBmp, kWebp, kIco, kHeif, kIcns, kPnm };

struct Format {
  Kind kind;
  const char* loader;  // gdk-pixbuf's name for the decoder
  // The decoder leaves rows it never received grey without an error, so every row must be seen.
  bool check_rows;
};

bool HasSignature(std::string_view data, std::string_view signature, std::size_t offset = 0) {
  return data.size() >= offset + signature.size() &&
         data.substr(offset, signature.size()) == signature;
}

// The bitmap format of `data` by its signature, or nullopt for anything else: data is never
// left to the decoders' own sniffing, which would hand it to a vector or scripted decoder.
std::optional<Format> BitmapFormat(std::string_view data) {
  using namespace std::string_view_literals;
  if (HasSignature(data, "\x89PNG\r\n\x1a\n"sv)) return Format{Kind::kPng, "png", true};
  if (HasSignature(data, "\xff\xd8\xff"sv)) return Format{Kind::kJpeg, "jpeg", false};
  if (HasSignature(data, "GIF87a"sv) || HasSignature(data, "GIF89a"sv))
    return Format{Kind::kGif, "gif", false};
  if (HasSignature(data, "II*\0"sv) || HasSignature(data, "MM\0*"sv))
    return Format{Kind::kTiff, "tiff", false};
  if (HasSignature(data, "BM"sv)) return Format{Kind::kBmp, "bmp", true};
  if (HasSignature(data, "RIFF"sv) && HasSignature(data, "WEBP"sv, 8))
    return Format{Kind::kWebp, "webp", false};
  // Icons (type 1) and cursors (type 2).
  if (HasSignature(data, "\0\0\1\0"sv) || HasSignature(data, "\0\0\2\0"sv))
    return Format{Kind::kIco, "ico", true};
  if (HasSignature(data, "ftyp"sv, 4)) {
    for (std::string_view brand : {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv, "heis"sv,
                                   "mif1"sv, "msf1"sv, "avif"sv, "avis"sv}) {
      if (HasSignature(data, brand, 8)) return Format{Kind::kHeif, "heif/avif", false};
    }
    return std::nullopt;
  }
  if (HasSignature(data, "icns"sv)) return Format{Kind::kIcns, "icns", false};
  if (data.size() >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6')
    return Format{Kind::kPnm, "pnm", true};
  return std::nullopt;
}

// The decoder of a progressive or multi-scan JPEG makes an output pass over the whole picture
// for each scan as its data arrives: pixels times scans above this are refused before decoding
// (a pass over a colour picture took about 5 ns a pixel, so this is about 6 s; 883 scans of
// 2048 x 2048 pixels in 23 KB of data took 5.2 s). Below it the time bound applies, checked
// between scans.
constexpr std::uint64_t kMaxOutputPassPixels = std::uint64_t{1} << 30;

// Decoders take their input in pieces of at most this size, with the time checked between them.
constexpr std::size_t kPieceSize = 16 * 1024;

// What a decode may use: the pixels of its picture and the time until its deadline.
struct Limits {
  std::uint64_t max_pixels;
  Clock::time_point deadline;
};

// What the decoder reported while it ran.
struct Progress {
  std::uint64_t max_pixels = 0;
  bool too_large = false;
  std::vector<bool> rows_seen;  // sized when the size is known
};

// Called once the header gives the size, before pixels are decoded: an image over the limit is
// given a size of 0, which stops every decoder before it allocates (one that cannot scale would
// still allocate the declared size for any other), and refused afterwards.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* progress = static_cast<Progress*>(data);
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
          progress->max_pixels) {
    progress->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  progress->rows_seen.assign(static_cast<std::size_t>(height), false);
}

void OnAreaUpdated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto& rows = static_cast<Progress*>(data)->rows_seen;
  const auto first = static_cast<std::size_t>(std::max(y, 0));
  const auto end =
      static_cast<std::size_t>(std::max(y, 0)) + static_cast<std::size_t>(std::max(height, 0));
  for (std::size_t row = first; row < std::min(end, rows.size()); ++row) rows[row] = true;
}

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// `data` decoded by gdk-pixbuf's decoder `loader`, fed in pieces that also start at each of
// `cuts` (ascending), or null.
Pixbuf RunDecoder(const char* loader_name, bool check_rows, std::string_view data,
                  const std::vector<std::size_t>& cuts, const Limits& limits) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(loader_name, nullptr);
  if (!loader) return nullptr;  // no decoder for the format is installed
  Progress progress;
  progress.max_pixels = limits.max_pixels;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &progress);
  g_signal_connect(loader, "area-updated", G_CALLBACK(OnAreaUpdated), &progress);
  bool ok = true;
  auto cut = cuts.begin();
  for (std::size_t pos = 0; ok && pos < data.size();) {
    while (cut != cuts.end() && *cut <= pos) ++cut;
    const std::size_t end =
        std::min({data.size(), pos + kPieceSize, cut == cuts.end() ? data.size() : *cut});
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data() + pos),
                                 end - pos, nullptr) &&
         !progress.too_large && Clock::now() < limits.deadline;
    pos = end;
  }
  // Decoders that work at the end (TIFF, HEIF) cannot be stopped there; what they finish is kept.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok && !progress.too_large;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && check_rows &&
      (progress.rows_seen.size() != static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf)) ||
       std::find(progress.rows_seen.begin(), progress.rows_seen.end(), false) !=
           progress.rows_seen.end())) {
    pixbuf = nullptr;
  }
  Pixbuf result(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
  g_object_unref(loader);
  return result;
}

// Whether `data` of `format` may be given to its decoder: whole, and within `limits` where its
// structure tells the work ahead. `cuts` gets where the decoder's pieces should start besides.
bool Decodable(const Format& format, std::string_view data, const Limits& limits,
               std::vector<std::size_t>& cuts) {
  switch (format.kind) {
    case Kind::kPng:
      return PngDataComplete(data, limits.max_pixels, limits.deadline);
    case Kind::kJpeg: {
      const std::optional<JpegLayout> layout = ReadJpegLayout(data);
      if (!layout) return false;
      const std::uint64_t pixels = layout->width * layout->height;
      if (pixels > limits.max_pixels || pixels * layout->scan_starts.size() > kMaxOutputPassPixels)
        return false;
      cuts = layout->scan_starts;  // one output pass a piece
      // A progressive image's coefficients, up to four components at full size, and the
      // decoder's tables.
      const std::uint64_t max_bytes = limits.max_pixels > (UINT64_MAX >> 4)
                                          ? UINT64_MAX
                                          : limits.max_pixels * 8 + (std::uint64_t{16} << 20);
      return JpegDecodesWhole(data, max_bytes, limits.deadline);
    }
    case Kind::kGif:
      return GifComplete(data);
    case Kind::kBmp:
      return BmpHeaderFits(data);
    case Kind::kWebp:
      return WebpWithin(data, limits.max_pixels);
    case Kind::kHeif:
      return HeifSizesWithin(data, limits.max_pixels);
    case Kind::kTiff:
    case Kind::kPnm:
      return true;
    case Kind::kIco:
    case Kind::kIcns:
      break;
  }
  return false;
}

// The picture of `data`, or null. An icon's picture is an entry of its own, decoded as data of
// its own would be (by its signature and within the same limits), or by the icon decoder from a
// file holding only that entry; an icon inside an icon is refused.
Pixbuf Decode(std::string_view data, const Limits& limits, bool nested) {
  const std::optional<Format> format = BitmapFormat(data);
  if (!format) return nullptr;
  if (format->kind == Kind::kIcns || format->kind == Kind::kIco) {
    if (nested) return nullptr;
    const std::optional<IconEntry> entry =
        format->kind == Kind::kIcns ? IcnsEntry(data) : IcoEntry(data);
    if (!entry) return nullptr;
    // An ICO entry is an image file of its own when it has a signature; else it is a bitmap.
    if (entry->container.empty() || (format->kind == Kind::kIco && BitmapFormat(entry->data)))
      return Decode(entry->data, limits, true);
    return RunDecoder(format->loader, format->check_rows, entry->container, {}, limits);
  }
  std::vector<std::size_t> cuts;
  if (!Decodable(*format, data, limits, cuts)) return nullptr;
  return RunDecoder(format->loader, format->check_rows, data, cuts, limits);
}

}  // namespace

std::optional<std::string> PngRepresentation(std::string_view data, std::uint64_t max_pixels,
                                             std::chrono::milliseconds max_time) {
  const Clock::time_point deadline = Clock::now() + max_time;
  const Pixbuf pixbuf = Decode(data, Limits{max_pixels, deadline}, false);
  if (!pixbuf) return std::nullopt;
  // The encoding keeps the decode's deadline: at the default level it took 2.5 s for a
  // 12-megapixel photo, so a picture near the pixel bound could hold the reads behind it well
  // past it. The fastest level takes half that for files about a tenth larger.
  struct Output {
    std::string png;
    Clock::time_point deadline;
  } output{{}, deadline};
  const auto append = [](const gchar* bytes, gsize count, GError** error,
                         gpointer data) -> gboolean {
    auto* out = static_cast<Output*>(data);
    if (Clock::now() >= out->deadline) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "out of time");
      return FALSE;
    }
    out->png.append(bytes, count);
    return TRUE;
  };
  char compression_key[] = "compression";
  char compression_value[] = "1";
  char* keys[] = {compression_key, nullptr};
  char* values[] = {compression_value, nullptr};
  GError* error = nullptr;
  const bool saved =
      gdk_pixbuf_save_to_callbackv(pixbuf.get(), append, &output, "png", keys, values, &error);
  if (error != nullptr) g_error_free(error);
  if (!saved || output.png.empty()) return std::nullopt;
  return std::move(output.png);
}

}  // namespace apple::imaging
