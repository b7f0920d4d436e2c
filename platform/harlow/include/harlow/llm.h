#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harlow/load_params.h"
#include "harlow/prediction.h"
#include "harlow/result.h"
#include "orlix/rag/rag_engine.h"

namespace harlow {

// An error the engine reports outside any call's result (a failed load, a failed prediction).
struct Error {
  std::string message;
};

using ErrorHandler = std::function<void(const Error&)>;
using LoadProgress = std::function<void(float)>;

// What the model operations answer when an engine does not implement them.
inline const Result kModelNotImplemented{
    -1, "This model does not have an implementation for this function."};
inline const std::pair<Result, PredictionStats> kPredictNotImplemented{kModelNotImplemented, {}};

// An inference engine: a main model with optional draft and vision models, prediction,
// tokenisation, and the retrieval operations of its base.
//
// Relied on by callers: operations are synchronous and report failure in their result; only
// Predict, Tokenize and CountTokens (and the upload) may throw; load progress runs on the
// calling thread; error, token and event functions may run on any thread with arguments valid
// only during the call; StopGenerating may be called during Predict from another thread.
class LLM : public orlix::rag::RagEngine {
 public:
  ~LLM() override = default;

  virtual void SetErrorHandler(ErrorHandler handler);
  virtual Result LoadModel(const std::string& path, LoadParams params, LoadProgress progress);
  virtual Result Unload();
  virtual std::optional<std::int32_t> GetRuntimeLoadInfo();
  virtual Result LoadVisionModel(const std::string& path, bool flag);
  virtual void UnloadVisionModel();
  virtual bool IsVisionModelLoaded();
  virtual std::pair<Result, PredictionStats> Predict(const PredictionInput& input,
                                                     const PredictionConfig& config,
                                                     TokenCallback on_token,
                                                     EventCallback on_event);
  virtual void Throttle(std::int64_t value);
  virtual void StopGenerating();
  virtual Result IsDraftModelCompatible(const std::string& path);
  virtual Result LoadDraftModel(const std::string& path, std::optional<LoadParams> params);
  virtual void UnloadDraftModel();
  virtual std::vector<std::int32_t> Tokenize(const std::string& text, bool flag);
  virtual std::int32_t CountTokens(const std::string& text);
  virtual std::string Detokenize(std::int32_t token);
  virtual Result LoadModel(const std::string& path);
  virtual void Start(bool flag);
  virtual void Stop();
  virtual std::optional<std::string> QueryModelMetadata(const std::string& key);
};

}  // namespace harlow
