#include "jpeg_data.h"

// clang-format off
#include <cstdio>  // before the decoder's header, which uses FILE
#include <jpeglib.h>
#include <jerror.h>  // after it: the message codes
// clang-format on

#include <algorithm>
#include <climits>
#include <csetjmp>

#include "byte_order.h"

namespace apple::imaging {
namespace {

unsigned char Byte(std::string_view data, std::size_t pos) {
  return static_cast<unsigned char>(data[pos]);
}

// Start of frame, in any of the coding processes (not DHT, JPG or DAC, which share the range).
bool IsFrameMarker(unsigned char marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// What the decoder's callbacks reach through `client_data`; plain data, as the decoder leaves
// by a long jump.
struct Reading {
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf exit;
  bool damaged;
  std::chrono::steady_clock::time_point deadline;
};

Reading& ReadingOf(j_common_ptr info) { return *static_cast<Reading*>(info->client_data); }

[[noreturn]] void ExitOnError(j_common_ptr info) { std::longjmp(ReadingOf(info).exit, 1); }

// Warnings (level -1) mean data that is damaged or missing, but for those about metadata and
// bytes between segments (which many cameras and editors leave before a marker, a whole picture
// around them).
void NoteWarning(j_common_ptr info, int level) {
  if (level >= 0) return;  // a trace message
  switch (info->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
    case JWRN_JFIF_MAJOR:
    case JWRN_EXTRANEOUS_DATA:
      return;
    default:
      ReadingOf(info).damaged = true;
  }
}

void NoMessage(j_common_ptr) {}

// Called between rows of blocks and between scans.
void CheckDeadline(j_common_ptr info) {
  if (std::chrono::steady_clock::now() >= ReadingOf(info).deadline) ExitOnError(info);
}

}  // namespace

std::optional<JpegLayout> ReadJpegLayout(std::string_view data) {
  JpegLayout layout;
  std::vector<unsigned char> components;  // the frame's component IDs
  std::vector<bool> scanned;              // by component
  bool frame = false;
  std::size_t pos = 2;  // after the start marker
  while (pos < data.size()) {
    if (Byte(data, pos) != 0xff) return std::nullopt;
    const std::size_t marker_start = pos;
    while (pos < data.size() && Byte(data, pos) == 0xff) ++pos;  // fill
    if (pos >= data.size()) return std::nullopt;
    const unsigned char marker = Byte(data, pos++);
    if (marker == 0xd9) {
      if (!frame || layout.scan_starts.empty() ||
          std::find(scanned.begin(), scanned.end(), false) != scanned.end()) {
        return std::nullopt;
      }
      return layout;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (data.size() - pos < 2) return std::nullopt;
    const std::size_t length = BigEndian(data, pos, 2);
    if (length < 2 || length > data.size() - pos) return std::nullopt;
    const std::string_view segment = data.substr(pos + 2, length - 2);
    pos += length;
    if (IsFrameMarker(marker)) {
      // Precision, height, width, the component count, then three bytes a component (ID first).
      if (frame || segment.size() < 6) return std::nullopt;
      const std::size_t count = Byte(segment, 5);
      if (count == 0 || segment.size() < 6 + 3 * count) return std::nullopt;
      layout.height = BigEndian(segment, 1, 2);
      layout.width = BigEndian(segment, 3, 2);
      for (std::size_t i = 0; i < count; ++i) components.push_back(Byte(segment, 6 + 3 * i));
      scanned.assign(count, false);
      frame = true;
      continue;
    }
    if (marker != 0xda) continue;
    // A scan: the component count, then two bytes a component (ID first), then its data.
    if (!frame || segment.empty() || segment.size() < 1 + 2 * std::size_t{Byte(segment, 0)}) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < Byte(segment, 0); ++i) {
      const auto found = std::find(components.begin(), components.end(), Byte(segment, 1 + 2 * i));
      if (found == components.end()) return std::nullopt;
      scanned[static_cast<std::size_t>(found - components.begin())] = true;
    }
    layout.scan_starts.push_back(marker_start);
    // Entropy-coded data: a 0xff byte is stuffed (0x00 follows), a restart marker, or the end.
    for (; pos + 1 < data.size(); ++pos) {
      if (Byte(data, pos) != 0xff) continue;
      const unsigned char next = Byte(data, pos + 1);
      if (next != 0x00 && next != 0xff && (next < 0xd0 || next > 0xd7)) break;
    }
    if (pos + 1 >= data.size()) return std::nullopt;
  }
  return std::nullopt;
}

bool JpegDecodesWhole(std::string_view data, std::uint64_t max_bytes,
                      std::chrono::steady_clock::time_point deadline) {
  Reading reading{};
  reading.deadline = deadline;
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&reading.errors);
  reading.errors.error_exit = ExitOnError;
  reading.errors.emit_message = NoteWarning;
  reading.errors.output_message = NoMessage;
  reading.progress.progress_monitor = CheckDeadline;
  info.client_data = &reading;
  if (setjmp(reading.exit)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.progress = &reading.progress;
  // Past this the decoder refuses to make its coefficient arrays (it has no backing store).
  info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(max_bytes, LONG_MAX));
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Every coefficient is still decoded (the code has no other way through), but at an eighth of
  // the size each block's output is its mean, and only the grey of a colour picture is made.
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  if (info.jpeg_color_space == JCS_YCbCr) info.out_color_space = JCS_GRAYSCALE;
  // A progressive or multi-scan image is read whole here, before the first row.
  jpeg_start_decompress(&info);
  // In a progressive image, the last bit each coefficient of each component was refined to
  // (-1: never sent).
  bool whole = true;
  for (int c = 0; whole && info.progressive_mode && c < info.num_components; ++c) {
    whole = std::all_of(info.coef_bits[c], info.coef_bits[c] + DCTSIZE2,
                        [](int bit) { return bit == 0; });
  }
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                             info.output_width * info.output_components, 1);
  while (whole && info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  if (whole) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return whole && !reading.damaged;
}

}  // namespace apple::imaging
