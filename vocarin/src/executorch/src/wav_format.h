#pragma once

// The parts of the RIFF/WAVE layout both WAV readers share. Numbers are little-endian and may
// sit at any byte offset, so they are read with memcpy.

#include <bit>
#include <cstdint>
#include <cstring>

namespace vocarin {

static_assert(std::endian::native == std::endian::little,
              "WAV numbers are read in the host's byte order");

template <typename T>
T loadLittleEndian(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

inline bool hasChunkId(const uint8_t* bytes, const char (&id)[5]) {
  return std::memcmp(bytes, id, 4) == 0;
}

// The first 16 bytes of a "fmt " payload; byte rate and block alignment are carried, not used.
struct WavFormat {
  uint16_t audio_format = 0;  // 1 integer PCM, 3 IEEE float
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;

  static constexpr size_t kSize = 16;
  static WavFormat parse(const uint8_t* payload) {
    WavFormat f;
    f.audio_format = loadLittleEndian<uint16_t>(payload);
    f.channels = loadLittleEndian<uint16_t>(payload + 2);
    f.sample_rate = loadLittleEndian<uint32_t>(payload + 4);
    f.byte_rate = loadLittleEndian<uint32_t>(payload + 8);
    f.block_align = loadLittleEndian<uint16_t>(payload + 12);
    f.bits_per_sample = loadLittleEndian<uint16_t>(payload + 14);
    return f;
  }
};

constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavFormatIeeeFloat = 3;
constexpr uint32_t kRequiredSampleRate = 16000;

}  // namespace vocarin
