#pragma once

#include <napi.h>

#include <string>
#include <utility>

#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

class HarlowWrapper;

// One document upload: the engine's upload on a thread of the host's pool, its progress
// reports queued to the JavaScript callback, and the promise of [result, {doc_id, size_bytes}].
// Like PredictWorker it holds the Harlow object until the promise settles, and settles after
// the last progress report has been delivered.
class DocUploadWorker : public Napi::AsyncWorker {
 public:
  struct ProgressItem {
    std::string text;
    float value;
  };
  static void CallProgress(Napi::Env env, Napi::Function callback, std::nullptr_t*,
                           ProgressItem* item);
  using ProgressFn = Napi::TypedThreadSafeFunction<std::nullptr_t, ProgressItem, CallProgress>;

  struct Settlement;

  static Napi::Promise Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                             orlix::shared::StandardDoc doc, orlix::rag::DocUploadParams params,
                             Napi::Function on_progress);

  void Execute() override;
  void OnOK() override;

 private:
  DocUploadWorker(Napi::Env env, HarlowWrapper* wrapper, ProgressFn progress_fn,
                  orlix::shared::StandardDoc doc, orlix::rag::DocUploadParams params,
                  Settlement* settlement);

  HarlowWrapper* wrapper_;
  ProgressFn progress_callback_;
  orlix::shared::StandardDoc doc_;
  orlix::rag::DocUploadParams params_;
  std::pair<orlix::rag::Result, orlix::shared::DocHandle> result_;
  Settlement* settlement_;  // owned by the function's finalizer
};
