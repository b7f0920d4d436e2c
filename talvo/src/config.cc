/*
 * Reads the speech model's JSON configuration into plain structs and derives the codec's timing
 * from it. ParseTTSConfig parses the text, then a RecordReader per object fills a struct through
 * pointers to its fields, calling the nested readers for inner records. Sizes go through Size,
 * which refuses a value above its bound before anything can be allocated from it. Reading checks
 * fields one at a time; relations between codec fields are checked by DeriveMimi, a separate call.
 * Both report failure as a value holding the error.
 */
#include "config.h"

#include <cmath>
#include <limits>

#include "json/record.h"

namespace talvo {
namespace {

using json::ReadBool;
using json::ReadF32;
using json::ReadF64;
using json::ReadString;
using json::ReadU64;
using json::Result;
using json::Value;

template <typename T>
using Reader = std::function<Result<T>(const Value&)>;

// Runs the reader whose slots point into `value`, then hands the value out.
template <typename T>
Result<T> RunInto(json::RecordReader& r, T& value) {
  // The reader writes through pointers into value, so value is complete only after Run succeeds.
  // It is a reference here, and without std::move the return would copy the whole record.
  if (auto res = r.Run(); !res) return base::Unexpected(std::move(res).error());
  return std::move(value);
}

// An unsigned integer of at most `max`, refused naming `key`.
Reader<std::uint64_t> Size(std::string_view key, std::uint64_t max) {
  // The key is copied into a string because the returned function can outlive the view it was
  // given. The bound is inclusive: with a maximum of 4096, 4096 passes and 4097 is refused. Zero
  // passes as well, so code that divides by a size has to check for it.
  return [key = std::string(key), max](const Value& v) -> Result<std::uint64_t> {
    auto n = ReadU64(v);
    if (!n) return n;
    if (*n > max) {
      return json::Fail(v.pos, "invalid value: integer `" + v.text + "`, expected `" + key +
                                   "` of at most " + std::to_string(max));
    }
    return n;
  };
}

Result<std::vector<std::uint64_t>> ReadRatios(const Value& v) {
  // The length is tested before any entry is converted: 64 ratios pass, 65 do not. A value that is
  // not an array skips this test and is left to ReadList. A ratio of 0 gets through here and is
  // refused by DeriveMimi.
  if (v.kind == Value::Kind::kArray && v.items.size() > kMaxConfigRatios) {
    return json::Fail(v.pos, "invalid length " + std::to_string(v.items.size()) +
                                 ", expected `ratios` of at most " +
                                 std::to_string(kMaxConfigRatios) + " entries");
  }
  return json::ReadList<std::uint64_t>(v, Size("ratios", kMaxConfigRatio));
}

Result<std::vector<std::string>> ReadStrings(const Value& v) {
  return json::ReadList<std::string>(v, ReadString);
}

Result<Gelu> ReadGelu(const Value& v) {
  // ReadEnum gives an index into this array, so the order of the names has to match the choice
  // made from the index below.
  static constexpr std::string_view kNames[] = {"tanh", "erf"};
  auto i = json::ReadEnum(v, kNames);
  if (!i) return base::Unexpected(std::move(i).error());
  return *i == 0 ? Gelu::kTanh : Gelu::kErf;
}

Result<TimeRmsNorm> ReadTimeRmsNorm(const Value& v) {
  // As in ReadGelu, the index ties the order of these names to the enum values chosen below.
  static constexpr std::string_view kNames[] = {"rms", "rms_var"};
  auto i = json::ReadEnum(v, kNames);
  if (!i) return base::Unexpected(std::move(i).error());
  return *i == 0 ? TimeRmsNorm::kRms : TimeRmsNorm::kRmsVar;
}

Result<FlowLMConfig> ReadFlowLM(const Value& v) {
  FlowLMConfig c;
  json::RecordReader r(v, "struct FlowLMConfig");
  // Nullable goes with std::optional fields, where an unset value has a meaning of its own: an
  // unset gelu is settled later by resolve_gelu. Optional goes with plain fields that already hold
  // a default, here kRmsVar for time_rms_norm.
  r.Required<std::uint64_t>("d_model", &c.d_model, Size("d_model", kMaxConfigWidth))
      .Required<std::uint64_t>("num_heads", &c.num_heads, Size("num_heads", kMaxConfigHeads))
      .Required<std::uint64_t>("num_layers", &c.num_layers, Size("num_layers", kMaxConfigLayers))
      .Required<std::uint64_t>("dim_feedforward", &c.dim_feedforward,
                               Size("dim_feedforward", kMaxConfigWidth))
      .Required<float>("max_period", &c.max_period, ReadF32)
      .Required<std::uint64_t>("n_bins", &c.n_bins, Size("n_bins", kMaxConfigTableRows))
      .Required<std::uint64_t>("lut_dim", &c.lut_dim, Size("lut_dim", kMaxConfigWidth))
      .Required<std::uint64_t>("flow_dim", &c.flow_dim, Size("flow_dim", kMaxConfigWidth))
      .Required<std::uint64_t>("flow_depth", &c.flow_depth, Size("flow_depth", kMaxConfigLayers))
      .Required<std::uint64_t>("ldim", &c.ldim, Size("ldim", kMaxConfigWidth))
      .Nullable<Gelu>("gelu", &c.gelu, ReadGelu)
      .Optional<TimeRmsNorm>("time_rms_norm", &c.time_rms_norm, ReadTimeRmsNorm);
  return RunInto(r, c);
}

Result<SpeakerMimiConfig> ReadSpeakerMimi(const Value& v) {
  SpeakerMimiConfig c;
  json::RecordReader r(v, "struct SpeakerMimiConfig");
  // The speaker codec goes through the same ReadMimiConfig as the main one, so both have the same
  // fields and bounds.
  r.Required<std::string>("prefix", &c.prefix, ReadString)
      .Required<MimiConfig>("mimi", &c.mimi, ReadMimiConfig);
  return RunInto(r, c);
}

Result<VoiceConfig> ReadVoice(const Value& v) {
  VoiceConfig c;
  json::RecordReader r(v, "struct VoiceConfig");
  // The conditions map has the type that Conditioners::sum takes: condition names to values as
  // text. Its names are not compared with the configured conditioners here; sum refuses an unknown
  // one.
  r.Required<std::string>("name", &c.name, ReadString)
      .Optional<std::map<std::string, std::string>>(
          "conditions", &c.conditions,
          [](const Value& x) { return json::ReadMap<std::string>(x, ReadString); })
      .Required<std::string>("prefix", &c.prefix, ReadString);
  return RunInto(r, c);
}

Result<PrefixSinkConfig> ReadPrefixSink(const Value& v) {
  PrefixSinkConfig c;
  json::RecordReader r(v, "struct PrefixSinkConfig");
  r.Optional<bool>("dropped_token", &c.dropped_token, ReadBool);
  return RunInto(r, c);
}

Result<ModelId> ReadModelId(const Value& v) {
  ModelId c;
  json::RecordReader r(v, "struct ModelId");
  // The epoch is read without a Size bound, so it may take the full 64-bit range; it is not used
  // to size anything here.
  r.Required<std::string>("sig", &c.sig, ReadString)
      .Required<std::uint64_t>("epoch", &c.epoch, ReadU64);
  return RunInto(r, c);
}

Result<FuserConfig> ReadFuser(const Value& v) {
  FuserConfig c;
  json::RecordReader r(v, "struct FuserConfig");
  // A fuser record without "sum" leaves the list empty, which differs from having no fuser:
  // Conditioners::load then refuses any conditioner, whereas without a fuser it skips the test.
  r.Optional<std::vector<std::string>>("sum", &c.sum, ReadStrings);
  return RunInto(r, c);
}

Result<LutConditionerConfig> ReadLut(const Value& v) {
  LutConditionerConfig c;
  json::RecordReader r(v, "struct LutConditionerConfig");
  // The bound of 2^22 on n_bins also keeps the n_bins + 1 rows computed in LUTConditioner::load
  // from wrapping. possible_values may be unset here, but Conditioners::load refuses a lut
  // conditioner without it.
  r.Required<std::uint64_t>("n_bins", &c.n_bins, Size("n_bins", kMaxConfigTableRows))
      .Required<std::uint64_t>("dim", &c.dim, Size("dim", kMaxConfigWidth))
      .Required<std::string>("tokenizer", &c.tokenizer, ReadString)
      .Nullable<std::vector<std::string>>("possible_values", &c.possible_values, ReadStrings);
  return RunInto(r, c);
}

Result<ContinuousConditionerConfig> ReadContinuous(const Value& v) {
  ContinuousConditionerConfig c;
  json::RecordReader r(v, "struct ContinuousConditionerConfig");
  r.Required<float>("scale_factor", &c.scale_factor, ReadF32)
      .Required<std::uint64_t>("dim", &c.dim, Size("dim", kMaxConfigWidth))
      .Optional<float>("max_period", &c.max_period, ReadF32);
  return RunInto(r, c);
}

// Internally tagged: the kind comes from the member "type", wherever it stands.
Result<ConditionerConfig> ReadConditioner(const Value& v) {
  if (v.kind != Value::Kind::kObject)
    return json::TypeError(v, "internally tagged enum ConditionerConfig");
  const json::Member* type = nullptr;
  // The kind decides which record is required, so "type" has to be found before the RecordReader
  // is set up. The scan runs on after a match to catch a second "type", reported at that second
  // key.
  for (const json::Member& m : v.members) {
    if (m.key != "type") continue;
    if (type) return json::Fail(m.key_pos, "duplicate field `type`");
    type = &m;
  }
  if (!type) return json::Fail(v.end, "missing field `type`");
  static constexpr std::string_view kKinds[] = {"lut", "continuous"};
  if (type->value.kind != Value::Kind::kString) return json::TypeError(type->value, "a string");
  auto kind = json::ReadEnum(type->value, kKinds);
  if (!kind) return base::Unexpected(std::move(kind).error());
  ConditionerConfig c;
  json::RecordReader r(v, "internally tagged enum ConditionerConfig");
  // The key was already consumed by the scan above; Known tells the reader about it without giving
  // it a slot.
  r.Known("type").Required<std::string>("name", &c.name, ReadString);
  // The index follows the order of kKinds. The struct of the kind not chosen keeps its defaults,
  // so code has to look at c.kind before using either.
  if (*kind == 0) {
    c.kind = ConditionerConfig::Kind::kLut;
    r.Required<LutConditionerConfig>("lut", &c.lut, ReadLut);
  } else {
    c.kind = ConditionerConfig::Kind::kContinuous;
    r.Required<ContinuousConditionerConfig>("continuous", &c.continuous, ReadContinuous);
  }
  return RunInto(r, c);
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it; the readers above call it
// through that declaration. Sizes are held to their upper bounds one by one, while zero ratios, a
// zero sample rate or an unusable frame rate are left to DeriveMimi.
Result<MimiConfig> ReadMimiConfig(const Value& v) {
  MimiConfig c;
  json::RecordReader r(v, "struct MimiConfig");
  r.Required<std::uint64_t>("channels", &c.channels, Size("channels", kMaxConfigAudioChannels))
      .Required<std::uint64_t>("sample_rate", &c.sample_rate,
                               Size("sample_rate", kMaxConfigSampleRate))
      .Required<double>("frame_rate", &c.frame_rate, ReadF64)
      .Required<std::uint64_t>("dimension", &c.dimension, Size("dimension", kMaxConfigWidth))
      .Required<std::uint64_t>("quantizer_dimension", &c.quantizer_dimension,
                               Size("quantizer_dimension", kMaxConfigWidth))
      .Required<std::uint64_t>("quantizer_output_dimension", &c.quantizer_output_dimension,
                               Size("quantizer_output_dimension", kMaxConfigWidth))
      .Required<std::uint64_t>("n_filters", &c.n_filters, Size("n_filters", kMaxConfigWidth))
      .Required<std::uint64_t>("n_residual_layers", &c.n_residual_layers,
                               Size("n_residual_layers", kMaxConfigLayers))
      .Required<std::vector<std::uint64_t>>("ratios", &c.ratios, ReadRatios)
      .Required<std::uint64_t>("kernel_size", &c.kernel_size, Size("kernel_size", kMaxConfigKernel))
      .Required<std::uint64_t>("last_kernel_size", &c.last_kernel_size,
                               Size("last_kernel_size", kMaxConfigKernel))
      .Required<std::uint64_t>("residual_kernel_size", &c.residual_kernel_size,
                               Size("residual_kernel_size", kMaxConfigKernel))
      .Required<std::uint64_t>("dilation_base", &c.dilation_base,
                               Size("dilation_base", kMaxConfigDilationBase))
      .Required<std::uint64_t>("compress", &c.compress, Size("compress", kMaxConfigCompress))
      .Required<std::uint64_t>("transformer_d_model", &c.transformer_d_model,
                               Size("transformer_d_model", kMaxConfigWidth))
      .Required<std::uint64_t>("transformer_num_heads", &c.transformer_num_heads,
                               Size("transformer_num_heads", kMaxConfigHeads))
      .Required<std::uint64_t>("transformer_num_layers", &c.transformer_num_layers,
                               Size("transformer_num_layers", kMaxConfigLayers))
      .Required<double>("transformer_layer_scale", &c.transformer_layer_scale, ReadF64)
      .Required<std::uint64_t>("transformer_context", &c.transformer_context,
                               Size("transformer_context", kMaxConfigContext))
      .Required<float>("transformer_max_period", &c.transformer_max_period, ReadF32)
      .Required<std::uint64_t>("transformer_dim_feedforward", &c.transformer_dim_feedforward,
                               Size("transformer_dim_feedforward", kMaxConfigWidth))
      .Optional<bool>("downsample_channel_wise", &c.downsample_channel_wise, ReadBool)
      .Nullable<Gelu>("gelu", &c.gelu, ReadGelu);
  return RunInto(r, c);
}

// The parsed tree in v has to stay alive until RunInto returns, because the reader works on it. A
// syntax error ends the call before any field is looked at.
json::Result<TTSConfig> ParseTTSConfig(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Unexpected(std::move(v).error());
  TTSConfig c;
  json::RecordReader r(*v, "struct TTSConfig");
  r.Required<FlowLMConfig>("flow_lm", &c.flow_lm, ReadFlowLM)
      .Required<MimiConfig>("mimi", &c.mimi, ReadMimiConfig)
      .Required<std::uint64_t>("lsd_decode_steps", &c.lsd_decode_steps,
                               Size("lsd_decode_steps", kMaxConfigFlowSteps))
      .Required<float>("eos_threshold", &c.eos_threshold, ReadF32)
      .Nullable<ModelId>("model_id", &c.model_id, ReadModelId)
      .Optional<float>("audio_prompt_min_duration", &c.audio_prompt_min_duration, ReadF32)
      .Optional<float>("audio_prompt_max_duration", &c.audio_prompt_max_duration, ReadF32)
      .Optional<bool>("cfg_null_audio_empty", &c.cfg_null_audio_empty, ReadBool)
      .Optional<bool>("cfg_null_text_empty", &c.cfg_null_text_empty, ReadBool)
      .Optional<std::map<std::string, PrefixSinkConfig>>(
          "prefix_sinks", &c.prefix_sinks,
          [](const Value& x) { return json::ReadMap<PrefixSinkConfig>(x, ReadPrefixSink); })
      .Nullable<SpeakerMimiConfig>("speaker_mimi", &c.speaker_mimi, ReadSpeakerMimi)
      .Optional<std::vector<ConditionerConfig>>(
          "conditioners", &c.conditioners,
          [](const Value& x) { return json::ReadList<ConditionerConfig>(x, ReadConditioner); })
      .Nullable<FuserConfig>("fuser", &c.fuser, ReadFuser)
      .Optional<std::vector<VoiceConfig>>(
          "voices", &c.voices,
          [](const Value& x) { return json::ReadList<VoiceConfig>(x, ReadVoice); })
      .Optional<std::vector<std::string>>("languages", &c.languages, ReadStrings)
      .Nullable<std::vector<std::string>>("embeddings_ext", &c.embeddings_ext, ReadStrings);
  return RunInto(r, c);
}

// The presence of model_id alone decides the fallback; its sig and epoch are not looked at. An
// explicit setting wins in either case.
Gelu TTSConfig::resolve_gelu(const std::optional<Gelu>& configured) const {
  if (configured) return *configured;
  return model_id ? Gelu::kErf : Gelu::kTanh;
}

Gelu TTSConfig::flow_lm_gelu() const { return resolve_gelu(flow_lm.gelu); }

// Works out samples per SEANet frame, the resampling stride and samples per latent frame. At 24000
// Hz with ratios 8, 6, 5 and 4 the hop is 960 and the SEANet rate 25; a frame_rate of 12.5 then
// gives stride 2 and frame size 1920. An empty list of ratios gives a hop of 1.
base::Expected<MimiDerived, std::string> DeriveMimi(const MimiConfig& c) {
  using Out = base::Expected<MimiDerived, std::string>;
  auto fail = [](std::string m) -> Out { return base::Unexpected(std::move(m)); };
  MimiDerived d;
  std::uint64_t hop = 1;
  for (std::uint64_t r : c.ratios) {
    // This test has to precede the overflow test, which divides by r.
    if (r == 0) return fail("the codec config's ratios hold a 0");
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The bounds on
    // single ratios do not rule this out: seven ratios of 1024 make 2^70.
    if (hop > std::numeric_limits<std::uint64_t>::max() / r) {
      return fail("the codec config's ratios multiply beyond 64 bits");
    }
    hop *= r;
  }
  if (c.sample_rate == 0) return fail("the codec config's sample_rate is 0");
  // Zero, negative, infinite and NaN rates stop here, ahead of the divisions by frame_rate below.
  if (!(std::isfinite(c.frame_rate) && c.frame_rate > 0)) {
    return fail("the codec config's frame_rate " + std::to_string(c.frame_rate) +
                " is not a positive number");
  }
  d.hop = static_cast<double>(hop);
  d.seanet_frame_rate = static_cast<double>(c.sample_rate) / d.hop;
  // Rates within 0.01 of each other count as equal, which absorbs a rounded frame_rate, and
  // resample_stride then stays unset.
  if (std::fabs(d.seanet_frame_rate - c.frame_rate) > 0.01) {
    const double stride = d.seanet_frame_rate / c.frame_rate;
    // Strides this large would allocate kernels of absurd size; 2^20 is far beyond any codec.
    if (!(stride >= 1.0) || stride > double(1 << 20)) {
      return fail("the codec config's sample_rate " + std::to_string(c.sample_rate) +
                  ", ratios and frame_rate " + std::to_string(c.frame_rate) +
                  " give a resampling stride of " + std::to_string(stride) +
                  ", which is not a whole step");
    }
    // The cast drops any fraction, so 2.5 becomes 2.
    d.resample_stride = static_cast<std::uint64_t>(stride);
  }
  const double frame = std::round(static_cast<double>(c.sample_rate) / c.frame_rate);
  // The upper limit still matters after the stride test, which is skipped when the two rates are
  // close. Three ratios of 1024 at 24000 Hz give a SEANet rate near 0.00002; with a frame_rate of
  // 1e-9 the difference is under 0.01, yet the frame would be 2.4e13 samples, above 2^40. The
  // limit also keeps the cast below within range.
  if (!(frame >= 1.0) || frame > double(std::uint64_t{1} << 40)) {
    return fail("the codec config's frame_rate " + std::to_string(c.frame_rate) +
                " gives no whole frame at sample_rate " + std::to_string(c.sample_rate));
  }
  d.frame_size = static_cast<std::uint64_t>(frame);
  return d;
}

std::uint64_t DurationToSamples(float seconds, std::uint64_t rate) {
  // The product is taken in double, so a large sample count is not rounded to float precision. 10
  // seconds at 24000 give 240000, and 0.00002 seconds give 0.48, which rounds to 0.
  const double samples = std::round(static_cast<double>(seconds) * static_cast<double>(rate));
  if (!(samples > 0)) return 0;  // negative, zero and NaN
  // As a double this literal is 2^64, the first value that does not fit. Converting it or anything
  // larger, infinity included, would be undefined, so the result is pinned to the maximum.
  if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

}  // namespace talvo
