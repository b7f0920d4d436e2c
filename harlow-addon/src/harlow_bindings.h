#pragma once

// The JavaScript class Harlow over one engine of the inference library, and the module's
// exports.

#include <napi.h>

#include <memory>
#include <mutex>
#include <string>

#include "addon_support/safe_function.h"
#include "harlow/llm.h"

// Owns the engine of one JavaScript Harlow object; destroyed when the host collects it.
class HarlowWrapper : public Napi::ObjectWrap<HarlowWrapper> {
 public:
  // Defines the class and sets exports.Harlow. The constructor reference is kept per
  // environment (main thread or worker) and deleted with it.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit HarlowWrapper(const Napi::CallbackInfo& info);
  ~HarlowWrapper() override;

  // Null only for an object whose construction failed, which the host cannot reach.
  harlow::LLM* engine() const { return engine_.get(); }

 private:
  using ErrorHandlerFn = addon_support::SafeFunction<std::string>;

  // Queues one engine error report to the held handler (any thread).
  void ReportError(const harlow::Error& error);

  Napi::Value LoadModel(const Napi::CallbackInfo& info);
  Napi::Value LoadModelWithConfig(const Napi::CallbackInfo& info);
  Napi::Value GetRuntimeLoadInfo(const Napi::CallbackInfo& info);
  Napi::Value SetErrorHandler(const Napi::CallbackInfo& info);
  Napi::Value Throttle(const Napi::CallbackInfo& info);
  Napi::Value IsDraftModelCompatible(const Napi::CallbackInfo& info);
  Napi::Value LoadDraftModel(const Napi::CallbackInfo& info);
  Napi::Value UnloadDraftModel(const Napi::CallbackInfo& info);
  Napi::Value LoadVisionModel(const Napi::CallbackInfo& info);
  Napi::Value UnloadVisionModel(const Napi::CallbackInfo& info);
  Napi::Value IsVisionModelLoaded(const Napi::CallbackInfo& info);
  Napi::Value Unload(const Napi::CallbackInfo& info);
  Napi::Value Predict(const Napi::CallbackInfo& info);
  Napi::Value StopGenerating(const Napi::CallbackInfo& info);
  Napi::Value Start(const Napi::CallbackInfo& info);
  Napi::Value Stop(const Napi::CallbackInfo& info);
  Napi::Value Tokenize(const Napi::CallbackInfo& info);
  Napi::Value CountTokens(const Napi::CallbackInfo& info);
  Napi::Value Detokenize(const Napi::CallbackInfo& info);
  Napi::Value QueryModelMetadata(const Napi::CallbackInfo& info);
  Napi::Value LoadEmbeddingModel(const Napi::CallbackInfo& info);
  Napi::Value UnloadEmbeddingModel(const Napi::CallbackInfo& info);
  Napi::Value GetLoadedEmbeddingModel(const Napi::CallbackInfo& info);
  Napi::Value EmbedString(const Napi::CallbackInfo& info);
  Napi::Value NewRetrievalSession(const Napi::CallbackInfo& info);
  Napi::Value GetCurrentRetrievalSession(const Napi::CallbackInfo& info);
  Napi::Value SetRetrievalSessionName(const Napi::CallbackInfo& info);
  Napi::Value LoadRetrievalSession(const Napi::CallbackInfo& info);
  static Napi::Value ListRetrievalSessionsInPath(const Napi::CallbackInfo& info);
  Napi::Value UploadDoc(const Napi::CallbackInfo& info);
  Napi::Value StopDocUpload(const Napi::CallbackInfo& info);
  Napi::Value ClearDocs(const Napi::CallbackInfo& info);
  Napi::Value ClearDocById(const Napi::CallbackInfo& info);
  Napi::Value HasDoc(const Napi::CallbackInfo& info);
  Napi::Value Retrieve(const Napi::CallbackInfo& info);
  Napi::Value EmbeddingModelTokenize(const Napi::CallbackInfo& info);
  Napi::Value EmbeddingModelCountTokens(const Napi::CallbackInfo& info);

  std::unique_ptr<harlow::LLM> engine_;
  // Engine threads queue reports through the held function while the JavaScript thread may
  // replace or release it: both happen under error_mu_, and a replaced function is released
  // after the lock is dropped. Empty until setErrorHandler.
  std::mutex error_mu_;
  ErrorHandlerFn error_handler_;
};

// Sets the class and the templates and factories on `exports`.
Napi::Object Init(Napi::Env env, Napi::Object exports);
