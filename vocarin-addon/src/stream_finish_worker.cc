#include "stream_finish_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "asr_engine_wrapper.h"
#include "logging.h"
#include "value_conversion.h"

namespace vocarin_addon {
namespace {

// One-shot signal between the finish worker and the JavaScript thread.
class FinishSignal {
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

// Completes its signal when run and also when dropped, so the waiter never waits for a
// delivery that an environment teardown discards.
class SentinelDelivery : public Delivery {
 public:
  explicit SentinelDelivery(std::shared_ptr<FinishSignal> signal) : signal_(std::move(signal)) {}
  ~SentinelDelivery() override { signal_->Complete(); }
  void Run(Napi::Env, Napi::Function) override {}

 private:
  std::shared_ptr<FinishSignal> signal_;
};

}  // namespace

StreamFinishWorker::StreamFinishWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self,
                                       int32_t mode, DeliveryFunction stream_function,
                                       Napi::Promise::Deferred deferred)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      self_(Napi::Persistent(self)),
      mode_(mode),
      stream_function_(stream_function),
      deferred_(deferred) {
  wrapper_->WorkerStarted();
}

StreamFinishWorker::~StreamFinishWorker() { wrapper_->WorkerEnded(); }

void StreamFinishWorker::Execute() {
  result_ = RunCatching("StreamFinishWorker::Execute", [&] {
    vocarin::StreamFinishParams params;
    params.mode = static_cast<vocarin::FinishMode>(mode_);
    vocarin::Result result = wrapper_->engine().streamFinish(params);
    // Deliveries run in posting order: once the sentinel has run, every result of the
    // stream has reached the callback.
    auto signal = std::make_shared<FinishSignal>();
    if (!stream_function_.Call(std::make_unique<SentinelDelivery>(signal), napi_tsfn_blocking)) {
      // Refused because the environment ended meanwhile: nobody is left to tell.
      if (!stream_function_.Gone())
        LogLine("StreamFinishWorker: Failed to queue sentinel callback");
      return vocarin::Result(1, "Failed to flush pending callbacks");
    }
    signal->Wait();
    return result;
  });
}

void StreamFinishWorker::OnOK() {
  wrapper_->ReleaseStreamFunction();
  deferred_.Resolve(ResultToNapi(Env(), result_));
}

void StreamFinishWorker::OnError(const Napi::Error& error) {
  wrapper_->ReleaseStreamFunction();
  deferred_.Reject(error.Value());
}

}  // namespace vocarin_addon
