#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "harlow/sampling_params.h"

namespace harlow {

// Speculative decoding at prediction time; an empty member leaves the engine's choice.
struct SpeculativeDecodingParams {
  std::optional<bool> enabled;
  std::optional<std::int32_t> nDraftExact;
  std::optional<std::int32_t> nDraftMax;
  std::optional<std::int32_t> nDraftMin;
  std::optional<std::int32_t> nReuse;
  std::optional<float> minP;
};

// Sampler settings used between a start string and an end string of the output.
struct SamplingSwitchConfig {
  std::vector<std::string> startStrings;
  std::vector<std::string> endStrings;
  SamplingParams samplingParams;
};

// A grammar applied once one of the triggers has been generated.
struct LazyGrammarConfig {
  std::vector<std::string> triggers;
  std::string grammar;
};

// Generation settings. Field order and widths are part of the library's interface.
struct InferenceParams {
  std::optional<std::int32_t> n_threads;
  std::int32_t n_predict = -1;
  std::string inference_text;  // engine-internal
  std::int32_t n_keep = 0;
  std::int32_t inference_count = 256;  // engine-internal
  bool inference_flag = true;          // engine-internal
  std::string input_prefix;
  std::string input_suffix;
  std::vector<std::string> antiprompt;
  std::vector<std::string> tool_call_stop_strings;
  bool memory_f16 = true;
  bool interactive = false;
  bool multiline_input = false;
  SamplingParams sampling;
  SpeculativeDecodingParams speculativeDecoding;
  std::unordered_map<std::string, SamplingSwitchConfig> samplingSwitches;
  std::optional<LazyGrammarConfig> lazyGrammar;
};

}  // namespace harlow
