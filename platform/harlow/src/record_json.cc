/*
 * Converts parameter and document records to JSON and then to text. Larger records are built from
 * smaller ones: a prediction configuration contains the inference parameters, which in turn
 * contain the sampling parameters. The ordered JSON type keeps insertion order, so the order of
 * the entries in each list below is the order in the output. Data from maps is sorted by key
 * first, which makes equal records give equal text. Dump is the last step and the one that deals
 * with malformed strings.
 */
#include "record_json.h"

#include <algorithm>
#include <map>

namespace harlow {
namespace {

using nlohmann::ordered_json;

// Keeps "not set" apart from a set zero or false: an optional holding 0 gives 0, an empty one
// gives null.
template <typename T>
ordered_json Optional(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Makes the widening explicit: 0.1f becomes 0.10000000149011612, not 0.1. A NaN or infinity has no
// JSON form, and the library writes it as null.
ordered_json Float(float value) { return static_cast<double>(value); }

// The same null rule as Optional, but the value passes through Float so that it is widened like
// the plain floats.
template <typename T>
ordered_json OptionalFloat(const std::optional<T>& value) {
  return value ? Float(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json ToJson(const LoadParams& p) {
  // Starts as an explicit array, so an empty split is written as [] and not as null.
  ordered_json split = ordered_json::array();
  for (float v : p.tensor_split) split.push_back(Float(v));
  // Stays null unless the optional record is set; a set record is written with all its keys, even
  // when its inner optionals are empty.
  ordered_json mlx_quant = nullptr;
  if (p.mlx_kv_cache_quantization) {
    // The JSON library reads a braced list as an object when every element is a pair starting with
    // a string, and as an array otherwise. All the nested lists here rely on that.
    mlx_quant = {
        {"kv_bits", p.mlx_kv_cache_quantization->kv_bits},
        {"kv_group_size", Optional(p.mlx_kv_cache_quantization->kv_group_size)},
        {"quantization_kv_start", Optional(p.mlx_kv_cache_quantization->quantization_kv_start)}};
  }
  ordered_json speculative = nullptr;
  if (p.speculativeDecoding) {
    // std::get throws std::bad_variant_access if the variant holds another alternative, so a new
    // kind of speculative decoding needs its own branch here.
    const auto& mtp = std::get<LoadSpeculativeDraftMtpParams>(*p.speculativeDecoding);
    speculative = {{"draftMtp",
                    {{"engineText", mtp.engineText},
                     {"nMax", Optional(mtp.nMax)},
                     {"nMin", Optional(mtp.nMin)}}}};
  }
  // Keys repeat the members' spelling, mixed styles included, so "speculativeDecoding" stands
  // beside "n_ctx". A field added to the record does not appear until it is listed here.
  return {{"n_ctx", p.n_ctx},
          {"n_batch", p.n_batch},
          {"n_ubatch", p.n_ubatch},
          {"n_gpu_layers", p.n_gpu_layers},
          {"n_gpu_layers_exclude_moe", p.n_gpu_layers_exclude_moe},
          {"n_threads", Optional(p.n_threads)},
          {"main_gpu", p.main_gpu},
          {"tensor_split", split},
          {"split_mode", p.split_mode},
          {"disabled_gpus", p.disabled_gpus},
          {"no_kv_offload", p.no_kv_offload},
          {"use_mmap", p.use_mmap},
          {"use_direct_io", Optional(p.use_direct_io)},
          {"use_mlock", p.use_mlock},
          {"engine_opt_int", Optional(p.engine_opt_int)},
          {"mmproj_path", p.mmproj_path},
          {"seed", p.seed},
          {"vocab_only", p.vocab_only},
          {"rope_freq_base", Float(p.rope_freq_base)},
          {"rope_freq_scale", Float(p.rope_freq_scale)},
          {"n_parallel", p.n_parallel},
          {"kv_unified", p.kv_unified},
          {"num_experts_used", p.num_experts_used},
          {"flash_attn", p.flash_attn},
          {"vendor_lib_path", p.vendor_lib_path},
          {"engine_flag", p.engine_flag},
          {"cache_type_k", p.cache_type_k},
          {"cache_type_v", p.cache_type_v},
          {"mlx_kv_cache_quantization", mlx_quant},
          {"mlx_context_auto_fit", Optional(p.mlx_context_auto_fit)},
          {"mlx_disk_cache", Optional(p.mlx_disk_cache)},
          {"speculativeDecoding", speculative},
          {"logits_all", p.logits_all}};
}

ordered_json ToJson(const SamplingParams& p) {
  ordered_json biases = ordered_json::array();
  // Each bias becomes a two-element array, not an object, because its first element is a number:
  // token 5 with bias -1.5 gives [5,-1.5]. The order of the list is kept.
  for (const LogitBias& b : p.logit_bias) biases.push_back({b.token, Float(b.bias)});
  return {{"seed", p.seed},
          {"n_probs", p.n_probs},
          {"min_keep", p.min_keep},
          {"sampling_flag", p.sampling_flag},
          {"top_k", p.top_k},
          {"top_p", Float(p.top_p)},
          {"min_p", Float(p.min_p)},
          {"sampling_value_1", Float(p.sampling_value_1)},
          {"sampling_value_2", Float(p.sampling_value_2)},
          {"sampling_value_3", Float(p.sampling_value_3)},
          {"typical_p", Float(p.typical_p)},
          {"temp", Float(p.temp)},
          {"repeat_penalty", Float(p.repeat_penalty)},
          {"repeat_last_n", p.repeat_last_n},
          {"frequency_penalty", Float(p.frequency_penalty)},
          {"presence_penalty", Float(p.presence_penalty)},
          {"mirostat", p.mirostat},
          {"mirostat_tau", Float(p.mirostat_tau)},
          {"mirostat_eta", Float(p.mirostat_eta)},
          {"logit_bias", biases},
          {"structured_output",
           {{"constraintType", p.structured_output.constraintType},
            {"constraint", p.structured_output.constraint}}}};
}

// Optional parts follow two rules: the grammar is null as a whole when unset, while the
// speculative settings are always an object whose members may be null.
ordered_json ToJson(const InferenceParams& p) {
  const SpeculativeDecodingParams& s = p.speculativeDecoding;
  // Switches by id in sorted order, so that the text does not depend on the hash map.
  std::map<std::string, const SamplingSwitchConfig*> sorted;
  // Only pointers are sorted, which avoids copying the configurations. They point into p and are
  // valid because p outlives this call and is not changed.
  for (const auto& [id, config] : p.samplingSwitches) sorted[id] = &config;
  // An explicit object, so that having no switches gives {} and not null.
  ordered_json switches = ordered_json::object();
  for (const auto& [id, config] : sorted) {
    switches[id] = {{"startStrings", config->startStrings},
                    {"endStrings", config->endStrings},
                    {"samplingParams", ToJson(config->samplingParams)}};
  }
  // Null means that no lazy grammar was given; a given one with no triggers still appears as an
  // object.
  ordered_json lazy = nullptr;
  if (p.lazyGrammar) {
    lazy = {{"triggers", p.lazyGrammar->triggers}, {"grammar", p.lazyGrammar->grammar}};
  }
  return {{"n_threads", Optional(p.n_threads)},
          {"n_predict", p.n_predict},
          {"inference_text", p.inference_text},
          {"n_keep", p.n_keep},
          {"inference_count", p.inference_count},
          {"inference_flag", p.inference_flag},
          {"input_prefix", p.input_prefix},
          {"input_suffix", p.input_suffix},
          {"antiprompt", p.antiprompt},
          {"tool_call_stop_strings", p.tool_call_stop_strings},
          {"memory_f16", p.memory_f16},
          {"interactive", p.interactive},
          {"multiline_input", p.multiline_input},
          {"sampling", ToJson(p.sampling)},
          {"speculativeDecoding",
           {{"enabled", Optional(s.enabled)},
            {"nDraftExact", Optional(s.nDraftExact)},
            {"nDraftMax", Optional(s.nDraftMax)},
            {"nDraftMin", Optional(s.nDraftMin)},
            {"nReuse", Optional(s.nReuse)},
            {"minP", OptionalFloat(s.minP)}}},
          {"samplingSwitches", switches},
          {"lazyGrammar", lazy}};
}

ordered_json ToJson(const PredictionInput& input) {
  // Copied into a sorted map so that the images come out by key, whatever order the input holds
  // them in. The copy includes the image strings, so its cost grows with their size.
  std::map<std::string, std::string> images(input.images.begin(), input.images.end());
  return {{"prompt", input.prompt}, {"images", images}};
}

// Only the inference parameters need a conversion of their own; the other members go to the
// library as they are.
ordered_json ToJson(const PredictionConfig& c) {
  return {{"inference_params", ToJson(c.inference_params)},
          {"prompt_cache_all", c.prompt_cache_all},
          {"prompt_cache_ro", c.prompt_cache_ro},
          {"path_prompt_cache", c.path_prompt_cache},
          {"context_overflow_policy", c.context_overflow_policy},
          {"session_id", c.session_id},
          {"request_id", c.request_id}};
}

ordered_json ToJson(const orlix::rag::EmbModelLoadParams& p) {
  return {{"n_ctx", p.n_ctx},
          {"n_batch", p.n_batch},
          {"n_gpu_layers", p.n_gpu_layers},
          {"model_path", p.model_path},
          {"seed", p.seed},
          {"use_mmap", p.use_mmap},
          {"use_mlock", p.use_mlock},
          {"force_model_overwrite", p.force_model_overwrite}};
}

// A null regex means none was given, which differs from an empty pattern, written as "".
ordered_json ToJson(const orlix::rag::DocUploadParams& p) {
  return {{"parse_by", p.parse_by}, {"max_words", p.max_words}, {"regex", Optional(p.regex)}};
}

// The threshold is widened like other floats, so 0.6f appears as 0.6000000238418579.
ordered_json ToJson(const orlix::rag::RetrievalParams& p) {
  return {{"max_num_results", p.max_num_results},
          {"affinity_threshold", Float(p.affinity_threshold)},
          {"k_nearest_neighbors", p.k_nearest_neighbors}};
}

ordered_json ToJson(const orlix::shared::StandardDoc& doc) {
  return {{"doc_id", doc.doc_id}, {"text", doc.text}};
}

// The -1 selects single-line output, and false leaves non-ASCII characters unescaped. The replace
// handler matters because the library's default throws on invalid UTF-8, and prompts or document
// text may contain arbitrary bytes; each bad sequence becomes U+FFFD instead, so such text cannot
// be recovered exactly from the output.
std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace harlow
