#pragma once

#include <napi.h>

#include <cstdint>

#include "delivery.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

class AsrEngineWrapper;

// Finishes the open stream on the host's worker pool with finish mode `mode`, then waits until
// every result the stream posted has been delivered to its callback before settling: OnOK
// resolves the promise with the finish's result object, OnError rejects it; both release the
// wrapper's stream function. When the flush cannot be queued (the environment is ending) the
// result is code 1, "Failed to flush pending callbacks". Keeps `self` (and with it the engine)
// alive until it settles; counted as a worker of `wrapper`.
class StreamFinishWorker : public Napi::AsyncWorker {
 public:
  StreamFinishWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self, int32_t mode,
                     DeliveryFunction stream_function, Napi::Promise::Deferred deferred);
  ~StreamFinishWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  AsrEngineWrapper* wrapper_;
  Napi::ObjectReference self_;  // as in TranscriptionWorker
  int32_t mode_;
  DeliveryFunction stream_function_;
  Napi::Promise::Deferred deferred_;
  vocarin::Result result_{1, "Not executed"};
};

}  // namespace vocarin_addon
