#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>

#include "addon_support/pool_work.h"
#include "delivery.h"
#include "utf8_carry.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

class AsrEngineWrapper;

// Finishes the open stream on the host's worker pool with finish mode `mode`, then waits until
// every result the stream posted has been delivered to its callback before settling: OnOK
// resolves the promise with the finish's result object, OnError rejects it; both release the
// wrapper's stream function. When the flush cannot be queued (the environment is ending) the
// result is code 1, "Failed to flush pending callbacks". Keeps `self` (and with it the engine)
// alive until it settles; counted as a worker of `wrapper`. When the process exits or the
// environment ends, a finish that has not begun does not begin, and one under way stops
// waiting for its flush (whose deliveries nobody will run).
class StreamFinishWorker : public Napi::AsyncWorker {
 public:
  StreamFinishWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self, int32_t mode,
                     DeliveryFunction stream_function, std::shared_ptr<StreamTextCarry> text,
                     Napi::Promise::Deferred deferred);
  ~StreamFinishWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

  // Tells the finish that every result posted before its flush has been delivered (or will
  // never be).
  class FlushSignal;

 private:
  AsrEngineWrapper* wrapper_;
  Napi::ObjectReference self_;  // as in TranscriptionWorker
  int32_t mode_;
  DeliveryFunction stream_function_;
  std::shared_ptr<StreamTextCarry> text_;  // what the stream's text still holds goes out last
  Napi::Promise::Deferred deferred_;
  vocarin::Result result_{1, "Not executed"};
  std::shared_ptr<FlushSignal> flushed_;
  addon_support::PoolWork work_;  // last: taken off the teardown's list before the rest goes
};

}  // namespace vocarin_addon
