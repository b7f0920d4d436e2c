/*
 * Converts between JavaScript values and the engine's C++ records, in both directions, through
 * Node-API. On the way in, a record starts with its own defaults, a Reader overwrites the fields
 * whose keys are present, and nested objects and arrays go through the converters for their own
 * shapes. A value that cannot be converted or is out of range raises an exception, so the caller
 * gets either a complete record or none. Generation options are first sorted by their version
 * number, and each version then reads its own spelling of the sampling and speculative-decoding
 * keys. On the way out, records become plain objects whose keys are set with SetOwn; an unset
 * optional is left out, except for a document's regex, which becomes null.
 */
#include "cpp_node_conversion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "addon_support/own_property.h"
#include "console_lines.h"

using addon_support::SetOwn;

namespace {

// Value readers: each conversion that fails throws the host's error for it.
std::int32_t Int32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }
// JavaScript numbers are doubles, so a value such as 0.1 is rounded here to the nearest float32.
float Float(const Napi::Value& value) {
  return static_cast<float>(value.As<Napi::Number>().DoubleValue());
}
// Takes real booleans and applies no truthiness: 1 or "true" fails the conversion instead of
// counting as true.
bool Bool(const Napi::Value& value) { return value.As<Napi::Boolean>().Value(); }
// Takes real strings and does no coercion: the number 5 is an error here, not "5".
std::string Str(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }

// The test behind GetGiven: undefined and null both mean that the host gave no value. False, 0 and
// the empty string are given values.
bool Missing(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

// Each element of an array, in index order. The length is read once, like every other value
// of the host's: an element's getter that appends to the array neither lengthens the walk nor
// keeps it going for ever.
template <typename Element>
void ForEachElement(const Napi::Value& value, Element&& element) {
  const Napi::Array array = value.As<Napi::Array>();
  const std::uint32_t length = array.Length();
  for (std::uint32_t i = 0; i < length; ++i) element(i, array.Get(i));
}

// Copies an array of strings in index order. One element that is not a string throws out of the
// walk, so a partly filled list never reaches the caller.
std::vector<std::string> StringArray(const Napi::Value& value) {
  std::vector<std::string> out;
  ForEachElement(value,
                 [&](std::uint32_t, const Napi::Value& element) { out.push_back(Str(element)); });
  // An empty array gives an empty list, which replaces whatever default the field held.
  return out;
}

// Per-key readers over an options object. A key is present when the `in` operator finds it
// (own or inherited); each key is tested once and its value fetched once, and what was fetched
// is what is checked and converted: a getter or a Proxy that answers differently each time
// cannot make a check and a use see two values.
class Reader {
 public:
  // Keeps a reference, not a copy, so the object must outlive the reader. This is why callers put
  // a nested object in a named local before building a Reader on it.
  explicit Reader(const Napi::Object& object) : object_(object) {}

  // The key's value, or nothing when the key is absent.
  std::optional<Napi::Value> Get(const char* key) const {
    // Absence is decided here alone. A key that exists with the value undefined passes this test,
    // and its value goes on to the conversion, which rejects it; GetDefined and GetGiven are the
    // lenient variants.
    if (!object_.Has(key)) return std::nullopt;
    return object_.Get(key);
  }
  // The same, where an undefined value counts as absent too.
  std::optional<Napi::Value> GetDefined(const char* key) const {
    // Null still counts as present, so a null under such a key reaches the conversion and fails
    // there.
    std::optional<Napi::Value> value = Get(key);
    if (value && value->IsUndefined()) return std::nullopt;
    return value;
  }
  // The same, where undefined and null count as absent.
  std::optional<Napi::Value> GetGiven(const char* key) const {
    // The choice of getter decides what null means to the host. In the load options, for example,
    // a null kv_unified keeps the default, while a null use_mmap, read through Flag and so through
    // plain Get, is a conversion error.
    std::optional<Napi::Value> value = Get(key);
    if (value && Missing(*value)) return std::nullopt;
    return value;
  }

  // The typed readers write to the field only when the key exists, so the default set by the
  // record's own initialization survives an absent key. If the conversion throws, the field is
  // untouched.
  void Int(const char* key, std::int32_t& field) const {
    if (auto value = Get(key)) field = Int32(*value);
  }
  // The overloads for optional fields keep "not given" apart from a given 0 or false: an absent
  // key leaves the optional as it was.
  void Int(const char* key, std::optional<std::int32_t>& field) const {
    if (auto value = Get(key)) field = Int32(*value);
  }
  // Separate from Int because an unsigned value may exceed the signed range: 3000000000 fits here,
  // while the signed conversion would wrap it to -1294967296.
  void Uint(const char* key, std::uint32_t& field) const {
    if (auto value = Get(key)) field = value->As<Napi::Number>().Uint32Value();
  }
  void Real(const char* key, float& field) const {
    if (auto value = Get(key)) field = Float(*value);
  }
  void Real(const char* key, std::optional<float>& field) const {
    if (auto value = Get(key)) field = Float(*value);
  }
  void Flag(const char* key, bool& field) const {
    if (auto value = Get(key)) field = Bool(*value);
  }
  void Flag(const char* key, std::optional<bool>& field) const {
    if (auto value = Get(key)) field = Bool(*value);
  }
  void Text(const char* key, std::string& field) const {
    if (auto value = Get(key)) field = Str(*value);
  }
  void Texts(const char* key, std::vector<std::string>& field) const {
    if (auto value = Get(key)) field = StringArray(*value);
  }

 private:
  // Not owned; see the constructor for the lifetime this requires.
  const Napi::Object& object_;
};

// A number narrowed to float32 and cut toward zero; values a 32-bit integer cannot hold
// saturate (NaN gives 0) instead of converting out of range.
std::int32_t FloatThenInt32(double value) {
  // Narrowing comes first and can change the integer: 16777217 becomes 16777216, since float32 has
  // 24 bits of precision. 4.9 gives 4 and -4.9 gives -4.
  const float narrowed = static_cast<float>(value);
  if (std::isnan(narrowed)) return 0;
  // The bound is 2^31 because the largest int32, 2147483647, has no float32 form and rounds up to
  // 2147483648. Casting that to an int32 would be undefined behaviour, so it is caught here and
  // gives 2147483647.
  if (narrowed >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (narrowed <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(narrowed);
}

// A logit-bias key parsed like strtol in base 10: leading white space, an optional sign and
// digits; anything after the digits is ignored.
bool ParseTokenKey(const std::string& key, std::int32_t& token) {
  // strtoll needs a terminated string, and the end pointer it sets shows whether any digits were
  // read.
  const char* begin = key.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
  // earlier call would otherwise reject a good key.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // Three failures: no digits ("abc" or an empty key leaves end at begin), a number too large for
  // long long, and one that fits long long but not int32, such as "2147483648". Parsing as long
  // long keeps the last test meaningful where long has 32 bits. "12abc" passes as 12.
  if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  // Written on success alone, so a caller's token is unchanged when the result is false.
  token = static_cast<std::int32_t>(value);
  return true;
}

// Turns an object such as {"42": -1.5} into a list of token and bias pairs. Keys are compared by
// nobody: "7" and "07" are different properties and give two entries for token 7.
std::vector<harlow::LogitBias> ReadLogitBias(const Napi::Value& value, Napi::Env env) {
  const Napi::Object biases = value.As<Napi::Object>();
  std::vector<harlow::LogitBias> out;
  ForEachElement(biases.GetPropertyNames(), [&](std::uint32_t, const Napi::Value& name) {
    std::int32_t token = 0;
    // The type test comes first because Str would throw its own conversion error for a key that is
    // not a string, instead of the message below.
    if (!name.IsString() || !ParseTokenKey(Str(name), token)) {
      throw Napi::TypeError::New(env, "Logit bias keys must be strings representing numbers");
    }
    const Napi::Value bias = biases.Get(name);
    // Checked by hand so that the host sees a message naming logit bias rather than a general
    // conversion error.
    if (!bias.IsNumber()) throw Napi::TypeError::New(env, "Logit bias values must be numbers");
    out.push_back({token, Float(bias)});
  });
  return out;
}

}  // namespace

// Maps a cache type's name to the number stored in the load parameters. The match is exact and
// case-sensitive.
std::int32_t CacheTypeFromString(const std::string& name) {
  static const std::pair<const char*, std::int32_t> kTypes[] = {
      {"f32", 0},  {"f16", 1},     {"q8_0", 8}, {"q4_0", 2},
      {"q4_1", 3}, {"iq4_nl", 20}, {"q5_0", 6}, {"q5_1", 7}};
  for (const auto& [type_name, number] : kTypes) {
    if (name == type_name) return number;
  }
  // A name not in the table falls back to 1, the same number as "f16", without an error. "q8_0"
  // gives 8, but "Q8_0" gives 1.
  return 1;
}

// Gives the same 0 to 3 range that LoadParamsNodeToCpp accepts as a number. Unlike a cache type,
// an unknown name is an error; it is a standard C++ exception, as there is no environment here to
// build a JavaScript one from.
std::int32_t SplitModeFromString(const std::string& name) {
  if (name == "singleGpu") return 0;
  if (name == "layer") return 1;
  if (name == "row") return 2;
  if (name == "tensor") return 3;
  throw std::invalid_argument("Invalid split mode: " + name);
}

// Reads a tagged object: "type" names the variant, and the variant's settings sit under a key of
// the same name, as in {type: "draftMtp", draftMtp: {nMax: 4}}. The tag is checked before the
// settings are looked at, so an unknown type is reported as such even when the settings are
// missing too.
harlow::LoadSpeculativeDecodingParams LoadSpeculativeDecodingNodeToCpp(const Napi::Object& value,
                                                                       Napi::Env env) {
  const Reader r(value);
  const std::optional<Napi::Value> type_value = r.Get("type");
  if (!type_value || !type_value->IsString()) {
    throw Napi::TypeError::New(env, "Load speculative decoding params require a type");
  }
  const std::string type = Str(*type_value);
  if (type != "draftMtp") {
    throw Napi::TypeError::New(env, "Unknown load speculative decoding type: " + type);
  }
  const std::optional<Napi::Value> mtp_value = r.Get("draftMtp");
  if (!mtp_value || !mtp_value->IsObject()) {
    throw Napi::TypeError::New(env,
                               "Load draft MTP speculative decoding params require a draftMtp "
                               "object");
  }
  // Named so that it lives as long as the reader below, which refers to it.
  const Napi::Object mtp = mtp_value->As<Napi::Object>();
  const Reader m(mtp);
  harlow::LoadSpeculativeDraftMtpParams params;
  // Both counts follow the same rule, so the loop pairs each key with a pointer to its field.
  // Undefined or null leaves that field at its default; anything else must be a number.
  for (auto [key, field] : {std::pair{"nMax", &params.nMax}, std::pair{"nMin", &params.nMin}}) {
    const std::optional<Napi::Value> given = m.GetGiven(key);
    if (!given) continue;
    const Napi::Value count = *given;
    if (!count.IsNumber()) {
      throw Napi::TypeError::New(
          env, std::string("Load draft MTP speculative decoding ") + key + " must be a number");
    }
    *field = Int32(count);
  }
  return params;
}

// Builds the load parameters from a flat options object. Most keys are converted as soon as they
// are present; those read through GetGiven also accept null as "use the default", and split_mode
// accepts undefined but not null.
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
  if (auto split = r.Get("tensor_split")) {
    // The record holds one entry per device, 16 at most; further elements are not read.
    const Napi::Array array = split->As<Napi::Array>();
    // Read once, before any element getter can run and change the array.
    const std::uint32_t length = array.Length();
    // Both bounds matter: a short array leaves the remaining entries at their defaults, and a long
    // one must not write past the fixed-size record.
    for (std::uint32_t i = 0; i < length && i < p.tensor_split.size(); ++i) {
      p.tensor_split[i] = Float(array.Get(i));
    }
  }
  if (auto mode = r.GetDefined("split_mode")) {
    const std::int32_t number = Int32(*mode);
    // The cast to unsigned checks both ends at once: -1 becomes 4294967295 and is rejected along
    // with 4 and above, leaving 0 to 3.
    if (static_cast<std::uint32_t>(number) > 3) {
      throw std::runtime_error("Invalid split mode: " + std::to_string(number));
    }
    p.split_mode = number;
  }
  if (auto gpus = r.Get("disabled_gpus")) {
    ForEachElement(*gpus, [&](std::uint32_t, const Napi::Value& gpu) {
      p.disabled_gpus.push_back(Int32(gpu));
    });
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
  if (auto parallel = r.GetGiven("n_parallel")) {
    // Does not use Int32, whose conversion wraps large values: 4294967297 would become 1 there,
    // while here it saturates to 2147483647.
    p.n_parallel = FloatThenInt32(parallel->As<Napi::Number>().DoubleValue());
  }
  if (auto unified = r.GetGiven("kv_unified")) p.kv_unified = Bool(*unified);
  r.Int("num_experts_used", p.num_experts_used);
  r.Flag("flash_attn", p.flash_attn);
  r.Text("vendor_lib_path", p.vendor_lib_path);
  if (auto path = r.GetGiven("mmproj_path")) p.mmproj_path = Str(*path);
  // Null or undefined turns the feature off by leaving the field unset. Any other value that is
  // not an object is refused before the nested converter sees it.
  if (auto value = r.GetGiven("speculativeDecoding")) {
    if (!value->IsObject()) {
      throw Napi::TypeError::New(env, "Load speculative decoding params must be an object");
    }
    p.speculativeDecoding = LoadSpeculativeDecodingNodeToCpp(value->As<Napi::Object>(), env);
  }
  // An unknown name does not fail the load options; CacheTypeFromString turns it into 1. The key's
  // mere presence therefore sets the field.
  if (auto type = r.Get("cache_type_k")) p.cache_type_k = CacheTypeFromString(Str(*type));
  if (auto type = r.Get("cache_type_v")) p.cache_type_v = CacheTypeFromString(Str(*type));
  if (auto value = r.Get("mlx_kv_cache_quantization")) {
    // The optional is filled before its members are read, because the lines below write through
    // it.
    p.mlx_kv_cache_quantization.emplace();
    const Napi::Object quant = value->As<Napi::Object>();
    const Reader q(quant);
    // kv_bits is required once the object is given: it is fetched without a presence test, so a
    // missing key yields undefined and the conversion throws. The two keys after it are optional.
    p.mlx_kv_cache_quantization->kv_bits = Int32(quant.Get("kv_bits"));
    q.Int("kv_group_size", p.mlx_kv_cache_quantization->kv_group_size);
    q.Int("quantization_kv_start", p.mlx_kv_cache_quantization->quantization_kv_start);
  }
  // The table holds pointers into p, so each flag is checked and stored by the same loop.
  const std::pair<const char*, std::optional<bool>*> kMlxFlags[] = {
      {"mlx_context_auto_fit", &p.mlx_context_auto_fit}, {"mlx_disk_cache", &p.mlx_disk_cache}};
  for (const auto& [key, field] : kMlxFlags) {
    const std::optional<Napi::Value> given = r.GetGiven(key);
    if (!given) continue;
    const Napi::Value value = *given;
    if (!value.IsBoolean()) {
      // The field's address tells which flag failed. A third entry in the table would get the disk
      // cache message unless this choice is extended as well.
      throw Napi::TypeError::New(env, field == &p.mlx_context_auto_fit
                                          ? "MLX context AutoFit must be a boolean"
                                          : "MLX disk cache must be a boolean");
    }
    *field = Bool(value);
  }
  return p;
}

// Gives callers outside the unnamed namespace the same reader that the snake_case sampling options
// use, so both spellings share one set of key and value checks.
std::vector<harlow::LogitBias> LogitBiasNodeToCpp(const Napi::Object& biases, Napi::Env env) {
  return ReadLogitBias(biases, env);
}

// Reads {constraintType, constraint}. If either key is absent the result is the default record,
// not an error, so half a constraint counts as none.
harlow::StructuredOutputParams StructuredOutputParamsNodeToCpp(const Napi::Object& value,
                                                               Napi::Env env) {
  harlow::StructuredOutputParams params;
  // Both keys are tested before either is fetched, then each is fetched once.
  if (!value.Has("constraintType") || !value.Has("constraint")) return params;
  const std::int32_t type = Int32(value.Get("constraintType"));
  std::string constraint = Str(value.Get("constraint"));
  // Accepts 0 and 1, the numbers that SamplingParamsNodeToCpp stores for "grammar" and
  // "jsonSchema". Negative values become large unsigned ones and fail too. The test follows both
  // conversions, so a constraint that is not a string is reported first.
  if (static_cast<std::uint32_t>(type) > 1) throw Napi::Error::New(env, "Invalid constraint type");
  params.constraintType = type;
  params.constraint = std::move(constraint);
  return params;
}

// Reads the snake_case sampling keys, which lie directly among the generation options when no
// version is given.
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
  if (auto biases = r.Get("logit_bias")) p.logit_bias = ReadLogitBias(*biases, env);
  // The order decides when both keys are present: the schema is read second and replaces the
  // grammar.
  if (auto grammar = r.Get("grammar")) p.structured_output = {0, Str(*grammar)};
  if (auto schema = r.Get("jsonSchema")) p.structured_output = {1, Str(*schema)};
  return p;
}

// Reads the camelCase sampling keys used by options versions 1 and 2 and by sampling switches. It
// fills the same record as the snake_case reader, so a new sampling field needs a line in both.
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
  if (auto biases = r.Get("logitBias")) {
    p.logit_bias = LogitBiasNodeToCpp(biases->As<Napi::Object>(), env);
  }
  // Assigns the whole record, so an object lacking one of its two keys stores the default
  // constraint.
  if (auto structured = r.Get("structuredOutput")) {
    p.structured_output = StructuredOutputParamsNodeToCpp(structured->As<Napi::Object>(), env);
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

// The layout without a version is flat: sampling keys are read from the same object as the
// generation keys.
harlow::InferenceParams InferenceParamsNodeV0ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::InferenceParams p = ReadGenerationKeys(options);
  p.sampling = SamplingParamsNodeToCpp(options, env);
  return p;
}

// Reads what versions 1 and 2 have in common. Sampling moves into its own "sampling" object here;
// the callers add speculative decoding, the one part whose shape differs between the two.
harlow::InferenceParams GetCommonInferenceParamsV1AndV2(const Napi::Object& options,
                                                        Napi::Env env) {
  harlow::InferenceParams p = ReadGenerationKeys(options);
  const Reader r(options);
  // Without this key the sampling record keeps its defaults; flat sampling keys beside it are not
  // looked at.
  if (auto sampling = r.Get("sampling")) {
    p.sampling = SamplingParamsNodeV0ToCpp(sampling->As<Napi::Object>(), env);
  }
  if (auto switches = r.GetDefined("samplingSwitches")) {
    p.samplingSwitches = SamplingSwitchArrayNodeToCpp(switches->As<Napi::Array>(), env);
  }
  if (auto lazy = r.GetDefined("lazyGrammar")) {
    // Null is defined and is not an object, so it is refused here, whereas undefined leaves lazy
    // grammar unset.
    if (!lazy->IsObject()) throw Napi::TypeError::New(env, "Lazy grammar must be an object");
    p.lazyGrammar = LazyGrammarNodeToCpp(lazy->As<Napi::Object>(), env);
  }
  return p;
}

// Version 1 takes the older speculative-decoding shape, with a single nDraft count.
harlow::InferenceParams InferenceParamsNodeV1ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::InferenceParams p = GetCommonInferenceParamsV1AndV2(options, env);
  if (auto value = Reader(options).Get("speculativeDecoding")) {
    p.speculativeDecoding = SpeculativeDecodingNodeToCpp(value->As<Napi::Object>(), env);
  }
  return p;
}

// The version in the helper's name does not match the one here: options version 2 uses
// SpeculativeDecodingNodeV1ToCpp, and version 1 uses the helper without a number.
harlow::InferenceParams InferenceParamsNodeV2ToCpp(const Napi::Object& options, Napi::Env env) {
  harlow::InferenceParams p = GetCommonInferenceParamsV1AndV2(options, env);
  if (auto value = Reader(options).Get("speculativeDecoding")) {
    p.speculativeDecoding = SpeculativeDecodingNodeV1ToCpp(value->As<Napi::Object>(), env);
  }
  return p;
}

// Turns an array of switch objects into a map keyed by id. The id is required and must be unique;
// the strings and sampling parameters are optional. The map is unordered, so the array's order is
// not kept.
std::unordered_map<std::string, harlow::SamplingSwitchConfig> SamplingSwitchArrayNodeToCpp(
    const Napi::Array& switches, Napi::Env env) {
  std::unordered_map<std::string, harlow::SamplingSwitchConfig> out;
  ForEachElement(switches, [&](std::uint32_t, const Napi::Value& value) {
    const Napi::Object element = value.As<Napi::Object>();
    const Reader r(element);
    const std::optional<Napi::Value> id_value = r.Get("id");
    if (!id_value) {
      throw Napi::Error::New(env, "Each sampling switch config must have an 'id' field");
    }
    const std::string id = Str(*id_value);
    // Tested before insertion because emplace would silently keep the first entry and drop the
    // second.
    if (out.count(id) != 0) {
      throw Napi::Error::New(env, "Duplicate sampling switch ID found: '" + id + "'");
    }
    harlow::SamplingSwitchConfig config;
    if (auto strings = r.GetDefined("startStrings")) config.startStrings = StringArray(*strings);
    if (auto strings = r.GetDefined("endStrings")) config.endStrings = StringArray(*strings);
    if (auto params = r.GetDefined("samplingParams")) {
      // A switch's sampling parameters start from the record's defaults, not from the request's
      // own "sampling" values; keys left out here are not inherited.
      config.samplingParams = SamplingParamsNodeV0ToCpp(params->As<Napi::Object>(), env);
    }
    out.emplace(id, std::move(config));
  });
  return out;
}

// Both fields are required and must not be empty. Checks run in a fixed order, triggers before
// grammar, so with both wrong the host hears about the triggers.
harlow::LazyGrammarConfig LazyGrammarNodeToCpp(const Napi::Object& value, Napi::Env env) {
  harlow::LazyGrammarConfig config;
  const Reader r(value);
  const std::optional<Napi::Value> triggers = r.Get("triggers");
  if (!triggers) throw Napi::Error::New(env, "Lazy grammar config must have a 'triggers' field");
  if (!triggers->IsArray()) {
    throw Napi::TypeError::New(env, "Lazy grammar triggers must be an array of strings");
  }
  ForEachElement(*triggers, [&](std::uint32_t, const Napi::Value& trigger) {
    if (!trigger.IsString()) {
      throw Napi::TypeError::New(env, "Lazy grammar triggers must be strings");
    }
    config.triggers.push_back(Str(trigger));
  });
  // Tested on the collected list, after the walk, so it holds for what was actually read.
  if (config.triggers.empty()) {
    throw Napi::Error::New(env, "Lazy grammar triggers must be a non-empty array");
  }
  const std::optional<Napi::Value> grammar = r.Get("grammar");
  if (!grammar) throw Napi::Error::New(env, "Lazy grammar config must have a 'grammar' field");
  if (!grammar->IsString()) {
    throw Napi::TypeError::New(env, "Lazy grammar grammar must be a string");
  }
  config.grammar = Str(*grammar);
  if (config.grammar.empty()) throw Napi::Error::New(env, "Lazy grammar grammar must be non-empty");
  return config;
}

// The single nDraft count lands in nDraftMin, while nDraftExact and nDraftMax keep their defaults.
// {nDraft: 4} here therefore equals {nDraftMin: 4} in the newer shape.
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

// The newer shape sets the exact, minimum and maximum draft counts separately. They are stored as
// given, with no check of one against another.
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
  // The prompt is required; images are an optional object from id to string. A missing "images"
  // key returns early, so nothing is written to standard output for a text-only prediction.
  harlow::PredictionInput out;
  const Reader r(input);
  const std::optional<Napi::Value> prompt = r.Get("prompt");
  if (!prompt) throw Napi::TypeError::New(env, "Expected predictionInput.prompt");
  out.prompt = Str(*prompt);
  const std::optional<Napi::Value> images_value = r.Get("images");
  if (!images_value) return out;
  const Napi::Object images = images_value->As<Napi::Object>();
  ForEachElement(images.GetPropertyNames(), [&](std::uint32_t, const Napi::Value& name) {
    if (!name.IsString()) throw Napi::TypeError::New(env, "Image keys must be strings");
    const Napi::Value value = images.Get(name);
    if (!value.IsString()) throw Napi::TypeError::New(env, "Image values must be strings");
    const std::string id = Str(name);
    // Written after both type checks, so an image that is refused is not announced, though those
    // before it already were. The id is printed, never the image's value.
    std::cout << harlow_console::kImageId << id << std::endl;
    out.images[id] = Str(value);
  });
  if (!out.images.empty()) std::cout << harlow_console::kImagesPresent << std::endl;
  return out;
}

// Chooses the reader by "version". An absent key means the flat, unversioned layout, but an
// explicit 0 does not: it falls through to the error, as does any number other than 1 and 2.
harlow::InferenceParams InferenceParamsNodeToCpp(const Napi::Object& options, Napi::Env env) {
  const std::optional<Napi::Value> version_value = Reader(options).Get("version");
  if (!version_value) return InferenceParamsNodeV0ToCpp(options, env);
  const std::int32_t version = Int32(*version_value);
  if (version == 1) return InferenceParamsNodeV1ToCpp(options, env);
  if (version == 2) return InferenceParamsNodeV2ToCpp(options, env);
  throw Napi::TypeError::New(env, "Invalid inference params version: " + std::to_string(version));
}

// Combines two host objects into one record. The inference options are converted first, so an
// error there hides one in the configuration.
harlow::PredictionConfig PredictionConfigNodeToCpp(const Napi::Object& inference,
                                                   const Napi::Object& config, Napi::Env env) {
  harlow::PredictionConfig out;
  out.inference_params = InferenceParamsNodeToCpp(inference, env);
  const Reader r(config);
  r.Flag("prompt_cache_all", out.prompt_cache_all);
  r.Flag("prompt_cache_ro", out.prompt_cache_ro);
  if (auto path = r.GetDefined("path_prompt_cache")) out.path_prompt_cache = Str(*path);
  if (auto policy_value = r.GetDefined("context_overflow_policy")) {
    const std::int32_t policy = Int32(*policy_value);
    // Allows 0, 1 and 2; a negative number becomes a large unsigned one and is refused as well.
    if (static_cast<std::uint32_t>(policy) > 2) {
      throw Napi::TypeError::New(env, "Invalid context overflow policy");
    }
    out.context_overflow_policy = policy;
  }
  // Either id may be null or undefined, which leaves its field unset, while path_prompt_cache
  // above accepts undefined alone.
  for (auto [key, field] :
       {std::pair{"session_id", &out.session_id}, std::pair{"request_id", &out.request_id}}) {
    if (auto id = r.GetGiven(key)) *field = Str(*id);
  }
  return out;
}

// Copies token ids in order. They are converted but not checked against any vocabulary.
std::vector<std::int32_t> TokensNodeToCpp(const Napi::Array& tokens) {
  std::vector<std::int32_t> out;
  ForEachElement(tokens,
                 [&](std::uint32_t, const Napi::Value& token) { out.push_back(Int32(token)); });
  return out;
}

// All keys are optional at this level, model_path included: a missing one leaves the record's
// default.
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
  // Holds one of the orlix::rag mode constants as a plain integer, the type in which the upload
  // parameters store it.
  std::int32_t parse_by;
  const char* name;
};
// Both directions search this table. A mode without a row here is refused when a host names it and
// is reported as "num_words" when a session is described.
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

// Reads how a document is to be split into chunks. An unknown mode name is an error, not a
// fallback, in contrast to ParseByToName on the way out.
orlix::rag::DocUploadParams DocUploadParamsNodeToCpp(const Napi::Object& params, Napi::Env env) {
  orlix::rag::DocUploadParams out;
  const Reader r(params);
  if (auto parse_by = r.Get("parse_by")) {
    const std::string name = Str(*parse_by);
    const ParseByName* found = nullptr;
    for (const ParseByName& entry : kParseByNames) {
      if (name == entry.name) found = &entry;
    }
    if (found == nullptr) throw Napi::TypeError::New(env, "Invalid parse_by");
    out.parse_by = found->parse_by;
  }
  if (auto max_words = r.GetDefined("max_words")) out.max_words = Int32(*max_words);
  if (auto regex = r.GetDefined("regex")) {
    std::string pattern = Str(*regex);
    // An empty pattern is treated like an absent one, so the regex field keeps its default.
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
  // The length is passed explicitly, so text containing a zero byte is not cut short at it.
  return Napi::String::New(env, text.data(), text.size());
}

namespace {

// The engine and the retrieval library have separate result types. The template needs nothing but
// code and message, so one body serves both of the overloads below.
template <typename R>
Napi::Object AnyResultCppToNode(Napi::Env env, const R& result) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "code", Napi::Number::New(env, result.code));
  SetOwn(object, "message", TextCppToNode(env, result.message));
  return object;
}

}  // namespace

Napi::Object ResultCppToNode(Napi::Env env, const harlow::Result& result) {
  return AnyResultCppToNode(env, result);
}

Napi::Object ResultCppToNode(Napi::Env env, const orlix::rag::Result& result) {
  return AnyResultCppToNode(env, result);
}

// Optional members become keys only when set: the host should test for a missing log_prob, not for
// null.
Napi::Object TokenCppToNode(Napi::Env env, const harlow::Token& token) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "id", Napi::Number::New(env, token.id));
  SetOwn(object, "text", TextCppToNode(env, token.text));
  if (token.log_prob) SetOwn(object, "log_prob", Napi::Number::New(env, *token.log_prob));
  // A set but empty list still gives an empty array, which the host can tell from no candidates at
  // all.
  if (token.candidates) {
    Napi::Array candidates = Napi::Array::New(env, token.candidates->size());
    std::uint32_t i = 0;
    for (const harlow::BasicToken& c : *token.candidates) {
      Napi::Object candidate = Napi::Object::New(env);
      SetOwn(candidate, "id", Napi::Number::New(env, c.id));
      SetOwn(candidate, "text", TextCppToNode(env, c.text));
      if (c.log_prob) SetOwn(candidate, "log_prob", Napi::Number::New(env, *c.log_prob));
      SetOwn(candidates, i++, candidate);
    }
    SetOwn(object, "candidates", candidates);
  }
  if (token.fromDraft) SetOwn(object, "fromDraft", Napi::Boolean::New(env, *token.fromDraft));
  return object;
}

// "tokens" and "type" are always written, the other keys only when their optional is set. The
// tokens array keeps the engine's order.
Napi::Object SamplingOutputCppToNode(Napi::Env env, const harlow::SamplingOutput& output) {
  Napi::Object object = Napi::Object::New(env);
  Napi::Array tokens = Napi::Array::New(env, output.tokens.size());
  for (std::uint32_t i = 0; i < output.tokens.size(); ++i) {
    SetOwn(tokens, i, TokenCppToNode(env, output.tokens[i]));
  }
  SetOwn(object, "tokens", tokens);
  if (output.token) SetOwn(object, "token", TokenCppToNode(env, *output.token));
  if (output.stop_string) SetOwn(object, "stop_string", TextCppToNode(env, *output.stop_string));
  if (output.text_to_send) SetOwn(object, "text_to_send", TextCppToNode(env, *output.text_to_send));
  if (output.samplingSwitchId)
    SetOwn(object, "samplingSwitchId", TextCppToNode(env, *output.samplingSwitchId));
  SetOwn(object, "type", Napi::Number::New(env, output.type));
  return object;
}

// The payload is a variant: text becomes a bare string, the two progress records become objects.
// The final std::get throws std::bad_variant_access if the payload holds anything else, so a new
// alternative needs its own branch before it.
Napi::Value EventPayloadCppToNode(Napi::Env env, const harlow::EventPayload& payload) {
  if (const auto* text = std::get_if<std::string>(&payload)) return TextCppToNode(env, *text);
  Napi::Object object = Napi::Object::New(env);
  if (const auto* begin = std::get_if<harlow::BeginProcessingV2Data>(&payload)) {
    SetOwn(object, "cachedTokens", Napi::Number::New(env, begin->cachedTokens));
    SetOwn(object, "totalPromptTokens", Napi::Number::New(env, begin->totalPromptTokens));
    SetOwn(object, "prefillTokensProcessed", Napi::Number::New(env, begin->prefillTokensProcessed));
  } else {
    const auto& progress = std::get<harlow::PromptProcessingV2Data>(payload);
    SetOwn(object, "prefillTokensProcessed",
           Napi::Number::New(env, progress.prefillTokensProcessed));
  }
  return object;
}

Napi::Object PredictionStatsCppToNode(Napi::Env env, const harlow::PredictionStats& stats) {
  // JavaScript numbers are doubles, so 64-bit counts are exact up to 2^53 and rounded beyond it.
  auto number = [&](std::int64_t value) {
    return Napi::Number::New(env, static_cast<double>(value));
  };
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "tokensPerSecond", Napi::Number::New(env, stats.tokensPerSecond));
  SetOwn(object, "tokenCount", number(stats.tokenCount));
  SetOwn(object, "promptTokenCount", number(stats.promptTokenCount));
  // Derived here rather than stored: 100 prompt tokens and 20 generated ones are reported as 120.
  SetOwn(object, "totalTokensCount", number(stats.promptTokenCount + stats.tokenCount));
  SetOwn(object, "contextLength", number(stats.contextLength));
  SetOwn(object, "cacheFileSizeBytes", number(stats.cacheFileSizeBytes));
  if (stats.totalDraftTokensCount)
    SetOwn(object, "totalDraftTokensCount", number(*stats.totalDraftTokensCount));
  if (stats.ignoredDraftTokensCount) {
    SetOwn(object, "ignoredDraftTokensCount", number(*stats.ignoredDraftTokensCount));
  }
  if (stats.acceptedDraftTokensCount) {
    SetOwn(object, "acceptedDraftTokensCount", number(*stats.acceptedDraftTokensCount));
  }
  return object;
}

// Retrieval records to JavaScript.

namespace {

// `source_id` is given for a hit's own text and left out for its neighbours.
Napi::Object CitedTextCppToNode(Napi::Env env, const orlix::shared::CitedText& cited,
                                const std::string* source_id) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "text", TextCppToNode(env, cited.text));
  // A null pointer means the key is omitted altogether.
  if (source_id != nullptr) SetOwn(object, "source_id", TextCppToNode(env, *source_id));
  SetOwn(object, "start_line_number", Napi::Number::New(env, cited.start_line_number));
  SetOwn(object, "end_line_number", Napi::Number::New(env, cited.end_line_number));
  SetOwn(object, "start_char_number", Napi::Number::New(env, cited.start_char_number));
  SetOwn(object, "end_char_number", Napi::Number::New(env, cited.end_char_number));
  return object;
}

}  // namespace

// Describes a session as nested plain objects: its own fields, the embedding model's load
// parameters, and the processed documents keyed by id. The load parameters are written without
// force_model_overwrite, although EmbModelLoadParamsNodeToCpp reads that key.
Napi::Value CreateSessionMetaDataObject(Napi::Env env, const orlix::rag::SessionMetaData& meta) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "session_name", TextCppToNode(env, meta.session_name));
  SetOwn(object, "working_directory", TextCppToNode(env, meta.working_directory));
  SetOwn(object, "session_id", TextCppToNode(env, meta.session_id));
  SetOwn(object, "session_data_size_bytes",
         Napi::Number::New(env, static_cast<double>(meta.session_data_size_bytes)));
  SetOwn(object, "session_data_rel_path", TextCppToNode(env, meta.session_data_rel_path));
  const orlix::rag::EmbModelLoadParams& e = meta.embd_model_load_params;
  Napi::Object load = Napi::Object::New(env);
  SetOwn(load, "n_ctx", Napi::Number::New(env, e.n_ctx));
  SetOwn(load, "n_batch", Napi::Number::New(env, e.n_batch));
  SetOwn(load, "n_gpu_layers", Napi::Number::New(env, e.n_gpu_layers));
  SetOwn(load, "model_path", TextCppToNode(env, e.model_path));
  SetOwn(load, "seed", Napi::Number::New(env, e.seed));
  SetOwn(load, "use_mmap", Napi::Boolean::New(env, e.use_mmap));
  SetOwn(load, "use_mlock", Napi::Boolean::New(env, e.use_mlock));
  SetOwn(object, "embd_model_load_params", load);
  Napi::Object docs = Napi::Object::New(env);
  for (const auto& [doc_id, doc] : meta.processed_docs) {
    Napi::Object params = Napi::Object::New(env);
    SetOwn(params, "parse_by", ParseByToName(doc.params.parse_by));
    SetOwn(params, "max_words", Napi::Number::New(env, doc.params.max_words));
    // Here an unset optional becomes null instead of a missing key, so each document's params
    // object always has the same three keys.
    SetOwn(params, "regex",
           doc.params.regex ? Napi::Value(TextCppToNode(env, *doc.params.regex)) : env.Null());
    Napi::Object entry = Napi::Object::New(env);
    SetOwn(entry, "in_memory_size_bytes",
           Napi::Number::New(env, static_cast<double>(doc.in_memory_size_bytes)));
    SetOwn(entry, "params", params);
    // Document ids are the host's data: as every key, each becomes an own data property, so an
    // id such as "__proto__" is kept as a key instead of replacing the object's prototype.
    SetOwn(docs, TextCppToNode(env, doc_id), entry);
  }
  SetOwn(object, "processed_docs", docs);
  return object;
}

// Wraps the hits in {retrievals: [...]}, in the order the collection holds them. With no hits the
// array is empty but present.
Napi::Object RetrievalCollectionCppToNode(Napi::Env env,
                                          const orlix::rag::RetrievalCollection& collection) {
  Napi::Array hits = Napi::Array::New(env, collection.retrievals.size());
  for (std::uint32_t i = 0; i < collection.retrievals.size(); ++i) {
    const orlix::rag::RetrievalObject& hit = collection.retrievals[i];
    Napi::Object object = Napi::Object::New(env);
    SetOwn(object, "doc_id", TextCppToNode(env, hit.doc_id));
    SetOwn(object, "chunk_idx", Napi::Number::New(env, hit.chunk_idx));
    SetOwn(object, "affinity_score", Napi::Number::New(env, hit.affinity_score));
    // The citation repeats the hit's document id as source_id, so it can be used apart from the
    // hit.
    SetOwn(object, "cited_text", CitedTextCppToNode(env, hit.cited_text, &hit.doc_id));
    // Pairs of key and pointer let one loop build both lists without copying them. Each list is
    // written even when empty, so both keys can be relied on.
    for (auto [key, list] : {std::pair{"before_neighbors", &hit.before_neighbors},
                             std::pair{"after_neighbors", &hit.after_neighbors}}) {
      Napi::Array neighbours = Napi::Array::New(env, list->size());
      for (std::uint32_t n = 0; n < list->size(); ++n) {
        SetOwn(neighbours, n, CitedTextCppToNode(env, (*list)[n], nullptr));
      }
      SetOwn(object, key, neighbours);
    }
    SetOwn(hits, i, object);
  }
  Napi::Object payload = Napi::Object::New(env);
  SetOwn(payload, "retrievals", hits);
  return payload;
}
