#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "vocarin/result.h"
#include "wav_format.h"

namespace vocarin {

// A WAV file read from disk: mono 16 kHz, 16-bit PCM (scaled by 2^-15) or 32-bit float.
struct ParsedWavFile {
  int32_t code = 1;  // 0 success, 1 failure
  std::string message;
  std::vector<float> samples;  // empty on failure
  int32_t sample_rate = 0;     // 16000 on success, 0 on failure
};

// Reads the WAV file at `path`. Never throws for a bad file: every failure is reported in the
// result with a message.
ParsedWavFile parseWavFile(const std::string& path);

// Where the data payload lies in the file.
struct DataChunkInfo {
  int64_t offset = 0;
  uint32_t size = 0;
};

// Outcome of the chunk walk: the fmt fields and the data payload's place.
struct WavChunkScan {
  Result status{1, ""};
  WavFormat format;
  DataChunkInfo data;
};

// Walks the chunks from the stream's position until both "fmt " and "data" have been seen; a
// later data chunk replaces an earlier one.
WavChunkScan parseWavChunks(std::istream& in, int64_t file_size);
ParsedWavFile decodePcmInt16(std::istream& in, const DataChunkInfo& data, int32_t sample_rate);
ParsedWavFile decodeIeeeFloat32(std::istream& in, const DataChunkInfo& data, int32_t sample_rate);
ParsedWavFile makeParseError(const std::string& message);

}  // namespace vocarin
