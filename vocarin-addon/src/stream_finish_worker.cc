#include "stream_finish_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "addon_support/resolve_with.h"
#include "asr_engine_wrapper.h"
#include "logging.h"
#include "result_deliveries.h"
#include "value_conversion.h"

namespace vocarin_addon {

// One-shot signal between the finish worker and the JavaScript thread.
class StreamFinishWorker::FlushSignal {
 public:
  void Complete() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

namespace {

// Completes its signal when run and also when dropped, so the waiter never waits for a
// delivery that an environment teardown discards.
class SentinelDelivery : public Delivery {
 public:
  explicit SentinelDelivery(std::shared_ptr<StreamFinishWorker::FlushSignal> signal)
      : signal_(std::move(signal)) {}
  ~SentinelDelivery() override { signal_->Complete(); }
  void Run(Napi::Env, Napi::Function) override {}

 private:
  std::shared_ptr<StreamFinishWorker::FlushSignal> signal_;
};

}  // namespace

StreamFinishWorker::StreamFinishWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self,
                                       int32_t mode, DeliveryFunction stream_function,
                                       std::shared_ptr<StreamTextCarry> text,
                                       Napi::Promise::Deferred deferred)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      self_(Napi::Persistent(self)),
      mode_(mode),
      stream_function_(stream_function),
      text_(std::move(text)),
      deferred_(deferred),
      flushed_(std::make_shared<FlushSignal>()),
      work_(wrapper->teardown().pool_work(), [flushed = flushed_] { flushed->Complete(); }) {
  wrapper_->WorkerStarted();
}

StreamFinishWorker::~StreamFinishWorker() { wrapper_->WorkerEnded(); }

void StreamFinishWorker::Execute() {
  if (work_.Ending()) return;  // nobody is left to receive it
  result_ = RunCatching("StreamFinishWorker::Execute", [&] {
    vocarin::StreamFinishParams params;
    params.mode = static_cast<vocarin::FinishMode>(mode_);
    vocarin::Result result = wrapper_->engine().streamFinish(params);
    for (const vocarin::StreamResult& rest : text_->Finish()) {
      Post(stream_function_, std::make_unique<StreamResultDelivery>(rest));
    }
    // Deliveries run in posting order: once the sentinel has run, every result of the
    // stream has reached the callback.
    if (!stream_function_.Call(std::make_unique<SentinelDelivery>(flushed_), napi_tsfn_blocking)) {
      // Refused because the environment ended meanwhile: nobody is left to tell.
      if (!stream_function_.Gone())
        LogLine("StreamFinishWorker: Failed to queue sentinel callback");
      return vocarin::Result(1, "Failed to flush pending callbacks");
    }
    flushed_->Wait();
    return result;
  });
}

void StreamFinishWorker::OnOK() {
  work_.Done();
  wrapper_->ReleaseStreamFunction();
  addon_support::ResolveWith(
      deferred_, [&](Napi::Env env) -> Napi::Value { return ResultToNapi(env, result_); });
}

void StreamFinishWorker::OnError(const Napi::Error& error) {
  work_.Done();
  wrapper_->ReleaseStreamFunction();
  deferred_.Reject(error.Value());
}

}  // namespace vocarin_addon
