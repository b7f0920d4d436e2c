/*
 * Runs one offline transcription on a pool thread and settles its promise on the JavaScript
 * thread. Execute gives the engine two callbacks that post deliveries, and leaves the outcome in
 * result_ for OnOK to read. Exceptions in the transcription become code 1 through RunCatching, so
 * they resolve the promise with that code instead of rejecting it.
 */
#include "transcribe_worker.h"

#include <memory>
#include <utility>

#include "addon_support/resolve_with.h"
#include "asr_engine_wrapper.h"
#include "logging.h"
#include "result_deliveries.h"
#include "utf8_carry.h"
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
      deferred_(deferred),
      // The cancel reaches the transcription that holds the engine: this one when it runs (a
      // restop from its own callback), another one otherwise, which is this worker's too.
      work_(wrapper->teardown().pool_work(),
            [wrapper] { wrapper->engine().cancelTranscription(); }) {
  // Counted from construction, not from Execute, so a worker still waiting for a pool thread also
  // keeps teardown from destroying the engine.
  wrapper_->WorkerStarted();
}

TranscriptionWorker::~TranscriptionWorker() {
  request_ = vocarin::TranscriptionRequest();  // a worker that never ran leaves the queue
  wrapper_->WorkerEnded();
}

void TranscriptionWorker::Execute() {
  // result_ then keeps its initial code 1, "Transcription not started".
  if (work_.Ending()) return;  // nobody is left to receive it
  result_ = RunCatching("TranscriptionWorker::Execute", [&] {
    DeliveryFunction segments = segment_function_;
    DeliveryFunction progress = progress_function_;
    // Shared by both callbacks and the last step below. They hold it by reference, so they must
    // not be called after Execute's body has returned.
    SegmentTextCarry text;
    vocarin::Result result = wrapper_->engine().transcribe(
        std::move(request_), audio_, params_,
        [this, segments, &text](const vocarin::TranscribedSegment& segment) {
          // Repeats a stop from inside this transcription, since an earlier cancel may have
          // reached another one that held the engine at the time.
          work_.Restop();
          for (const vocarin::TranscribedSegment& whole : text.Pass(segment)) {
            Post(segments, std::make_unique<SegmentDelivery>(whole));
          }
        },
        [this, segments, progress, &text](const vocarin::TranscriptionProgress& report) {
          work_.Restop();
          // The final report follows the last segment.
          if (auto last = text.Finish()) Post(segments, std::make_unique<SegmentDelivery>(*last));
          Post(progress, std::make_unique<ProgressDelivery>(report.progress));
        });
    // Sends text still held when no progress report followed it. If transcribe throws, this step
    // is skipped.
    if (auto last = text.Finish()) Post(segments, std::make_unique<SegmentDelivery>(*last));
    return result;
  });
}

void TranscriptionWorker::OnOK() {
  addon_support::ResolveWith(deferred_, [&](Napi::Env env) -> Napi::Value {
    Napi::Object value = Napi::Object::New(env);
    SetOwn(value, "result", ResultToNapi(env, result_));
    SetOwn(value, "stats", Napi::Object::New(env));
    return value;
  });
  Release();
}

void TranscriptionWorker::OnError(const Napi::Error& error) {
  Release();
  deferred_.Reject(error.Value());
}

// Runs on the JavaScript thread from whichever of OnOK and OnError settles the worker, so each
// function's share is given up once.
void TranscriptionWorker::Release() {
  work_.Done();
  progress_function_.Release();
  segment_function_.Release();
}

}  // namespace vocarin_addon
