/*
 * Turns device and quantization names into enum values and back, refuses unsupported combinations,
 * and merges one call's options with the synthesiser's defaults. Two constant tables, indexed by
 * enum value, hold the names and types that the lookups and error messages use. `resolve`
 * validates the temperature and the dynamics chain in force before it returns a result, whose seed
 * and temperature have the form `make_noise` takes. Failures come back as error values, and
 * `FloatText` writes the floats in their messages.
 */
#include "synth_options.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

#include "tensor/device.h"

namespace talvo::synth {

namespace {

// The shortest text that reads back as `v` ("-0.5", "NaN", "inf").
std::string FloatText(float v) {
  // `to_chars` may spell a NaN in lower case or with a sign, so the non-finite values get fixed
  // spellings first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest form of a finite float is well under 32 characters (-1.1754944e-38 has 14), so it
  // fits.
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  // `to_chars` writes no terminating zero; `end` bounds the text.
  return std::string(buf.data(), end);
}

struct QuantRow {
  Quant quant;
  std::string_view name;
  tensor::GgmlType type;
};

// Rows must follow the order of the `Quant` enumerators: `Row` indexes by enum value, so a swapped
// pair would give the wrong name and block type.
constexpr std::array<QuantRow, 10> kQuants = {{
    {Quant::kQ8_0, "q8_0", tensor::GgmlType::kQ8_0},
    {Quant::kQ8_1, "q8_1", tensor::GgmlType::kQ8_1},
    {Quant::kQ8K, "q8k", tensor::GgmlType::kQ8K},
    {Quant::kQ6K, "q6k", tensor::GgmlType::kQ6K},
    {Quant::kQ5_0, "q5_0", tensor::GgmlType::kQ5_0},
    {Quant::kQ5_1, "q5_1", tensor::GgmlType::kQ5_1},
    {Quant::kQ5K, "q5k", tensor::GgmlType::kQ5K},
    {Quant::kQ4_0, "q4_0", tensor::GgmlType::kQ4_0},
    {Quant::kQ4_1, "q4_1", tensor::GgmlType::kQ4_1},
    {Quant::kQ4K, "q4k", tensor::GgmlType::kQ4K},
}};

const QuantRow& Row(Quant q) { return kQuants[static_cast<std::size_t>(q)]; }

struct DeviceRow {
  DeviceKind kind;
  std::string_view parse_name;
  std::string_view display_name;
};

// Row order must follow `DeviceKind`, as for `kQuants`. `parse_name` has to be lower case, since
// `device_from_str` compares it with lowered text.
constexpr std::array<DeviceRow, 5> kDevices = {{
    {DeviceKind::kAuto, "auto", "Auto"},
    {DeviceKind::kCpu, "cpu", "Cpu"},
    {DeviceKind::kCuda, "cuda", "Cuda"},
    {DeviceKind::kVulkan, "vulkan", "Vulkan"},
    {DeviceKind::kMetal, "metal", "Metal"},
}};

const DeviceRow& Row(DeviceKind d) { return kDevices[static_cast<std::size_t>(d)]; }

}  // namespace

Result<DeviceKind> device_from_str(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // Only this copy is lowered; the error below quotes `text` as given, spaces and case included.
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const DeviceRow& row : kDevices) {
    if (lower == row.parse_name) return row.kind;
  }
  return base::Unexpected(error::Error(error::Error::InvalidInput{
      "unknown device '" + std::string(text) + "'; expected auto, cpu, cuda, vulkan or metal"}));
}

std::string_view device_display_name(DeviceKind device) { return Row(device).display_name; }

bool metal_built_in() { return tensor::Device::Metal(0).has_value(); }

std::string_view quant_name(Quant quant) { return Row(quant).name; }

// Matches exactly, without the trimming and lower-casing of `device_from_str`: "Q8_0" gives no
// value.
std::optional<Quant> quant_from_name(std::string_view name) {
  for (const QuantRow& row : kQuants) {
    if (row.name == name) return row.quant;
  }
  return std::nullopt;
}

tensor::GgmlType ggml_type(Quant quant) { return Row(quant).type; }

Result<void> check_device(std::optional<Quant> quant, DeviceKind device) {
  // Has to come first: `kAuto` is not `kCpu`, so with a quantization it would fail the next test.
  if (device == DeviceKind::kAuto) return {};
  if (quant && device != DeviceKind::kCpu) {
    return base::Unexpected(error::Error::unsupported(
        "quantization (" + std::string(quant_name(*quant)) +
        ") is CPU-only, but the selected device is " + std::string(device_display_name(device))));
  }
  if (device == DeviceKind::kCuda || device == DeviceKind::kVulkan) {
    // The optional devices in table order (cuda, vulkan, metal), the available ones, then cpu.
    return base::Unexpected(error::Error::unsupported(
        "device '" + std::string(Row(device).parse_name) +
        "' is not available in this build; available devices: metal, cpu"));
  }
  return {};
}

Result<void> check_modules(std::span<const comp::ModuleConfig> modules) {
  for (const comp::ModuleConfig& m : modules) {
    // Stays null for a module that is neither compressor nor limiter, which skips the check.
    const char* kind = nullptr;
    float lookahead_ms = 0;
    if (const auto* c = std::get_if<comp::CompressorConfig>(&m)) {
      kind = "compressor";
      lookahead_ms = c->lookahead_ms;
    } else if (const auto* l = std::get_if<comp::LimiterConfig>(&m)) {
      kind = "limiter";
      lookahead_ms = l->lookahead_ms;
    }
    // Strictly greater, so exactly 1000 passes; a comparison with NaN is false.
    if (kind && lookahead_ms > kMaxLookaheadMs) {
      return base::Unexpected(error::Error(error::Error::InvalidInput{
          std::string(kind) + " lookahead_ms must be <= " + FloatText(kMaxLookaheadMs) + ", got " +
          FloatText(lookahead_ms)}));
    }
  }
  return {};
}

Result<Resolved> resolve(const Defaults& defaults, const SpeechOptions& options) {
  const float temperature = options.temperature.value_or(defaults.temperature);
  // The negated `>=` also catches NaN, which `temperature < 0` would let through. -0.0 equals 0
  // and passes.
  if (!(temperature >= 0)) {
    return base::Unexpected(error::Error(
        error::Error::InvalidInput{"temperature must be >= 0, got " + FloatText(temperature)}));
  }
  Resolved r;
  // The option replaces the whole chain: a present but empty vector means no modules, not the
  // defaults.
  r.modules = options.modules ? *options.modules : defaults.modules;
  if (auto checked = check_modules(r.modules); !checked) return base::Unexpected(checked.error());
  r.voice = options.voice ? options.voice : defaults.voice;
  // The option is chosen before the comparison with 1.0, so an option of 1.0 turns off guidance
  // that a default of 2.0 asks for.
  const std::optional<float> coef = options.cfg_coef ? options.cfg_coef : defaults.cfg_coef;
  r.guidance = coef.has_value() && *coef != 1.0f;
  r.cfg_coef = coef.value_or(1.0f);
  r.seed = options.seed.value_or(defaults.seed);
  r.max_chunk_tokens = options.max_chunk_tokens.value_or(defaults.max_chunk_tokens);
  r.temperature = temperature;
  return r;
}

Result<std::unique_ptr<Rng>> make_noise(std::uint64_t seed, float temperature) {
  // The temperature acts as a variance: 0.3 gives a deviation of about 0.548. A negative one gives
  // NaN here and is refused along with infinity.
  const float std_dev = std::sqrt(temperature);
  if (!std::isfinite(std_dev)) {
    return base::Unexpected(
        error::Error(error::Error::InvalidInput{"invalid normal distribution: standard deviation " +
                                                FloatText(std_dev) + " is not finite"}));
  }
  return std::unique_ptr<Rng>(std::make_unique<NormalRng>(seed, 0.0f, std_dev));
}

}  // namespace talvo::synth
