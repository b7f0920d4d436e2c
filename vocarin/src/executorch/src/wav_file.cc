/*
 * Turns a 16 kHz mono WAV file on disk into float samples, reporting every expected failure as a
 * ParsedWavFile with code 1 and a message. parseWavFile opens the path, checks size and RIFF/WAVE
 * header, then hands the stream to parseWavChunks, which records the format and where the data
 * payload lies without reading the samples. The format fields then choose one of two decoders,
 * which seek back to that payload and load it in one read. All steps share one stream and its
 * position, so the header must be consumed before the chunk walk starts.
 */
#include "wav_file.h"

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>

#include "base/file_reader.h"
#include "sample_range.h"

namespace vocarin {
namespace {

// Reads the payload bytes into `buffer` (sized by the caller) with one read.
bool readPayload(std::istream& in, const DataChunkInfo& data, char* buffer, ParsedWavFile* error) {
  // A seek on a stream whose fail bit is set does nothing, so state left by earlier reads is
  // dropped first.
  in.clear();
  if (!in.seekg(data.offset, std::ios::beg)) {
    *error = makeParseError("Failed to seek to PCM data chunk");
    return false;
  }
  // A short read sets the fail bit, so a partly filled buffer is never reported as success.
  if (!in.read(buffer, data.size)) {
    *error = makeParseError("Failed to read PCM data");
    return false;
  }
  return true;
}

// The size checks both decoders share; an error result, or nothing.
bool checkPayloadSize(const DataChunkInfo& data, uint32_t width, ParsedWavFile* error) {
  // Zero is a multiple of any width, so an empty payload passes this test and gets its own message
  // below. Three bytes at width 2 leave a remainder of 1 and stop here.
  if (data.size % width != 0) {
    *error = makeParseError("Invalid PCM data size: expected multiple of " + std::to_string(width) +
                            " bytes, got " + std::to_string(data.size));
    return false;
  }
  if (data.size == 0) {
    *error = makeParseError("Invalid WAV file: no PCM samples in data chunk");
    return false;
  }
  return true;
}

ParsedWavFile success(std::vector<float> samples, int32_t sample_rate) {
  ParsedWavFile parsed;
  parsed.code = 0;
  parsed.samples = std::move(samples);
  parsed.sample_rate = sample_rate;
  return parsed;
}

}  // namespace

// Samples stay empty and the rate is 0, which is what callers may rely on for every failure.
ParsedWavFile makeParseError(const std::string& message) {
  ParsedWavFile parsed;
  parsed.code = 1;
  parsed.message = message;
  parsed.sample_rate = 0;
  return parsed;
}

// Expects the stream just past the 12-byte RIFF header. Offsets come from tellg and are compared
// with `file_size`, so both must count from the start of the file.
WavChunkScan parseWavChunks(std::istream& in, int64_t file_size) {
  WavChunkScan scan;
  bool have_format = false;
  bool have_data = false;
  // Returns a copy of the scan, whose format or data may already be filled in; only status tells
  // whether they are usable.
  auto fail = [&scan](const std::string& message) {
    scan.status = Result(1, message);
    return scan;
  };
  while (true) {
    const int64_t position = in.tellg();
    if (position < 0) return fail("Failed to read WAV chunk offset");
    // Fewer than 8 bytes left cannot hold a chunk header, so a trailing fragment counts as the end
    // of the file. Since the walk returns once both chunks are seen, having the format here means
    // the data chunk is the missing one.
    if (position + 8 > file_size) {
      return fail(have_format ? "Invalid WAV file: missing data chunk"
                              : "Invalid WAV file: missing fmt chunk");
    }
    uint8_t header[8];
    if (!in.read(reinterpret_cast<char*>(header), sizeof(header))) {
      return fail("Failed to read WAV chunk header");
    }
    const uint32_t size = loadLittleEndian<uint32_t>(header + 4);
    const int64_t payload = in.tellg();
    if (payload < 0) return fail("Failed to read WAV chunk data offset");
    // The sum is done in 64 bits, because a size near 2^32 would wrap in 32 and pass. A payload
    // ending exactly at the end of the file is accepted.
    if (payload + int64_t{size} > file_size) {
      return fail("Invalid WAV file: chunk exceeds file length (chunk " +
                  std::string(reinterpret_cast<const char*>(header), 4) + ")");
    }
    // Only the place is noted: the format may come later, and without it the samples cannot be
    // interpreted.
    if (hasChunkId(header, "data")) {
      scan.data = {payload, size};
      have_data = true;
    } else if (hasChunkId(header, "fmt ")) {
      // Longer fmt chunks are fine; just the first 16 bytes are read and the seek below passes
      // over the rest.
      if (size < WavFormat::kSize) return fail("Invalid WAV file: fmt chunk too small");
      uint8_t fmt[WavFormat::kSize];
      if (!in.read(reinterpret_cast<char*>(fmt), sizeof(fmt))) {
        return fail("Failed to read fmt chunk data");
      }
      scan.format = WavFormat::parse(fmt);
      have_format = true;
    }
    // Seeks from the payload start rather than the current position, since the fmt branch has
    // already consumed some bytes and the others none.
    if (!in.seekg(payload + int64_t{size}, std::ios::beg))
      return fail("Failed to skip WAV chunk data");
    // Chunks are aligned to even lengths. A 3-byte payload at offset 20 ends at 23, where the pad
    // byte sits, and the next header starts at 24.
    if (size % 2 == 1) {
      const int64_t pad = in.tellg();
      if (pad < 0) return fail("Failed to read WAV chunk padding offset");
      // Seeking past the end of a file can succeed, so a missing pad byte has to be caught by
      // comparing offsets.
      if (pad >= file_size) return fail("Invalid WAV file: chunk padding exceeds file length");
      if (!in.seekg(1, std::ios::cur)) return fail("Failed to skip WAV chunk padding");
    }
    if (have_format && have_data) {
      scan.status = Result(0, "");
      return scan;
    }
  }
}

ParsedWavFile decodePcmInt16(std::istream& in, const DataChunkInfo& data, int32_t sample_rate) {
  ParsedWavFile error;
  if (!checkPayloadSize(data, 2, &error)) return error;
  // Allocated only after the size check. Reading straight into int16_t works because wav_format.h
  // requires a little-endian host.
  std::vector<int16_t> raw(data.size / 2);
  if (!readPayload(in, data, reinterpret_cast<char*>(raw.data()), &error)) return error;
  std::vector<float> samples(raw.size());
  constexpr float kScale = 1.0f / 32768.0f;  // 2^-15, exact
  // Maps -32768 to -1.0 and 32767 to just under 1.0; a float holds every 16-bit value exactly, so
  // nothing is rounded.
  for (size_t i = 0; i < raw.size(); ++i) samples[i] = static_cast<float>(raw[i]) * kScale;
  return success(std::move(samples), sample_rate);
}

ParsedWavFile decodeIeeeFloat32(std::istream& in, const DataChunkInfo& data, int32_t sample_rate) {
  ParsedWavFile error;
  if (!checkPayloadSize(data, 4, &error)) return error;
  std::vector<float> samples(data.size / 4);
  if (!readPayload(in, data, reinterpret_cast<char*>(samples.data()), &error)) return error;
  // Float payloads can carry values integer PCM cannot, such as NaN. The error is a fresh result,
  // so the decoded samples are dropped with it.
  if (auto reason = unusableSampleReason(samples)) {
    return makeParseError("Invalid WAV file: " + *reason);
  }
  return success(std::move(samples), sample_rate);
}

ParsedWavFile parseWavFile(const std::string& path) {
  auto file = base::RegularFile::Open(path);
  if (!file) {
    const base::FileError& e = file.error();
    // System errors such as a missing file get the short message; a directory, or a refusal with
    // no system error, passes on the reason in e.message.
    if (e.os_error != 0 && e.os_error != EISDIR) {
      return makeParseError("Failed to open WAV file: " + path);
    }
    return makeParseError("Invalid WAV file: " + path + " " + e.message);
  }
  if (file->size() > base::kWavFileLimit) {
    return makeParseError("Invalid WAV file: " + path + " is larger than " +
                          std::to_string(base::kWavFileLimit) + " bytes");
  }
  // The stream reads the descriptor that was checked, and closes it.
  __gnu_cxx::stdio_filebuf<char> buffer(file->Release(), std::ios::in | std::ios::binary);
  std::istream in(&buffer);
  in.seekg(0, std::ios::end);
  const int64_t file_size = in.tellg();
  if (file_size < 0) return makeParseError("Failed to determine WAV file size");
  in.seekg(0, std::ios::beg);
  // Twelve bytes cover "RIFF", a size field and "WAVE". That size field is not checked; chunk
  // bounds rely on the measured file size.
  if (file_size < 12) return makeParseError("Invalid WAV file: too small");

  uint8_t riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof(riff))) {
    return makeParseError("Failed to read RIFF header");
  }
  if (!hasChunkId(riff, "RIFF")) return makeParseError("Invalid WAV file: missing RIFF header");
  if (!hasChunkId(riff + 8, "WAVE")) return makeParseError("Invalid WAV file: missing WAVE header");

  const WavChunkScan scan = parseWavChunks(in, file_size);
  if (scan.status.code != 0) return makeParseError(scan.status.message);

  const WavFormat& format = scan.format;
  // Compared as unsigned, so 4294967295 is reported as written and not as -1. Rate is tested
  // before channels and depth, so a file wrong in several ways names the rate.
  if (format.sample_rate != kRequiredSampleRate) {
    return makeParseError("Invalid sample rate: expected 16000 Hz, got " +
                          std::to_string(format.sample_rate));
  }
  if (format.channels != 1) {
    return makeParseError("Invalid channel count: expected 1 (mono), got " +
                          std::to_string(format.channels));
  }
  const int32_t rate = static_cast<int32_t>(kRequiredSampleRate);
  if (format.audio_format == kWavFormatIeeeFloat) {
    if (format.bits_per_sample != 32) {
      return makeParseError("Invalid bit depth for IEEE float: expected 32-bit, got " +
                            std::to_string(format.bits_per_sample));
    }
    return decodeIeeeFloat32(in, scan.data, rate);
  }
  if (format.audio_format == kWavFormatPcm) {
    if (format.bits_per_sample != 16) {
      return makeParseError("Invalid bit depth for PCM: expected 16-bit, got " +
                            std::to_string(format.bits_per_sample));
    }
    return decodePcmInt16(in, scan.data, rate);
  }
  return makeParseError("Unsupported audio format: expected PCM (1) or IEEE float (3), got " +
                        std::to_string(format.audio_format));
}

}  // namespace vocarin
