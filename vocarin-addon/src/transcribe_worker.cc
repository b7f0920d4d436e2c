#include "transcribe_worker.h"

#include <memory>
#include <utility>

#include "asr_engine_wrapper.h"
#include "logging.h"
#include "result_deliveries.h"
#include "value_conversion.h"

namespace vocarin_addon {

TranscriptionWorker::TranscriptionWorker(Napi::Env env, AsrEngineWrapper* wrapper,
                                         Napi::Object self, DeliveryFunction segment_function,
                                         DeliveryFunction progress_function,
                                         vocarin::TranscriptionRequest request,
                                         vocarin::AudioData audio, vocarin::TranscribeParams params,
                                         Napi::Promise::Deferred deferred)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      self_(Napi::Persistent(self)),
      segment_function_(segment_function),
      progress_function_(progress_function),
      request_(std::move(request)),
      audio_(std::move(audio)),
      params_(std::move(params)),
      deferred_(deferred) {
  wrapper_->WorkerStarted();
}

TranscriptionWorker::~TranscriptionWorker() {
  request_ = vocarin::TranscriptionRequest();  // a worker that never ran leaves the queue
  wrapper_->WorkerEnded();
}

void TranscriptionWorker::Execute() {
  result_ = RunCatching("TranscriptionWorker::Execute", [&] {
    DeliveryFunction segments = segment_function_;
    DeliveryFunction progress = progress_function_;
    return wrapper_->engine().transcribe(
        std::move(request_), audio_, params_,
        [segments](const vocarin::TranscribedSegment& segment) {
          Post(segments, std::make_unique<SegmentDelivery>(segment));
        },
        [progress](const vocarin::TranscriptionProgress& report) {
          Post(progress, std::make_unique<ProgressDelivery>(report.progress));
        });
  });
}

void TranscriptionWorker::OnOK() {
  Napi::Env env = Env();
  Napi::Object value = Napi::Object::New(env);
  value.Set("result", ResultToNapi(env, result_));
  value.Set("stats", Napi::Object::New(env));
  deferred_.Resolve(value);
  Release();
}

void TranscriptionWorker::OnError(const Napi::Error& error) {
  Release();
  deferred_.Reject(error.Value());
}

void TranscriptionWorker::Release() {
  progress_function_.Release();
  segment_function_.Release();
}

}  // namespace vocarin_addon
