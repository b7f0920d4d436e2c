#pragma once

// Builds WAV byte images chunk by chunk for the reader tests and fuzz seeds.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace vocarin::testing {

class WavBytes {
 public:
  // Starts with "RIFF", a size field (not read by the readers) and "WAVE".
  explicit WavBytes(const char* riff = "RIFF", const char* wave = "WAVE") {
    append(riff, 4);
    u32(0);
    append(wave, 4);
  }

  // A chunk with `payload`; the pad byte after an odd payload unless `pad` is false.
  WavBytes& chunk(const char* id, const std::vector<uint8_t>& payload, bool pad = true) {
    return chunkWithSize(id, static_cast<uint32_t>(payload.size()), payload, pad);
  }
  // A chunk whose size field says `size` whatever the payload holds.
  WavBytes& chunkWithSize(const char* id, uint32_t size, const std::vector<uint8_t>& payload,
                          bool pad = true) {
    append(id, 4);
    u32(size);
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    if (pad && payload.size() % 2 == 1) bytes_.push_back(0);
    return *this;
  }
  WavBytes& fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                size_t size = 16) {
    std::vector<uint8_t> p;
    put(p, format);
    put(p, channels);
    put(p, rate);
    put(p, static_cast<uint32_t>(rate * channels * (bits / 8)));
    put(p, static_cast<uint16_t>(channels * (bits / 8)));
    put(p, bits);
    p.resize(size, 0);
    return chunk("fmt ", p);
  }
  WavBytes& pcm16(const std::vector<int16_t>& samples) { return data(samples); }
  WavBytes& pcm32(const std::vector<int32_t>& samples) { return data(samples); }
  WavBytes& float32(const std::vector<float>& samples) { return data(samples); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  template <typename T>
  static void put(std::vector<uint8_t>& out, T value) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
  }
  template <typename T>
  WavBytes& data(const std::vector<T>& samples) {
    std::vector<uint8_t> p;
    for (T s : samples) put(p, s);
    return chunk("data", p);
  }
  void append(const char* text, size_t n) { bytes_.insert(bytes_.end(), text, text + n); }
  void u32(uint32_t v) { put(bytes_, v); }

  std::vector<uint8_t> bytes_;
};

// Float samples no recording holds, each with the reason a reader gives after its prefix.
struct HostileSamples {
  const char* name;
  std::vector<float> samples;
  std::string reason;
};

inline std::vector<HostileSamples> hostileSampleRows() {
  const std::string rule = "; a recording must hold finite samples of magnitude at most 2147483648";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {"all NaN", std::vector<float>(4, nan), "sample 0 of 4 is NaN" + rule},
      {"all +Inf", std::vector<float>(4, inf), "sample 0 of 4 is infinite" + rule},
      {"all -Inf", std::vector<float>(4, -inf), "sample 0 of 4 is infinite" + rule},
      {"all 3e38", std::vector<float>(4, 3e38f), "sample 0 of 4 is 3e+38" + rule},
      {"NaN after speech", {0.5f, -0.25f, nan}, "sample 2 of 3 is NaN" + rule},
  };
}

inline std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file of raw little-endian float32 samples (as `sox ... -t f32` writes them).
inline std::vector<float> readFloatFile(const std::string& path) {
  const auto bytes = readFileBytes(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace vocarin::testing
