#pragma once

#include <napi.h>

#include <memory>
#include <string>
#include <utility>

#include "addon_support/pool_work.h"
#include "addon_support/safe_function.h"
#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

class HarlowWrapper;

// One document upload: the engine's upload on a thread of the host's pool, its progress
// reports queued to the JavaScript callback, and the promise of [result, {doc_id, size_bytes}].
// Like PredictWorker it holds the Harlow object until the promise settles, settles after the
// last progress report has been delivered, and is stopped through the engine when its
// environment ends.
class DocUploadWorker : public Napi::AsyncWorker {
 public:
  struct ProgressItem {
    std::string text;
    float value;
  };
  using ProgressFn = addon_support::SafeFunction<ProgressItem>;

  struct Settlement;

  static Napi::Promise Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                             orlix::shared::StandardDoc doc, orlix::rag::DocUploadParams params,
                             Napi::Function on_progress);

  void Execute() override;
  void OnOK() override;

 private:
  DocUploadWorker(Napi::Env env, HarlowWrapper* wrapper, ProgressFn progress_fn,
                  orlix::shared::StandardDoc doc, orlix::rag::DocUploadParams params,
                  std::weak_ptr<Settlement> settlement);

  HarlowWrapper* wrapper_;
  ProgressFn progress_callback_;
  orlix::shared::StandardDoc doc_;
  orlix::rag::DocUploadParams params_;
  std::pair<orlix::rag::Result, orlix::shared::DocHandle> result_;
  std::weak_ptr<Settlement> settlement_;  // owned by the function's finaliser
  addon_support::PoolWork work_;  // last: taken off the teardown's list before the rest goes
};
