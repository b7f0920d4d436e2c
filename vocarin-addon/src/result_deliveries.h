#pragma once
// The deliveries of results: a transcribed segment and a progress report to the offline
// transcription's callbacks, a stream result to the stream's callback. Each copies its result
// on the posting thread and makes its JavaScript object when run.

#include "delivery.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

// {segment, start_time_ms, end_time_ms}.
class SegmentDelivery : public Delivery {
 public:
  explicit SegmentDelivery(const vocarin::TranscribedSegment& segment) : segment_(segment) {}
  void Run(Napi::Env env, Napi::Function callback) override;

 private:
  vocarin::TranscribedSegment segment_;
};

// {progress}.
class ProgressDelivery : public Delivery {
 public:
  explicit ProgressDelivery(double progress) : progress_(progress) {}
  void Run(Napi::Env env, Napi::Function callback) override;

 private:
  double progress_;
};

// {type: "full" | "incremental" | "error", ...} with the alternative's fields.
class StreamResultDelivery : public Delivery {
 public:
  explicit StreamResultDelivery(const vocarin::StreamResult& result) : result_(result) {}
  void Run(Napi::Env env, Napi::Function callback) override;

 private:
  vocarin::StreamResult result_;
};

}  // namespace vocarin_addon
