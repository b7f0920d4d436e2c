#include "audio_input.h"

#include <span>
#include <string>

#include "sample_range.h"
#include "wav_format.h"

namespace vocarin {
namespace {

Result ok() { return Result(0, ""); }
Result failure(const std::string& message) { return Result(1, message); }

Result convertWavBytes(const NonOwningEncodedAudioData& wav, std::vector<float>& samples) {
  if (wav.data == nullptr || wav.size == 0) return failure("Empty encoded audio buffer");
  if (wav.size < 12) return failure("Invalid WAV buffer: too small");
  const uint8_t* bytes = wav.data;
  const uint64_t size = wav.size;
  if (!hasChunkId(bytes, "RIFF") || !hasChunkId(bytes + 8, "WAVE")) {
    return failure("Unsupported encoded audio: expected WAV (RIFF/WAVE)");
  }

  WavFormat format;
  bool have_format = false;
  const uint8_t* payload = nullptr;
  uint64_t payload_size = 0;
  bool have_data = false;
  // `offset` may pass `size` by one when an odd final chunk lacks its pad byte, so the loop
  // compares by adding to the offset; subtracting from the size would wrap around.
  uint64_t offset = 12;
  while (offset + 8 <= size) {
    const uint8_t* header = bytes + offset;
    const uint32_t chunk_size = loadLittleEndian<uint32_t>(header + 4);
    if (chunk_size > size - offset - 8) {
      return failure("Invalid WAV buffer: chunk exceeds buffer size");
    }
    if (hasChunkId(header, "fmt ")) {
      if (chunk_size < WavFormat::kSize) return failure("Invalid WAV buffer: fmt chunk too small");
      format = WavFormat::parse(header + 8);
      have_format = true;
    } else if (hasChunkId(header, "data") && !have_data) {
      payload = header + 8;
      payload_size = chunk_size;
      have_data = true;
    }
    offset += 8 + uint64_t{chunk_size} + (chunk_size & 1u);
    if (have_format && have_data) break;
  }
  if (!have_format) return failure("Invalid WAV buffer: missing fmt chunk");
  if (!have_data) return failure("Invalid WAV buffer: missing data chunk");

  if (format.channels != 1) {
    return failure("Unsupported WAV: expected mono (1 channel), got " +
                   std::to_string(format.channels));
  }
  if (format.sample_rate != kRequiredSampleRate) {
    return failure("Unsupported WAV: expected 16000 Hz, got " + std::to_string(format.sample_rate));
  }
  if (format.audio_format != kWavFormatPcm && format.audio_format != kWavFormatIeeeFloat) {
    return failure("Unsupported WAV: audio format must be PCM (1) or IEEE float (3), got " +
                   std::to_string(format.audio_format));
  }
  if (format.audio_format == kWavFormatIeeeFloat && format.bits_per_sample != 32) {
    return failure("Unsupported WAV: IEEE float requires 32-bit samples, got " +
                   std::to_string(format.bits_per_sample));
  }
  if (format.audio_format == kWavFormatPcm && format.bits_per_sample != 16 &&
      format.bits_per_sample != 32) {
    return failure("Unsupported WAV: PCM requires 16- or 32-bit samples, got " +
                   std::to_string(format.bits_per_sample));
  }
  const uint64_t width = format.bits_per_sample / 8;
  if (payload_size % width != 0)
    return failure("Invalid WAV buffer: data chunk size is misaligned");
  const uint64_t count = payload_size / width;

  // Resizing from the previous request's size fills only the part that grows; every sample is
  // then written once, straight from the payload.
  samples.resize(count);
  if (count == 0) return ok();
  float* out = samples.data();
  if (format.audio_format == kWavFormatIeeeFloat) {
    std::memcpy(out, payload, count * sizeof(float));
    // Integer samples are within one of full scale; stored floats may be anything.
    if (auto reason = unusableSampleReason(samples)) {
      return failure("Invalid WAV buffer: " + *reason);
    }
  } else if (width == 2) {
    // The float nearest 1/32767; one float multiply rounds the product once, so 32767 gives
    // exactly 1.0.
    constexpr float kScale = 1.0f / 32767.0f;
    for (uint64_t i = 0; i < count; ++i) {
      out[i] = static_cast<float>(loadLittleEndian<int16_t>(payload + 2 * i)) * kScale;
    }
  } else {
    constexpr float kScale = 1.0f / 2147483648.0f;  // 2^-31, exact
    for (uint64_t i = 0; i < count; ++i) {
      out[i] = static_cast<float>(loadLittleEndian<int32_t>(payload + 4 * i)) * kScale;
    }
  }
  return ok();
}

Result convertPcm(const NonOwningPCMAudioData& pcm, std::vector<float>& samples) {
  if (pcm.data == nullptr || pcm.sample_count == 0) return failure("Invalid PCM audio buffer");
  if (pcm.sample_rate != static_cast<int32_t>(kRequiredSampleRate)) {
    return failure("PCM sample rate must be " + std::to_string(kRequiredSampleRate) + " Hz");
  }
  if (auto reason = unusableSampleReason(std::span(pcm.data, pcm.sample_count))) {
    return failure("Invalid PCM audio buffer: " + *reason);
  }
  samples.assign(pcm.data, pcm.data + pcm.sample_count);
  return ok();
}

}  // namespace

Result convertInternalAudioDataToExecutorchAudioData(const InternalAudioData& audio,
                                                     std::vector<float>& samples) {
  // The converters write `samples` once the format's checks have passed (a float payload's
  // samples are checked as they lie in it); after any failure the vector is emptied here.
  const auto* wav = std::get_if<NonOwningEncodedAudioData>(&audio);
  Result result = wav != nullptr ? convertWavBytes(*wav, samples)
                                 : convertPcm(std::get<NonOwningPCMAudioData>(audio), samples);
  if (result.code != 0) samples.clear();
  return result;
}

}  // namespace vocarin
