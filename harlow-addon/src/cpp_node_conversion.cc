#include "cpp_node_conversion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "console_lines.h"

namespace {

// Value readers: each conversion that fails throws the host's error for it.
std::int32_t Int32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }
float Float(const Napi::Value& value) {
  return static_cast<float>(value.As<Napi::Number>().DoubleValue());
}
bool Bool(const Napi::Value& value) { return value.As<Napi::Boolean>().Value(); }
std::string Str(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }

bool Missing(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

// The array's length is asked again before each element, as a host's own loop would.
std::vector<std::string> StringArray(const Napi::Value& value) {
  const Napi::Array array = value.As<Napi::Array>();
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < array.Length(); ++i) out.push_back(Str(array.Get(i)));
  return out;
}

// Per-key readers over an options object.
class Reader {
 public:
  explicit Reader(const Napi::Object& object) : object_(object) {}

  bool Has(const char* key) const { return object_.Has(key); }
  Napi::Value Get(const char* key) const { return object_.Get(key); }

  void Int(const char* key, std::int32_t& field) const {
    if (Has(key)) field = Int32(Get(key));
  }
  void Int(const char* key, std::optional<std::int32_t>& field) const {
    if (Has(key)) field = Int32(Get(key));
  }
  void Uint(const char* key, std::uint32_t& field) const {
    if (Has(key)) field = Get(key).As<Napi::Number>().Uint32Value();
  }
  void Real(const char* key, float& field) const {
    if (Has(key)) field = Float(Get(key));
  }
  void Real(const char* key, std::optional<float>& field) const {
    if (Has(key)) field = Float(Get(key));
  }
  void Flag(const char* key, bool& field) const {
    if (Has(key)) field = Bool(Get(key));
  }
  void Flag(const char* key, std::optional<bool>& field) const {
    if (Has(key)) field = Bool(Get(key));
  }
  void Text(const char* key, std::string& field) const {
    if (Has(key)) field = Str(Get(key));
  }
  void Texts(const char* key, std::vector<std::string>& field) const {
    if (Has(key)) field = StringArray(Get(key));
  }

 private:
  const Napi::Object& object_;
};

// A number narrowed to float32 and cut toward zero; values a 32-bit integer cannot hold
// saturate (NaN gives 0) instead of converting out of range.
std::int32_t FloatThenInt32(double value) {
  const float narrowed = static_cast<float>(value);
  if (std::isnan(narrowed)) return 0;
  if (narrowed >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (narrowed <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(narrowed);
}

// A logit-bias key parsed like strtol in base 10: leading white space, an optional sign and
// digits; anything after the digits is ignored.
bool ParseTokenKey(const std::string& key, std::int32_t& token) {
  const char* begin = key.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  token = static_cast<std::int32_t>(value);
  return true;
}

std::vector<harlow::LogitBias> ReadLogitBias(const Napi::Value& value, Napi::Env env) {
  const Napi::Object biases = value.As<Napi::Object>();
  const Napi::Array names = biases.GetPropertyNames();
  std::vector<harlow::LogitBias> out;
  for (std::uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    std::int32_t token = 0;
    if (!name.IsString() || !ParseTokenKey(Str(name), token)) {
      throw Napi::TypeError::New(env, "Logit bias keys must be strings representing numbers");
    }
    const Napi::Value bias = biases.Get(name);
    if (!bias.IsNumber()) throw Napi::TypeError::New(env, "Logit bias values must be numbers");
    out.push_back({token, Float(bias)});
  }
  return out;
}

}  // namespace

std::int32_t CacheTypeFromString(const std::string& name) {
  static const std::pair<const char*, std::int32_t> kTypes[] = {
      {"f32", 0},  {"f16", 1},     {"q8_0", 8}, {"q4_0", 2},
      {"q4_1", 3}, {"iq4_nl", 20}, {"q5_0", 6}, {"q5_1", 7}};
  for (const auto& [type_name, number] : kTypes) {
    if (name == type_name) return number;
  }
  return 1;
}

std::int32_t SplitModeFromString(const std::string& name) {
  if (name == "singleGpu") return 0;
  if (name == "layer") return 1;
  if (name == "row") return 2;
  if (name == "tensor") return 3;
  throw std::invalid_argument("Invalid split mode: " + name);
}

harlow::LoadSpeculativeDecodingParams LoadSpeculativeDecodingNodeToCpp(const Napi::Object& value,
                                                                       Napi::Env env) {
  if (!value.Has("type") || !value.Get("type").IsString()) {
    throw Napi::TypeError::New(env, "Load speculative decoding params require a type");
  }
  const std::string type = Str(value.Get("type"));
  if (type != "draftMtp") {
    throw Napi::TypeError::New(env, "Unknown load speculative decoding type: " + type);
  }
  if (!value.Has("draftMtp") || !value.Get("draftMtp").IsObject()) {
    throw Napi::TypeError::New(env,
                               "Load draft MTP speculative decoding params require a draftMtp "
                               "object");
  }
  const Napi::Object mtp = value.Get("draftMtp").As<Napi::Object>();
  harlow::LoadSpeculativeDraftMtpParams params;
  for (auto [key, field] : {std::pair{"nMax", &params.nMax}, std::pair{"nMin", &params.nMin}}) {
    if (!mtp.Has(key)) continue;
    const Napi::Value count = mtp.Get(key);
    if (Missing(count)) continue;
    if (!count.IsNumber()) {
      throw Napi::TypeError::New(
          env, std::string("Load draft MTP speculative decoding ") + key + " must be a number");
    }
    *field = Int32(count);
  }
  return params;
}

harlow::LoadParams LoadParamsNodeToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::LoadParams p;
  const Reader r(options);
  r.Int("n_ctx", p.n_ctx);
  r.Int("n_batch", p.n_batch);
  r.Int("n_ubatch", p.n_ubatch);
  r.Int("n_gpu_layers", p.n_gpu_layers);
  r.Int("n_gpu_layers_exclude_moe", p.n_gpu_layers_exclude_moe);
  r.Int("n_threads", p.n_threads);
  r.Int("main_gpu", p.main_gpu);
  if (r.Has("tensor_split")) {
    // The record holds one entry per device, 16 at most; further elements are ignored.
    const Napi::Array split = r.Get("tensor_split").As<Napi::Array>();
    for (std::uint32_t i = 0; i < split.Length() && i < p.tensor_split.size(); ++i) {
      p.tensor_split[i] = Float(split.Get(i));
    }
  }
  if (r.Has("split_mode")) {
    const Napi::Value mode = r.Get("split_mode");
    if (!mode.IsUndefined()) {
      const std::int32_t number = Int32(mode);
      if (static_cast<std::uint32_t>(number) > 3) {
        throw std::runtime_error("Invalid split mode: " + std::to_string(number));
      }
      p.split_mode = number;
    }
  }
  if (r.Has("disabled_gpus")) {
    const Napi::Array gpus = r.Get("disabled_gpus").As<Napi::Array>();
    for (std::uint32_t i = 0; i < gpus.Length(); ++i) p.disabled_gpus.push_back(Int32(gpus.Get(i)));
  }
  r.Flag("no_kv_offload", p.no_kv_offload);
  r.Int("seed", p.seed);
  r.Flag("logits_all", p.logits_all);
  r.Flag("vocab_only", p.vocab_only);
  r.Flag("use_mmap", p.use_mmap);
  r.Flag("use_direct_io", p.use_direct_io);
  r.Flag("use_mlock", p.use_mlock);
  r.Real("rope_freq_base", p.rope_freq_base);
  r.Real("rope_freq_scale", p.rope_freq_scale);
  if (r.Has("n_parallel") && !Missing(r.Get("n_parallel"))) {
    p.n_parallel = FloatThenInt32(r.Get("n_parallel").As<Napi::Number>().DoubleValue());
  }
  if (r.Has("kv_unified") && !Missing(r.Get("kv_unified")))
    p.kv_unified = Bool(r.Get("kv_unified"));
  r.Int("num_experts_used", p.num_experts_used);
  r.Flag("flash_attn", p.flash_attn);
  r.Text("vendor_lib_path", p.vendor_lib_path);
  if (r.Has("mmproj_path") && !Missing(r.Get("mmproj_path"))) {
    p.mmproj_path = Str(r.Get("mmproj_path"));
  }
  if (r.Has("speculativeDecoding")) {
    const Napi::Value value = r.Get("speculativeDecoding");
    if (!Missing(value)) {
      if (!value.IsObject()) {
        throw Napi::TypeError::New(env, "Load speculative decoding params must be an object");
      }
      p.speculativeDecoding = LoadSpeculativeDecodingNodeToCpp(value.As<Napi::Object>(), env);
    }
  }
  if (r.Has("cache_type_k")) p.cache_type_k = CacheTypeFromString(Str(r.Get("cache_type_k")));
  if (r.Has("cache_type_v")) p.cache_type_v = CacheTypeFromString(Str(r.Get("cache_type_v")));
  if (r.Has("mlx_kv_cache_quantization")) {
    p.mlx_kv_cache_quantization.emplace();
    const Napi::Object quant = r.Get("mlx_kv_cache_quantization").As<Napi::Object>();
    const Reader q(quant);
    p.mlx_kv_cache_quantization->kv_bits = Int32(quant.Get("kv_bits"));
    q.Int("kv_group_size", p.mlx_kv_cache_quantization->kv_group_size);
    q.Int("quantization_kv_start", p.mlx_kv_cache_quantization->quantization_kv_start);
  }
  const std::pair<const char*, std::optional<bool>*> kMlxFlags[] = {
      {"mlx_context_auto_fit", &p.mlx_context_auto_fit}, {"mlx_disk_cache", &p.mlx_disk_cache}};
  for (const auto& [key, field] : kMlxFlags) {
    if (!r.Has(key)) continue;
    const Napi::Value value = r.Get(key);
    if (Missing(value)) continue;
    if (!value.IsBoolean()) {
      throw Napi::TypeError::New(env, field == &p.mlx_context_auto_fit
                                          ? "MLX context AutoFit must be a boolean"
                                          : "MLX disk cache must be a boolean");
    }
    *field = Bool(value);
  }
  return p;
}

std::vector<harlow::LogitBias> LogitBiasNodeToCpp(const Napi::Object& biases, Napi::Env env) {
  return ReadLogitBias(biases, env);
}

harlow::StructuredOutputParams StructuredOutputParamsNodeToCpp(const Napi::Object& value,
                                                               Napi::Env env) {
  harlow::StructuredOutputParams params;
  if (!value.Has("constraintType") || !value.Has("constraint")) return params;
  const std::int32_t type = Int32(value.Get("constraintType"));
  std::string constraint = Str(value.Get("constraint"));
  if (static_cast<std::uint32_t>(type) > 1) throw Napi::Error::New(env, "Invalid constraint type");
  params.constraintType = type;
  params.constraint = std::move(constraint);
  return params;
}

harlow::SamplingParams SamplingParamsNodeToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::SamplingParams p;
  const Reader r(options);
  r.Int("seed", p.seed);
  r.Int("n_probs", p.n_probs);
  r.Int("min_keep", p.min_keep);
  r.Int("top_k", p.top_k);
  r.Real("top_p", p.top_p);
  r.Real("min_p", p.min_p);
  r.Real("typical_p", p.typical_p);
  r.Real("temp", p.temp);
  r.Real("repeat_penalty", p.repeat_penalty);
  r.Int("repeat_last_n", p.repeat_last_n);
  r.Real("frequency_penalty", p.frequency_penalty);
  r.Real("presence_penalty", p.presence_penalty);
  r.Int("mirostat", p.mirostat);
  r.Real("mirostat_tau", p.mirostat_tau);
  r.Real("mirostat_eta", p.mirostat_eta);
  if (r.Has("logit_bias")) p.logit_bias = ReadLogitBias(r.Get("logit_bias"), env);
  if (r.Has("grammar")) p.structured_output = {0, Str(r.Get("grammar"))};
  if (r.Has("jsonSchema")) p.structured_output = {1, Str(r.Get("jsonSchema"))};
  return p;
}

harlow::SamplingParams SamplingParamsNodeV0ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::SamplingParams p;
  const Reader r(options);
  r.Int("seed", p.seed);
  r.Int("nProbs", p.n_probs);
  r.Int("minKeep", p.min_keep);
  r.Int("topK", p.top_k);
  r.Real("topP", p.top_p);
  r.Real("minP", p.min_p);
  r.Real("typicalP", p.typical_p);
  r.Real("temp", p.temp);
  r.Real("repeatPenalty", p.repeat_penalty);
  r.Int("repeatLastN", p.repeat_last_n);
  r.Real("frequencyPenalty", p.frequency_penalty);
  r.Real("presencePenalty", p.presence_penalty);
  r.Int("mirostat", p.mirostat);
  r.Real("mirostatTau", p.mirostat_tau);
  r.Real("mirostatEta", p.mirostat_eta);
  if (r.Has("logitBias"))
    p.logit_bias = LogitBiasNodeToCpp(r.Get("logitBias").As<Napi::Object>(), env);
  if (r.Has("structuredOutput")) {
    p.structured_output =
        StructuredOutputParamsNodeToCpp(r.Get("structuredOutput").As<Napi::Object>(), env);
  }
  return p;
}

namespace {

// Reads the generation keys every version of the options shares, in this order: the thread count,
// the prediction and kept lengths, the input prefix and suffix, the three flags and the two stop
// string lists. The versions differ only in how the sampling keys after them are read.
harlow::InferenceParams ReadGenerationKeys(const Napi::Object& options) {
  harlow::InferenceParams p;
  const Reader r(options);
  r.Int("n_threads", p.n_threads);
  r.Int("n_predict", p.n_predict);
  r.Int("n_keep", p.n_keep);
  r.Text("input_prefix", p.input_prefix);
  r.Text("input_suffix", p.input_suffix);
  r.Flag("memory_f16", p.memory_f16);
  r.Flag("interactive", p.interactive);
  r.Flag("multiline_input", p.multiline_input);
  r.Texts("antiprompt", p.antiprompt);
  r.Texts("tool_call_stop_strings", p.tool_call_stop_strings);
  return p;
}

}  // namespace

harlow::InferenceParams InferenceParamsNodeV0ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::InferenceParams p = ReadGenerationKeys(options);
  p.sampling = SamplingParamsNodeToCpp(options, env);
  return p;
}

harlow::InferenceParams GetCommonInferenceParamsV1AndV2(const Napi::Object& options,
                                                        Napi::Env env) {
  harlow::InferenceParams p = ReadGenerationKeys(options);
  const Reader r(options);
  if (r.Has("sampling")) {
    p.sampling = SamplingParamsNodeV0ToCpp(r.Get("sampling").As<Napi::Object>(), env);
  }
  if (r.Has("samplingSwitches") && !r.Get("samplingSwitches").IsUndefined()) {
    p.samplingSwitches =
        SamplingSwitchArrayNodeToCpp(r.Get("samplingSwitches").As<Napi::Array>(), env);
  }
  if (r.Has("lazyGrammar")) {
    const Napi::Value lazy = r.Get("lazyGrammar");
    if (!lazy.IsUndefined()) {
      if (!lazy.IsObject()) throw Napi::TypeError::New(env, "Lazy grammar must be an object");
      p.lazyGrammar = LazyGrammarNodeToCpp(lazy.As<Napi::Object>(), env);
    }
  }
  return p;
}

harlow::InferenceParams InferenceParamsNodeV1ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::InferenceParams p = GetCommonInferenceParamsV1AndV2(options, env);
  if (options.Has("speculativeDecoding")) {
    p.speculativeDecoding =
        SpeculativeDecodingNodeToCpp(options.Get("speculativeDecoding").As<Napi::Object>(), env);
  }
  return p;
}

harlow::InferenceParams InferenceParamsNodeV2ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::InferenceParams p = GetCommonInferenceParamsV1AndV2(options, env);
  if (options.Has("speculativeDecoding")) {
    p.speculativeDecoding =
        SpeculativeDecodingNodeV1ToCpp(options.Get("speculativeDecoding").As<Napi::Object>(), env);
  }
  return p;
}

std::unordered_map<std::string, harlow::SamplingSwitchConfig> SamplingSwitchArrayNodeToCpp(
    const Napi::Array& switches, Napi::Env env) {
  std::unordered_map<std::string, harlow::SamplingSwitchConfig> out;
  for (std::uint32_t i = 0; i < switches.Length(); ++i) {
    const Napi::Object element = switches.Get(i).As<Napi::Object>();
    if (!element.Has("id")) {
      throw Napi::Error::New(env, "Each sampling switch config must have an 'id' field");
    }
    const std::string id = Str(element.Get("id"));
    if (out.count(id) != 0) {
      throw Napi::Error::New(env, "Duplicate sampling switch ID found: '" + id + "'");
    }
    harlow::SamplingSwitchConfig config;
    auto present = [&](const char* key) {
      return element.Has(key) && !element.Get(key).IsUndefined();
    };
    if (present("startStrings")) config.startStrings = StringArray(element.Get("startStrings"));
    if (present("endStrings")) config.endStrings = StringArray(element.Get("endStrings"));
    if (present("samplingParams")) {
      config.samplingParams =
          SamplingParamsNodeV0ToCpp(element.Get("samplingParams").As<Napi::Object>(), env);
    }
    out.emplace(id, std::move(config));
  }
  return out;
}

harlow::LazyGrammarConfig LazyGrammarNodeToCpp(const Napi::Object& value, Napi::Env env) {
  harlow::LazyGrammarConfig config;
  if (!value.Has("triggers")) {
    throw Napi::Error::New(env, "Lazy grammar config must have a 'triggers' field");
  }
  const Napi::Value triggers = value.Get("triggers");
  if (!triggers.IsArray()) {
    throw Napi::TypeError::New(env, "Lazy grammar triggers must be an array of strings");
  }
  const Napi::Array array = triggers.As<Napi::Array>();
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    const Napi::Value trigger = array.Get(i);
    if (!trigger.IsString())
      throw Napi::TypeError::New(env, "Lazy grammar triggers must be strings");
    config.triggers.push_back(Str(trigger));
  }
  if (config.triggers.empty()) {
    throw Napi::Error::New(env, "Lazy grammar triggers must be a non-empty array");
  }
  if (!value.Has("grammar")) {
    throw Napi::Error::New(env, "Lazy grammar config must have a 'grammar' field");
  }
  const Napi::Value grammar = value.Get("grammar");
  if (!grammar.IsString()) throw Napi::TypeError::New(env, "Lazy grammar grammar must be a string");
  config.grammar = Str(grammar);
  if (config.grammar.empty()) throw Napi::Error::New(env, "Lazy grammar grammar must be non-empty");
  return config;
}

harlow::SpeculativeDecodingParams SpeculativeDecodingNodeToCpp(const Napi::Object& value,
                                                               Napi::Env) {
  harlow::SpeculativeDecodingParams p;
  const Reader r(value);
  r.Flag("enabled", p.enabled);
  r.Int("nDraft", p.nDraftMin);
  r.Int("nReuse", p.nReuse);
  r.Real("minP", p.minP);
  return p;
}

harlow::SpeculativeDecodingParams SpeculativeDecodingNodeV1ToCpp(const Napi::Object& value,
                                                                 Napi::Env) {
  harlow::SpeculativeDecodingParams p;
  const Reader r(value);
  r.Flag("enabled", p.enabled);
  r.Int("nDraftExact", p.nDraftExact);
  r.Int("nDraftMin", p.nDraftMin);
  r.Int("nDraftMax", p.nDraftMax);
  r.Int("nReuse", p.nReuse);
  r.Real("minP", p.minP);
  return p;
}

// Prediction and retrieval options.

harlow::PredictionInput PredictionInputNodeToCpp(const Napi::Object& input, Napi::Env env) {
  harlow::PredictionInput out;
  if (!input.Has("prompt")) throw Napi::TypeError::New(env, "Expected predictionInput.prompt");
  out.prompt = Str(input.Get("prompt"));
  if (!input.Has("images")) return out;
  const Napi::Object images = input.Get("images").As<Napi::Object>();
  const Napi::Array names = images.GetPropertyNames();
  for (std::uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    if (!name.IsString()) throw Napi::TypeError::New(env, "Image keys must be strings");
    const Napi::Value value = images.Get(name);
    if (!value.IsString()) throw Napi::TypeError::New(env, "Image values must be strings");
    const std::string id = Str(name);
    std::cout << harlow_console::kImageId << id << std::endl;
    out.images[id] = Str(value);
  }
  if (!out.images.empty()) std::cout << harlow_console::kImagesPresent << std::endl;
  return out;
}

harlow::InferenceParams InferenceParamsNodeToCpp(const Napi::Object& options, Napi::Env env) {
  if (!options.Has("version")) return InferenceParamsNodeV0ToCpp(options, env);
  const std::int32_t version = Int32(options.Get("version"));
  if (version == 1) return InferenceParamsNodeV1ToCpp(options, env);
  if (version == 2) return InferenceParamsNodeV2ToCpp(options, env);
  throw Napi::TypeError::New(env, "Invalid inference params version: " + std::to_string(version));
}

harlow::PredictionConfig PredictionConfigNodeToCpp(const Napi::Object& inference,
                                                   const Napi::Object& config, Napi::Env env) {
  harlow::PredictionConfig out;
  out.inference_params = InferenceParamsNodeToCpp(inference, env);
  const Reader r(config);
  auto present = [&](const char* key) { return r.Has(key) && !r.Get(key).IsUndefined(); };
  r.Flag("prompt_cache_all", out.prompt_cache_all);
  r.Flag("prompt_cache_ro", out.prompt_cache_ro);
  if (present("path_prompt_cache")) out.path_prompt_cache = Str(r.Get("path_prompt_cache"));
  if (present("context_overflow_policy")) {
    const std::int32_t policy = Int32(r.Get("context_overflow_policy"));
    if (static_cast<std::uint32_t>(policy) > 2) {
      throw Napi::TypeError::New(env, "Invalid context overflow policy");
    }
    out.context_overflow_policy = policy;
  }
  for (auto [key, field] :
       {std::pair{"session_id", &out.session_id}, std::pair{"request_id", &out.request_id}}) {
    if (present(key) && !r.Get(key).IsNull()) *field = Str(r.Get(key));
  }
  return out;
}

orlix::rag::EmbModelLoadParams EmbModelLoadParamsNodeToCpp(const Napi::Object& options, Napi::Env) {
  orlix::rag::EmbModelLoadParams p;
  const Reader r(options);
  r.Text("model_path", p.model_path);
  r.Int("n_ctx", p.n_ctx);
  r.Int("n_batch", p.n_batch);
  r.Int("n_gpu_layers", p.n_gpu_layers);
  r.Uint("seed", p.seed);
  r.Flag("use_mmap", p.use_mmap);
  r.Flag("use_mlock", p.use_mlock);
  r.Flag("force_model_overwrite", p.force_model_overwrite);
  return p;
}

orlix::shared::StandardDoc StandardDocNodeToCpp(const Napi::Object& doc, Napi::Env) {
  orlix::shared::StandardDoc out;
  const Reader r(doc);
  r.Text("doc_id", out.doc_id);
  r.Text("text", out.text);
  return out;
}

namespace {

// The chunking modes by their names, both ways.
struct ParseByName {
  std::int32_t parse_by;
  const char* name;
};
constexpr ParseByName kParseByNames[] = {
    {orlix::rag::LINE, "line"},
    {orlix::rag::NUM_WORDS, "num_words"},
    {orlix::rag::REGEX, "regex"},
    {orlix::rag::TEXT_BETWEEN_WHITESPACE, "text_between_whitespace"},
};

// An unknown mode is named as the word-count one.
const char* ParseByToName(std::int32_t parse_by) {
  for (const ParseByName& entry : kParseByNames) {
    if (entry.parse_by == parse_by) return entry.name;
  }
  return "num_words";
}

}  // namespace

orlix::rag::DocUploadParams DocUploadParamsNodeToCpp(const Napi::Object& params, Napi::Env env) {
  orlix::rag::DocUploadParams out;
  const Reader r(params);
  if (r.Has("parse_by")) {
    const std::string name = Str(r.Get("parse_by"));
    const ParseByName* found = nullptr;
    for (const ParseByName& entry : kParseByNames) {
      if (name == entry.name) found = &entry;
    }
    if (found == nullptr) throw Napi::TypeError::New(env, "Invalid parse_by");
    out.parse_by = found->parse_by;
  }
  auto present = [&](const char* key) { return r.Has(key) && !r.Get(key).IsUndefined(); };
  if (present("max_words")) out.max_words = Int32(r.Get("max_words"));
  if (present("regex")) {
    std::string pattern = Str(r.Get("regex"));
    if (!pattern.empty()) out.regex = std::move(pattern);
  }
  return out;
}

orlix::rag::RetrievalParams RetrievalParamsNodeToCpp(const Napi::Object& options, Napi::Env) {
  orlix::rag::RetrievalParams p;
  const Reader r(options);
  r.Int("max_num_results", p.max_num_results);
  r.Real("affinity_threshold", p.affinity_threshold);
  r.Int("k_nearest_neighbors", p.k_nearest_neighbors);
  return p;
}

// Engine records to JavaScript.

Napi::String TextCppToNode(Napi::Env env, const std::string& text) {
  return Napi::String::New(env, text.data(), text.size());
}

namespace {

template <typename R>
Napi::Object AnyResultCppToNode(Napi::Env env, const R& result) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("code", Napi::Number::New(env, result.code));
  object.Set("message", TextCppToNode(env, result.message));
  return object;
}

}  // namespace

Napi::Object ResultCppToNode(Napi::Env env, const harlow::Result& result) {
  return AnyResultCppToNode(env, result);
}

Napi::Object ResultCppToNode(Napi::Env env, const orlix::rag::Result& result) {
  return AnyResultCppToNode(env, result);
}

Napi::Object TokenCppToNode(Napi::Env env, const harlow::Token& token) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("id", Napi::Number::New(env, token.id));
  object.Set("text", TextCppToNode(env, token.text));
  if (token.log_prob) object.Set("log_prob", Napi::Number::New(env, *token.log_prob));
  if (token.candidates) {
    Napi::Array candidates = Napi::Array::New(env, token.candidates->size());
    std::uint32_t i = 0;
    for (const harlow::BasicToken& c : *token.candidates) {
      Napi::Object candidate = Napi::Object::New(env);
      candidate.Set("id", Napi::Number::New(env, c.id));
      candidate.Set("text", TextCppToNode(env, c.text));
      if (c.log_prob) candidate.Set("log_prob", Napi::Number::New(env, *c.log_prob));
      candidates.Set(i++, candidate);
    }
    object.Set("candidates", candidates);
  }
  if (token.fromDraft) object.Set("fromDraft", Napi::Boolean::New(env, *token.fromDraft));
  return object;
}

Napi::Object SamplingOutputCppToNode(Napi::Env env, const harlow::SamplingOutput& output) {
  Napi::Object object = Napi::Object::New(env);
  Napi::Array tokens = Napi::Array::New(env, output.tokens.size());
  for (std::uint32_t i = 0; i < output.tokens.size(); ++i) {
    tokens.Set(i, TokenCppToNode(env, output.tokens[i]));
  }
  object.Set("tokens", tokens);
  if (output.token) object.Set("token", TokenCppToNode(env, *output.token));
  if (output.stop_string) object.Set("stop_string", TextCppToNode(env, *output.stop_string));
  if (output.text_to_send) object.Set("text_to_send", TextCppToNode(env, *output.text_to_send));
  if (output.samplingSwitchId)
    object.Set("samplingSwitchId", TextCppToNode(env, *output.samplingSwitchId));
  object.Set("type", Napi::Number::New(env, output.type));
  return object;
}

Napi::Value EventPayloadCppToNode(Napi::Env env, const harlow::EventPayload& payload) {
  if (const auto* text = std::get_if<std::string>(&payload)) return TextCppToNode(env, *text);
  Napi::Object object = Napi::Object::New(env);
  if (const auto* begin = std::get_if<harlow::BeginProcessingV2Data>(&payload)) {
    object.Set("cachedTokens", Napi::Number::New(env, begin->cachedTokens));
    object.Set("totalPromptTokens", Napi::Number::New(env, begin->totalPromptTokens));
    object.Set("prefillTokensProcessed", Napi::Number::New(env, begin->prefillTokensProcessed));
  } else {
    const auto& progress = std::get<harlow::PromptProcessingV2Data>(payload);
    object.Set("prefillTokensProcessed", Napi::Number::New(env, progress.prefillTokensProcessed));
  }
  return object;
}

Napi::Object PredictionStatsCppToNode(Napi::Env env, const harlow::PredictionStats& stats) {
  auto number = [&](std::int64_t value) {
    return Napi::Number::New(env, static_cast<double>(value));
  };
  Napi::Object object = Napi::Object::New(env);
  object.Set("tokensPerSecond", Napi::Number::New(env, stats.tokensPerSecond));
  object.Set("tokenCount", number(stats.tokenCount));
  object.Set("promptTokenCount", number(stats.promptTokenCount));
  object.Set("totalTokensCount", number(stats.promptTokenCount + stats.tokenCount));
  object.Set("contextLength", number(stats.contextLength));
  object.Set("cacheFileSizeBytes", number(stats.cacheFileSizeBytes));
  if (stats.totalDraftTokensCount)
    object.Set("totalDraftTokensCount", number(*stats.totalDraftTokensCount));
  if (stats.ignoredDraftTokensCount) {
    object.Set("ignoredDraftTokensCount", number(*stats.ignoredDraftTokensCount));
  }
  if (stats.acceptedDraftTokensCount) {
    object.Set("acceptedDraftTokensCount", number(*stats.acceptedDraftTokensCount));
  }
  return object;
}

// Retrieval records to JavaScript.

namespace {

// `source_id` is given for a hit's own text and left out for its neighbours.
Napi::Object CitedTextCppToNode(Napi::Env env, const orlix::shared::CitedText& cited,
                                const std::string* source_id) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("text", TextCppToNode(env, cited.text));
  if (source_id != nullptr) object.Set("source_id", TextCppToNode(env, *source_id));
  object.Set("start_line_number", Napi::Number::New(env, cited.start_line_number));
  object.Set("end_line_number", Napi::Number::New(env, cited.end_line_number));
  object.Set("start_char_number", Napi::Number::New(env, cited.start_char_number));
  object.Set("end_char_number", Napi::Number::New(env, cited.end_char_number));
  return object;
}

}  // namespace

Napi::Value CreateSessionMetaDataObject(Napi::Env env, const orlix::rag::SessionMetaData& meta) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("session_name", TextCppToNode(env, meta.session_name));
  object.Set("working_directory", TextCppToNode(env, meta.working_directory));
  object.Set("session_id", TextCppToNode(env, meta.session_id));
  object.Set("session_data_size_bytes",
             Napi::Number::New(env, static_cast<double>(meta.session_data_size_bytes)));
  object.Set("session_data_rel_path", TextCppToNode(env, meta.session_data_rel_path));
  const orlix::rag::EmbModelLoadParams& e = meta.embd_model_load_params;
  Napi::Object load = Napi::Object::New(env);
  load.Set("n_ctx", Napi::Number::New(env, e.n_ctx));
  load.Set("n_batch", Napi::Number::New(env, e.n_batch));
  load.Set("n_gpu_layers", Napi::Number::New(env, e.n_gpu_layers));
  load.Set("model_path", TextCppToNode(env, e.model_path));
  load.Set("seed", Napi::Number::New(env, e.seed));
  load.Set("use_mmap", Napi::Boolean::New(env, e.use_mmap));
  load.Set("use_mlock", Napi::Boolean::New(env, e.use_mlock));
  object.Set("embd_model_load_params", load);
  Napi::Object docs = Napi::Object::New(env);
  for (const auto& [doc_id, doc] : meta.processed_docs) {
    Napi::Object params = Napi::Object::New(env);
    params.Set("parse_by", ParseByToName(doc.params.parse_by));
    params.Set("max_words", Napi::Number::New(env, doc.params.max_words));
    params.Set("regex",
               doc.params.regex ? Napi::Value(TextCppToNode(env, *doc.params.regex)) : env.Null());
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("in_memory_size_bytes",
              Napi::Number::New(env, static_cast<double>(doc.in_memory_size_bytes)));
    entry.Set("params", params);
    // Document ids are the host's data: each becomes an own data property, so an id such as
    // "__proto__" is kept as a key instead of replacing the object's prototype.
    docs.DefineProperty(Napi::PropertyDescriptor::Value(TextCppToNode(env, doc_id), entry,
                                                        napi_default_jsproperty));
  }
  object.Set("processed_docs", docs);
  return object;
}

Napi::Object RetrievalCollectionCppToNode(Napi::Env env,
                                          const orlix::rag::RetrievalCollection& collection) {
  Napi::Array hits = Napi::Array::New(env, collection.retrievals.size());
  for (std::uint32_t i = 0; i < collection.retrievals.size(); ++i) {
    const orlix::rag::RetrievalObject& hit = collection.retrievals[i];
    Napi::Object object = Napi::Object::New(env);
    object.Set("doc_id", TextCppToNode(env, hit.doc_id));
    object.Set("chunk_idx", Napi::Number::New(env, hit.chunk_idx));
    object.Set("affinity_score", Napi::Number::New(env, hit.affinity_score));
    object.Set("cited_text", CitedTextCppToNode(env, hit.cited_text, &hit.doc_id));
    for (auto [key, list] : {std::pair{"before_neighbors", &hit.before_neighbors},
                             std::pair{"after_neighbors", &hit.after_neighbors}}) {
      Napi::Array neighbours = Napi::Array::New(env, list->size());
      for (std::uint32_t n = 0; n < list->size(); ++n) {
        neighbours.Set(n, CitedTextCppToNode(env, (*list)[n], nullptr));
      }
      object.Set(key, neighbours);
    }
    hits.Set(i, object);
  }
  Napi::Object payload = Napi::Object::New(env);
  payload.Set("retrievals", hits);
  return payload;
}
