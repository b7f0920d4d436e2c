#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace talvo {

// Upper bounds of the configuration's sizes. The reader refuses a larger value at its key, so
// that nothing is ever sized from it (a layer count of 10^12 would otherwise reach a vector's
// reserve). Each bound is far above what real checkpoints use, noted beside it.
// Layers of a transformer and blocks of a stack (flow_depth, n_residual_layers); real models
// have at most a few hundred.
inline constexpr std::uint64_t kMaxConfigLayers = 1024;
// Attention heads; real models have at most a few hundred.
inline constexpr std::uint64_t kMaxConfigHeads = 4096;
// Widths: model, feed-forward, latent, table rows, codec channels and filters. The largest
// models are 16384 wide with feed-forwards of about 53000.
inline constexpr std::uint64_t kMaxConfigWidth = std::uint64_t{1} << 17;
// Entries of a lookup table (n_bins): text vocabularies reach about 256000.
inline constexpr std::uint64_t kMaxConfigTableRows = std::uint64_t{1} << 22;
// Audio channels of a codec (1 or 2 in practice).
inline constexpr std::uint64_t kMaxConfigAudioChannels = 64;
// A codec's sample rate in Hz: audio goes up to 768 kHz.
inline constexpr std::uint64_t kMaxConfigSampleRate = std::uint64_t{1} << 20;
// A codec's up- or downsampling ratio (2 to 10 in practice) and the number of ratios (4 or 5).
inline constexpr std::uint64_t kMaxConfigRatio = 1024;
inline constexpr std::uint64_t kMaxConfigRatios = 64;
// Convolution kernel sizes (3 to 16 in practice), dilation base (2) and compression (2).
inline constexpr std::uint64_t kMaxConfigKernel = 4096;
inline constexpr std::uint64_t kMaxConfigDilationBase = 1024;
inline constexpr std::uint64_t kMaxConfigCompress = kMaxConfigWidth;
// Positions a windowed attention keeps (250 in practice).
inline constexpr std::uint64_t kMaxConfigContext = std::uint64_t{1} << 20;
// Flow-network steps per generated frame (1 to 10 in practice); a step is not interrupted.
inline constexpr std::uint64_t kMaxConfigFlowSteps = 4096;

// The feed-forward activation of a transformer: GELU with the error function or its tanh form.
enum class Gelu { kTanh, kErf };
// The flow network's time-embedding norm.
enum class TimeRmsNorm { kRms = 0, kRmsVar = 1 };

// The audio codec: audio format, latent widths, the SEANet stacks, the codec transformer and
// the resampling between the SEANet frame rate and the latent frame rate.
struct MimiConfig {
  std::uint64_t channels = 0;
  std::uint64_t sample_rate = 0;
  double frame_rate = 0;
  std::uint64_t dimension = 0;
  std::uint64_t quantizer_dimension = 0;
  std::uint64_t quantizer_output_dimension = 0;
  std::uint64_t n_filters = 0;
  std::uint64_t n_residual_layers = 0;
  std::vector<std::uint64_t> ratios;  // decoder order
  std::uint64_t kernel_size = 0;
  std::uint64_t last_kernel_size = 0;
  std::uint64_t residual_kernel_size = 0;
  std::uint64_t dilation_base = 0;
  std::uint64_t compress = 0;
  std::uint64_t transformer_d_model = 0;
  std::uint64_t transformer_num_heads = 0;
  std::uint64_t transformer_num_layers = 0;
  double transformer_layer_scale = 0;
  std::uint64_t transformer_context = 0;
  float transformer_max_period = 0;
  std::uint64_t transformer_dim_feedforward = 0;
  bool downsample_channel_wise = false;
  std::optional<Gelu> gelu;
};

// Quantities the codec derives from its configuration. Validate() checks that they exist
// before anything uses them.
struct MimiDerived {
  double hop = 1;                // product of ratios
  double seanet_frame_rate = 0;  // sample_rate / hop
  // Stride of the resampling stage, absent when the SEANet rate is the latent rate.
  std::optional<std::uint64_t> resample_stride;
  std::uint64_t frame_size = 0;  // samples per latent frame
};

// Derives the quantities above, refusing configurations no codec can be built from: a zero
// ratio or sample rate, a hop that overflows, a frame rate that is not a positive finite
// number, a resampling stride that truncates to zero, a frame size that is zero or too large.
// The message says what is wrong.
base::Expected<MimiDerived, std::string> DeriveMimi(const MimiConfig& config);

struct FlowLMConfig {
  std::uint64_t d_model = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t dim_feedforward = 0;
  float max_period = 0;
  std::uint64_t n_bins = 0;
  std::uint64_t lut_dim = 0;
  std::uint64_t flow_dim = 0;
  std::uint64_t flow_depth = 0;
  std::uint64_t ldim = 0;
  std::optional<Gelu> gelu;
  TimeRmsNorm time_rms_norm = TimeRmsNorm::kRmsVar;
};

struct SpeakerMimiConfig {
  std::string prefix;
  MimiConfig mimi;
};

// One voice held in the weights: the latent tensor named by `prefix`.
struct VoiceConfig {
  std::string name;
  std::map<std::string, std::string> conditions;
  std::string prefix;
};

struct PrefixSinkConfig {
  bool dropped_token = false;
};

struct ModelId {
  std::string sig;
  std::uint64_t epoch = 0;
};

struct FuserConfig {
  std::vector<std::string> sum;
};

struct LutConditionerConfig {
  std::uint64_t n_bins = 0;
  std::uint64_t dim = 0;
  std::string tokenizer;
  std::optional<std::vector<std::string>> possible_values;
};

struct ContinuousConditionerConfig {
  float scale_factor = 0;
  std::uint64_t dim = 0;
  float max_period = 10000.0f;
};

// A named conditioner of one of two kinds (the JSON key "type": "lut" or "continuous").
struct ConditionerConfig {
  enum class Kind { kLut, kContinuous };
  Kind kind = Kind::kLut;
  std::string name;
  LutConditionerConfig lut;                // kind kLut
  ContinuousConditionerConfig continuous;  // kind kContinuous
};

// The speech model's configuration file. A plain value: copies are deep.
struct TTSConfig {
  FlowLMConfig flow_lm;
  MimiConfig mimi;
  std::uint64_t lsd_decode_steps = 0;
  float eos_threshold = 0;
  std::optional<ModelId> model_id;
  float audio_prompt_min_duration = 10.0f;
  float audio_prompt_max_duration = 10.0f;
  bool cfg_null_audio_empty = false;
  bool cfg_null_text_empty = false;
  std::map<std::string, PrefixSinkConfig> prefix_sinks;
  std::optional<SpeakerMimiConfig> speaker_mimi;
  std::vector<ConditionerConfig> conditioners;
  std::optional<FuserConfig> fuser;
  std::vector<VoiceConfig> voices;
  std::vector<std::string> languages;
  std::optional<std::vector<std::string>> embeddings_ext;

  // A deep copy (the record owns everything it holds).
  TTSConfig clone() const { return *this; }
  // The flow model's feed-forward GELU: its own setting, else erf with a model id, tanh without.
  Gelu flow_lm_gelu() const;
  // The same rule for a codec configuration.
  Gelu resolve_gelu(const std::optional<Gelu>& configured) const;
};

// Reads a configuration file's content. Errors carry the line and column, e.g.
// "missing field `flow_lm` at line 1 column 2". A size above its bound (kMaxConfig...) is
// "invalid value: integer `N`, expected `key` of at most M" at the value.
json::Result<TTSConfig> ParseTTSConfig(std::string_view text);
// Reads one codec record (as it appears under a `mimi` key).
json::Result<MimiConfig> ReadMimiConfig(const json::Value& v);

// A duration in seconds as a sample count at `rate`, rounded half away from zero. Negative
// and NaN durations give 0; durations beyond the range saturate.
std::uint64_t DurationToSamples(float seconds, std::uint64_t rate);

}  // namespace talvo
