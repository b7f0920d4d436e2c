#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "harlow/inference_params.h"

namespace harlow {

struct PredictionInput {
  std::string prompt;
  std::unordered_map<std::string, std::string> images;  // image id -> image data
};

struct PredictionConfig {
  InferenceParams inference_params;
  bool prompt_cache_all = false;
  bool prompt_cache_ro = false;
  std::string path_prompt_cache;
  std::int32_t context_overflow_policy = 0;  // 0..2
  std::string session_id;
  std::string request_id;  // names the prediction to stopGenerating
};

struct PredictionStats {
  double tokensPerSecond = 0.0;
  std::int64_t promptTokenCount = 0;
  std::int64_t tokenCount = 0;
  std::int64_t contextLength = 0;
  std::int64_t cacheFileSizeBytes = 0;
  std::optional<std::int32_t> totalDraftTokensCount;
  std::optional<std::int32_t> ignoredDraftTokensCount;
  std::optional<std::int32_t> acceptedDraftTokensCount;
};

// A candidate considered for a token.
struct BasicToken {
  std::int32_t id = 0;
  std::string text;
  std::optional<double> log_prob;
};

struct Token {
  std::int32_t id = 0;
  std::string text;
  std::optional<double> log_prob;
  std::optional<bool> fromDraft;
  std::optional<std::vector<BasicToken>> candidates;
};

// Kinds of streamed output; the host sees them as the enumeration SamplingOutputType.
enum SamplingOutputType : std::int32_t {
  UNKNOWN = 0,
  PREDICTION = 1,
  EOS_TOKEN = 2,
  USER_TOKEN_LIMIT_REACHED = 3,
  MULTIBYTE_PENDING = 4,
  CANDIDATE_STOP_STRING = 5,
  STOP_STRING = 6,
};

// One streamed output of a prediction.
struct SamplingOutput {
  std::optional<Token> token;
  std::optional<std::string> stop_string;
  std::optional<std::string> text_to_send;
  std::vector<Token> tokens;
  std::optional<std::string> samplingSwitchId;
  std::int32_t type = UNKNOWN;
};

// Progress events of a prediction.
enum class EventType : std::int32_t {
  BeginProcessing = 0,   // payload BeginProcessingV2Data
  PromptProcessing = 1,  // payload PromptProcessingV2Data, once per prompt batch
  EndProcessing = 2,     // payload a string: why the prediction ended
};

struct BeginProcessingV2Data {
  std::int32_t cachedTokens = 0;
  std::int32_t totalPromptTokens = 0;
  std::int32_t prefillTokensProcessed = 0;
};

struct PromptProcessingV2Data {
  std::int32_t prefillTokensProcessed = 0;
};

using EventPayload = std::variant<std::string, BeginProcessingV2Data, PromptProcessingV2Data>;

using TokenCallback = std::function<void(const SamplingOutput&)>;
using EventCallback = std::function<void(EventType, const EventPayload&)>;

}  // namespace harlow
