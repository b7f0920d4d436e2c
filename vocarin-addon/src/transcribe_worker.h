#pragma once

#include <napi.h>

#include "addon_support/pool_work.h"
#include "delivery.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

class AsrEngineWrapper;

// An offline transcription on the host's worker pool. Execute posts each segment and progress
// report to its callback's delivery function; OnOK resolves the promise with {result, stats}
// (stats an empty object), OnError rejects it. Both release the two delivery functions. Keeps
// `self` (and with it the engine) alive until it settles; counted as a worker of `wrapper`.
// `request` counts the transcription as asked for from the host's call on, so that a cancel made
// while the worker waits for a pool thread reaches it. When the process exits or the
// environment ends, a running transcription is cancelled and a queued one does not start.
class TranscriptionWorker : public Napi::AsyncWorker {
 public:
  TranscriptionWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self,
                      DeliveryFunction segment_function, DeliveryFunction progress_function,
                      vocarin::TranscriptionRequest request, vocarin::AudioData audio,
                      vocarin::TranscribeParams params, Napi::Promise::Deferred deferred);
  ~TranscriptionWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  void Release();

  AsrEngineWrapper* wrapper_;
  // Keeps the JavaScript object, and with it the engine, alive until the worker settles.
  Napi::ObjectReference self_;
  DeliveryFunction segment_function_;
  DeliveryFunction progress_function_;
  vocarin::TranscriptionRequest request_;  // handed to the transcription by Execute
  vocarin::AudioData audio_;
  vocarin::TranscribeParams params_;
  vocarin::Result result_{1, "Transcription not started"};
  Napi::Promise::Deferred deferred_;
  addon_support::PoolWork work_;  // last: taken off the teardown's list before the rest goes
};

}  // namespace vocarin_addon
