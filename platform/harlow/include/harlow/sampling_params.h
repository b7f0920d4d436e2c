#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harlow {

// A bias added to one token's logit.
struct LogitBias {
  std::int32_t token = 0;
  float bias = 0.0f;
};

// Constraint on generated text: kind 0 is a grammar, 1 a JSON schema.
struct StructuredOutputParams {
  std::int32_t constraintType = 0;
  std::string constraint;
};

// Sampler settings. Field order and widths are part of the library's interface.
struct SamplingParams {
  std::int32_t seed = -1;
  std::int32_t n_probs = 0;
  std::int32_t min_keep = 0;
  bool sampling_flag = false;
  std::int32_t top_k = 40;
  float top_p = 0.95f;
  float min_p = 0.05f;
  float sampling_value_1 = 0.0f;
  float sampling_value_2 = 0.1f;
  float sampling_value_3 = 1.0f;
  float typical_p = 1.0f;
  float temp = 0.8f;
  float repeat_penalty = 1.1f;
  std::int32_t repeat_last_n = 64;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  std::int32_t mirostat = 0;
  float mirostat_tau = 5.0f;
  float mirostat_eta = 0.1f;
  std::vector<LogitBias> logit_bias;
  StructuredOutputParams structured_output;
};

}  // namespace harlow
