#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "comp.h"
#include "error.h"
#include "flow_lm.h"
#include "tensor/quant.h"

// What a synthesiser, its builder and its sessions share: the weight quantization, the compute
// device, the generation defaults, the per-call overrides and their resolution, and the noise
// source of one call.
namespace talvo::synth {

template <typename T>
using Result = base::Expected<T, error::Error>;

// The requested compute device.
enum class DeviceKind { kAuto, kCpu, kCuda, kVulkan, kMetal };

// "auto", "cpu", "cuda", "vulkan" or "metal", after trimming and lower-casing.
Result<DeviceKind> device_from_str(std::string_view text);
// "Auto", "Cpu", "Cuda", "Vulkan", "Metal": the names messages print.
std::string_view device_display_name(DeviceKind device);
// Whether this build can open the Metal GPU (the tensor library has no Metal back end here).
bool metal_built_in();

// A GGML block type for the flow transformer's linear weights on the CPU; activations stay f32.
enum class Quant { kQ8_0, kQ8_1, kQ8K, kQ6K, kQ5_0, kQ5_1, kQ5K, kQ4_0, kQ4_1, kQ4K };

// "q8_0", "q8_1", "q8k", "q6k", "q5_0", "q5_1", "q5k", "q4_0", "q4_1", "q4k".
std::string_view quant_name(Quant quant);
std::optional<Quant> quant_from_name(std::string_view name);
tensor::GgmlType ggml_type(Quant quant);
// Refuses a quantization on any device but the CPU, then the devices this build lacks. `Auto`
// passes: it is checked once resolved.
Result<void> check_device(std::optional<Quant> quant, DeviceKind device);

// The synthesiser's generation defaults, from its builder.
struct Defaults {
  std::vector<comp::ModuleConfig> modules;
  std::optional<std::string> voice;
  std::optional<float> cfg_coef;
  std::uint64_t seed = 4242424242424242ULL;
  std::uint64_t max_chunk_tokens = 50;
  float temperature = 0.3f;
};

// Per-call overrides; an absent field leaves the default in force.
struct SpeechOptions {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> max_chunk_tokens;
  std::optional<std::string> voice;
  std::optional<std::vector<comp::ModuleConfig>> modules;
  std::optional<float> temperature;
  std::optional<float> cfg_coef;
};

// The options of one call with the defaults filled in.
struct Resolved {
  std::vector<comp::ModuleConfig> modules;
  std::optional<std::string> voice;
  bool guidance = false;  // a coefficient is in force and it is not 1.0
  float cfg_coef = 1.0f;  // meaningless without guidance
  std::uint64_t seed = 0;
  std::uint64_t max_chunk_tokens = 0;
  float temperature = 0;
};

// The longest look-ahead a compressor or limiter may have. Each stream's first audio waits that
// long and the limiter scans its whole look-ahead for every sample, so practical values are a
// few milliseconds (up to about a hundred for slow compressors); a second is far beyond them, and
// its delay line takes 4 MiB at most (at the largest sample rate a codec configuration may have).
inline constexpr float kMaxLookaheadMs = 1000.0f;

// Refuses a compressor or limiter whose look-ahead exceeds kMaxLookaheadMs ("limiter
// lookahead_ms must be <= 1000, got {}"); a negative or NaN look-ahead means none and passes.
Result<void> check_modules(std::span<const comp::ModuleConfig> modules);

// Fails with "temperature must be >= 0, got {}" for a negative or NaN temperature, then as
// check_modules for the dynamics chain in force.
Result<Resolved> resolve(const Defaults& defaults, const SpeechOptions& options);

// Normal noise of mean 0 and standard deviation √temperature from `seed`; an infinite
// temperature is refused.
Result<std::unique_ptr<Rng>> make_noise(std::uint64_t seed, float temperature);

// The voice a call without a voice name uses: the defaults' voice (registered or not), else
// "default" when registered, else the first registered name, else none.
template <typename V>
std::optional<std::string> default_voice(const Defaults& defaults,
                                         const std::map<std::string, V>& voices) {
  if (defaults.voice) return defaults.voice;
  if (voices.contains("default")) return std::string("default");
  if (!voices.empty()) return voices.begin()->first;
  return std::nullopt;
}

}  // namespace talvo::synth
