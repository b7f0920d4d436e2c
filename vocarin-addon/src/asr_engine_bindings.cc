#include "asr_engine_bindings.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vocarin_addon {
namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

void LogLine(const std::string& line) {
  std::fprintf(stderr, "[Vocarin bindings] %s\n", line.c_str());
  std::fflush(stderr);
}

// Per-environment data: the class constructor, so that no environment deletes another's, and
// the teardown that stops the environment's objects when it ends.
struct AddonData {
  Napi::FunctionReference constructor;
  std::shared_ptr<addon_support::EnvironmentTeardown> teardown;
};

bool IsObject(const Napi::Value& value) { return value.IsObject() || value.IsFunction(); }

// Present on the object or its prototype chain, and not undefined (null counts).
bool HasDefined(const Napi::Object& object, const char* key) {
  return object.Has(key) && !object.Get(key).IsUndefined();
}

std::string ReadString(const Napi::Object& object, const char* key) {
  return object.Get(key).As<Napi::String>().Utf8Value();
}

int32_t ReadInt32(const Napi::Object& object, const char* key) {
  return object.Get(key).As<Napi::Number>().Int32Value();
}

[[noreturn]] void ThrowTypeError(Napi::Env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

Napi::Object ResultToNapi(Napi::Env env, const vocarin::Result& result) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("code", Napi::Number::New(env, result.code));
  object.Set("message", Napi::String::New(env, result.message));
  return object;
}

Napi::Value OptionalToNapi(Napi::Env env, const std::optional<int64_t>& value) {
  if (!value) return env.Undefined();
  return Napi::Number::New(env, static_cast<double>(*value));
}

Napi::Object StreamingLiveMetricsToNapi(Napi::Env env, const vocarin::StreamingLiveMetrics& m) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("last_committed_timestamp_ms", OptionalToNapi(env, m.last_committed_timestamp_ms));
  object.Set("last_processed_timestamp_ms", OptionalToNapi(env, m.last_processed_timestamp_ms));
  object.Set("asr_model_call_latency_ms", OptionalToNapi(env, m.asr_model_call_latency_ms));
  object.Set("audio_buffer_length_ms", OptionalToNapi(env, m.audio_buffer_length_ms));
  return object;
}

// Copies the elements of a Float32Array view (from its own start, its own length).
std::vector<float> CopyFloat32Array(const Napi::Value& value) {
  Napi::Float32Array array = value.As<Napi::Float32Array>();
  const float* data = array.Data();
  return std::vector<float>(data, data + array.ElementLength());
}

bool IsFloat32Array(const Napi::Value& value) {
  return value.IsTypedArray() &&
         value.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array;
}

// Posts without blocking; a delivery that cannot be posted is dropped.
void Post(const DeliveryFunction& function, std::unique_ptr<Delivery> delivery) {
  function.Call(std::move(delivery));
}

class SegmentDelivery : public Delivery {
 public:
  explicit SegmentDelivery(const vocarin::TranscribedSegment& segment) : segment_(segment) {}
  void Run(Napi::Env env, Napi::Function callback) override {
    Napi::Object object = Napi::Object::New(env);
    object.Set("segment", Napi::String::New(env, segment_.text));
    object.Set("start_time_ms",
               Napi::Number::New(env, static_cast<double>(segment_.start_time_ms)));
    object.Set("end_time_ms", Napi::Number::New(env, static_cast<double>(segment_.end_time_ms)));
    callback.Call(env.Undefined(), {object});
  }

 private:
  vocarin::TranscribedSegment segment_;
};

class ProgressDelivery : public Delivery {
 public:
  explicit ProgressDelivery(double progress) : progress_(progress) {}
  void Run(Napi::Env env, Napi::Function callback) override {
    Napi::Object object = Napi::Object::New(env);
    object.Set("progress", Napi::Number::New(env, progress_));
    callback.Call(env.Undefined(), {object});
  }

 private:
  double progress_;
};

class StreamResultDelivery : public Delivery {
 public:
  explicit StreamResultDelivery(const vocarin::StreamResult& result) : result_(result) {}
  void Run(Napi::Env env, Napi::Function callback) override {
    Napi::Object object = std::visit(
        overloaded{[&](const vocarin::FullStreamResult& r) {
                     Napi::Object o = Napi::Object::New(env);
                     o.Set("type", "full");
                     o.Set("full_transcript", r.full_transcript);
                     o.Set("live_metrics", StreamingLiveMetricsToNapi(env, r.live_metrics));
                     return o;
                   },
                   [&](const vocarin::IncrementalStreamResult& r) {
                     Napi::Object o = Napi::Object::New(env);
                     o.Set("type", "incremental");
                     o.Set("incremental_transcript", r.incremental_transcript);
                     o.Set("speculative_transcript", r.speculative_transcript);
                     o.Set("live_metrics", StreamingLiveMetricsToNapi(env, r.live_metrics));
                     return o;
                   },
                   [&](const vocarin::StreamError& r) {
                     Napi::Object o = Napi::Object::New(env);
                     o.Set("type", "error");
                     o.Set("error_message", r.error_message);
                     return o;
                   }},
        result_);
    callback.Call(env.Undefined(), {object});
  }

 private:
  vocarin::StreamResult result_;
};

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

// Runs `body` and turns every exception into code 1, after one line on standard error.
template <class Body>
vocarin::Result RunCatching(const char* where, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LogLine(std::string(where) + " - exception: " + e.what());
    return vocarin::Result(1, e.what());
  } catch (...) {
    LogLine(std::string(where) + " - unknown exception");
    return vocarin::Result(1, "Unknown error");
  }
}

class TranscriptionWorker : public Napi::AsyncWorker {
 public:
  TranscriptionWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self,
                      DeliveryFunction segment_function, DeliveryFunction progress_function,
                      vocarin::AudioData audio, vocarin::TranscribeParams params,
                      Napi::Promise::Deferred deferred)
      : Napi::AsyncWorker(env, "generic"),
        wrapper_(wrapper),
        self_(Napi::Persistent(self)),
        segment_function_(segment_function),
        progress_function_(progress_function),
        audio_(std::move(audio)),
        params_(std::move(params)),
        deferred_(deferred) {
    wrapper_->WorkerStarted();
  }
  ~TranscriptionWorker() override { wrapper_->WorkerEnded(); }

  void Execute() override {
    result_ = RunCatching("TranscriptionWorker::Execute", [&] {
      DeliveryFunction segments = segment_function_;
      DeliveryFunction progress = progress_function_;
      return wrapper_->engine().transcribe(
          audio_, params_,
          [segments](const vocarin::TranscribedSegment& segment) {
            Post(segments, std::make_unique<SegmentDelivery>(segment));
          },
          [progress](const vocarin::TranscriptionProgress& report) {
            Post(progress, std::make_unique<ProgressDelivery>(report.progress));
          });
    });
  }

  void OnOK() override {
    Napi::Env env = Env();
    Napi::Object value = Napi::Object::New(env);
    value.Set("result", ResultToNapi(env, result_));
    value.Set("stats", Napi::Object::New(env));
    deferred_.Resolve(value);
    Release();
  }

  void OnError(const Napi::Error& error) override {
    Release();
    deferred_.Reject(error.Value());
  }

 private:
  void Release() {
    progress_function_.Release();
    segment_function_.Release();
  }

  AsrEngineWrapper* wrapper_;
  // Keeps the JavaScript object, and with it the engine, alive until the worker settles.
  Napi::ObjectReference self_;
  DeliveryFunction segment_function_;
  DeliveryFunction progress_function_;
  vocarin::AudioData audio_;
  vocarin::TranscribeParams params_;
  vocarin::Result result_{1, "Transcription not started"};
  Napi::Promise::Deferred deferred_;
};

class StreamFinishWorker : public Napi::AsyncWorker {
 public:
  StreamFinishWorker(Napi::Env env, AsrEngineWrapper* wrapper, Napi::Object self, int32_t mode,
                     DeliveryFunction stream_function, Napi::Promise::Deferred deferred)
      : Napi::AsyncWorker(env, "generic"),
        wrapper_(wrapper),
        self_(Napi::Persistent(self)),
        mode_(mode),
        stream_function_(stream_function),
        deferred_(deferred) {
    wrapper_->WorkerStarted();
  }
  ~StreamFinishWorker() override { wrapper_->WorkerEnded(); }

  void Execute() override {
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

  void OnOK() override {
    wrapper_->ReleaseStreamFunction();
    deferred_.Resolve(ResultToNapi(Env(), result_));
  }

  void OnError(const Napi::Error& error) override {
    wrapper_->ReleaseStreamFunction();
    deferred_.Reject(error.Value());
  }

 private:
  AsrEngineWrapper* wrapper_;
  Napi::ObjectReference self_;  // as in TranscriptionWorker
  int32_t mode_;
  DeliveryFunction stream_function_;
  Napi::Promise::Deferred deferred_;
  vocarin::Result result_{1, "Not executed"};
};

// Reads params.processor_params into the processor record; throws a TypeError naming the first
// fault met: the object itself, then its `type`, then the kind's own keys in the order each
// reader below checks them (required keys before the nested records they hold).
vocarin::ProcessorParams ReadProcessorParams(Napi::Env env, const Napi::Object& params) {
  if (!HasDefined(params, "processor_params") || !IsObject(params.Get("processor_params"))) {
    ThrowTypeError(env, "Missing 'processor_params' in stream init params");
  }
  Napi::Object p = params.Get("processor_params").As<Napi::Object>();
  if (!HasDefined(p, "type")) ThrowTypeError(env, "Missing 'type' in processor_params");
  const std::string type = ReadString(p, "type");
  if (type == "parakeet") {
    vocarin::ParakeetProcessorParams r;
    r.left_context_ms = 10000;
    r.chunk_ms = 2000;
    r.right_context_ms = 2000;
    r.max_symbols_per_step = 10;
    if (HasDefined(p, "left_context_ms")) r.left_context_ms = ReadInt32(p, "left_context_ms");
    if (HasDefined(p, "chunk_ms")) r.chunk_ms = ReadInt32(p, "chunk_ms");
    if (HasDefined(p, "right_context_ms")) r.right_context_ms = ReadInt32(p, "right_context_ms");
    if (HasDefined(p, "max_symbols_per_step")) {
      r.max_symbols_per_step = p.Get("max_symbols_per_step").As<Napi::Number>().Int64Value();
    }
    if (HasDefined(p, "max_speculative_lookahead_ms")) {
      r.max_speculative_lookahead_ms = ReadInt32(p, "max_speculative_lookahead_ms");
    }
    if (HasDefined(p, "window_prefill_speculative_cadence_ms")) {
      r.window_prefill_speculative_cadence_ms =
          ReadInt32(p, "window_prefill_speculative_cadence_ms");
    }
    return r;
  }
  if (type == "full_buffer") {
    if (!HasDefined(p, "transcribe_cadence_ms")) {
      ThrowTypeError(env, "'transcribe_cadence_ms' is required in processor_params");
    }
    return vocarin::FullBufferProcessorParams{ReadInt32(p, "transcribe_cadence_ms")};
  }
  if (type == "local_agreement") {
    if (!HasDefined(p, "transcribe_cadence_ms")) {
      ThrowTypeError(env, "'transcribe_cadence_ms' is required in processor_params");
    }
    vocarin::LocalAgreementProcessorParams r;
    r.transcribe_cadence_ms = ReadInt32(p, "transcribe_cadence_ms");
    static constexpr std::pair<const char*, const char*> kRequired[] = {
        {"trim_audio_buffer_threshold_ms",
         "'trim_audio_buffer_threshold_ms' is required for local_agreement"},
        {"cutoff_lookback_ms", "'cutoff_lookback_ms' is required for local_agreement"},
        {"dedup_max_gap_ms", "'dedup_max_gap_ms' is required for local_agreement"},
        {"dedup_max_units", "'dedup_max_units' is required for local_agreement"},
        {"agreed_holdback_units", "'agreed_holdback_units' is required for local_agreement"},
    };
    for (const auto& [key, message] : kRequired) {
      if (!HasDefined(p, key)) ThrowTypeError(env, message);
    }
    if (!HasDefined(p, "unitization_params") || !IsObject(p.Get("unitization_params"))) {
      ThrowTypeError(env, "'unitization_params' is required for local_agreement");
    }
    if (!HasDefined(p, "comparator_params") || !IsObject(p.Get("comparator_params"))) {
      ThrowTypeError(env, "'comparator_params' is required for local_agreement");
    }
    r.trim_audio_buffer_threshold_ms = ReadInt32(p, "trim_audio_buffer_threshold_ms");
    r.cutoff_lookback_ms = ReadInt32(p, "cutoff_lookback_ms");
    r.dedup_max_gap_ms = ReadInt32(p, "dedup_max_gap_ms");
    r.dedup_max_units = ReadInt32(p, "dedup_max_units");
    r.agreed_holdback_units = ReadInt32(p, "agreed_holdback_units");
    if (HasDefined(p, "beyond_buffer_timestamp_tolerance_ms")) {
      r.beyond_buffer_timestamp_tolerance_ms = ReadInt32(p, "beyond_buffer_timestamp_tolerance_ms");
    }
    if (HasDefined(p, "timeline_params") && IsObject(p.Get("timeline_params"))) {
      Napi::Object timeline = p.Get("timeline_params").As<Napi::Object>();
      if (!HasDefined(timeline, "timeline_file_path")) {
        ThrowTypeError(env, "'timeline_file_path' is required when 'timeline_params' is provided");
      }
      r.timeline_params =
          vocarin::LocalAgreementTimelineParams{ReadString(timeline, "timeline_file_path")};
    }
    Napi::Object unitization = p.Get("unitization_params").As<Napi::Object>();
    if (!HasDefined(unitization, "type")) {
      ThrowTypeError(env, "Missing 'type' in unitization_params");
    }
    const std::string unit_type = ReadString(unitization, "type");
    if (unit_type == "token") {
      r.unitization_params = vocarin::TokenUnitizationParams{};
    } else if (unit_type == "word") {
      r.unitization_params = vocarin::WordUnitizationParams{};
    } else {
      ThrowTypeError(env, "Unsupported unitization_params type. Must be 'token' or 'word'");
    }
    Napi::Object comparator = p.Get("comparator_params").As<Napi::Object>();
    if (!HasDefined(comparator, "type")) ThrowTypeError(env, "Missing 'type' in comparator_params");
    const std::string comparator_type = ReadString(comparator, "type");
    if (comparator_type == "token_id") {
      r.comparator_params = vocarin::TokenIdComparatorParams{};
    } else if (comparator_type == "text") {
      if (!HasDefined(comparator, "normalized")) {
        ThrowTypeError(env, "'normalized' is required in text comparator_params");
      }
      Napi::Value normalized = comparator.Get("normalized");
      if (!normalized.IsBoolean()) {
        ThrowTypeError(env, "'normalized' must be a boolean in comparator_params");
      }
      r.comparator_params = vocarin::TextComparatorParams{normalized.As<Napi::Boolean>().Value()};
    } else {
      ThrowTypeError(env, "Unsupported comparator_params type. Must be 'token_id' or 'text'");
    }
    return r;
  }
  if (type == "n_segment") {
    if (!HasDefined(p, "transcribe_cadence_ms")) {
      ThrowTypeError(env, "'transcribe_cadence_ms' is required in processor_params");
    }
    vocarin::NSegmentProcessorParams r;
    r.transcribe_cadence_ms = ReadInt32(p, "transcribe_cadence_ms");
    if (!HasDefined(p, "required_unconfirmed_segments")) {
      ThrowTypeError(env, "'required_unconfirmed_segments' is required for n_segment");
    }
    r.required_unconfirmed_segments = ReadInt32(p, "required_unconfirmed_segments");
    return r;
  }
  if (type == "native") return vocarin::NativeStreamProcessorParams{};
  ThrowTypeError(env,
                 "Unsupported processor type. Must be 'full_buffer', 'local_agreement', "
                 "'n_segment', 'parakeet', or 'native'");
}

}  // namespace

DeliveryFunction NewDeliveryFunction(Napi::Env env, Napi::Function callback, const char* name) {
  DeliveryFunction::Options options;
  options.report = addon_support::ThrowReport::kToCaller;
  options.on_throw = [](const std::string& message) {
    LogLine("JavaScript callback threw: " + message);
  };
  options.teardown = env.GetInstanceData<AddonData>()->teardown.get();
  return DeliveryFunction::Create(
      env, callback, name,
      [](Napi::Env env, Napi::Function callback, Delivery* delivery) {
        delivery->Run(env, callback);
      },
      std::move(options));
}

Napi::Object AsrEngineWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(
      env, "AsrEngine",
      {InstanceMethod<&AsrEngineWrapper::Load>("load", napi_default),
       InstanceMethod<&AsrEngineWrapper::Transcribe>("transcribe", napi_default),
       InstanceMethod<&AsrEngineWrapper::CancelTranscription>("cancelTranscription", napi_default),
       InstanceMethod<&AsrEngineWrapper::StreamInit>("streamInit", napi_default),
       InstanceMethod<&AsrEngineWrapper::StreamAddAudioChunk>("streamAddAudioChunk", napi_default),
       InstanceMethod<&AsrEngineWrapper::StreamFinish>("streamFinish", napi_default)});
  auto* data = new AddonData();
  data->constructor = Napi::Persistent(cls);
  data->teardown = std::make_shared<addon_support::EnvironmentTeardown>(env);
  env.SetInstanceData<AddonData>(data);  // deletes the data of an earlier Init in this env
  exports.Set("AsrEngine", cls);
  return exports;
}

AsrEngineWrapper::AsrEngineWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<AsrEngineWrapper>(info),
      engine_(std::make_unique<vocarin::AsrEngine>()),
      teardown_(info.Env().GetInstanceData<AddonData>()->teardown) {
  stop_ = teardown_->producers().Add([this] { StopForTeardown(); });
}

AsrEngineWrapper::~AsrEngineWrapper() {
  stop_.Reset();
  // The stream's worker posts through the stream function until the engine has joined it.
  engine_.reset();
  stream_function_.Release();
}

void AsrEngineWrapper::ReleaseStreamFunction() {
  stream_function_.Release();
  stream_function_ = DeliveryFunction();
  stream_state_ = StreamState::kNone;
}

void AsrEngineWrapper::StopForTeardown() {
  if (engine_ == nullptr) return;
  engine_->cancelTranscription();
  if (workers_ == 0) engine_.reset();
}

Napi::Value AsrEngineWrapper::Load(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsObject(info[0])) ThrowTypeError(env, "Invalid arguments");
  Napi::Object params = info[0].As<Napi::Object>();
  if (!HasDefined(params, "model_path")) ThrowTypeError(env, "'model_path' is required");
  vocarin::LoadParams load;
  load.model_path = ReadString(params, "model_path");
  if (HasDefined(params, "python_path")) load.python_path = ReadString(params, "python_path");
  return ResultToNapi(env, engine_->load(load));
}

Napi::Value AsrEngineWrapper::Transcribe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 4 || !IsObject(info[0]) || !IsObject(info[1]) || !info[2].IsFunction() ||
      !info[3].IsFunction()) {
    ThrowTypeError(env, "Expected (object, object, function, function) as arguments");
  }
  Napi::Object audio_data = info[0].As<Napi::Object>();
  if (!HasDefined(audio_data, "type")) ThrowTypeError(env, "'audio_data.type' is required");
  const std::string type = ReadString(audio_data, "type");
  vocarin::AudioData audio;
  if (type == "encoded") {
    if (!HasDefined(audio_data, "data") || !audio_data.Get("data").IsBuffer()) {
      ThrowTypeError(env, "'audio_data.data' must be a Buffer for encoded");
    }
    auto buffer = audio_data.Get("data").As<Napi::Buffer<uint8_t>>();
    audio = vocarin::EncodedAudioData{
        std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length())};
  } else if (type == "pcm") {
    if (!HasDefined(audio_data, "data") || !IsFloat32Array(audio_data.Get("data"))) {
      ThrowTypeError(env, "'audio_data.data' must be a Float32Array for pcm");
    }
    if (!HasDefined(audio_data, "sample_rate")) {
      ThrowTypeError(env, "'audio_data.sample_rate' is required for pcm");
    }
    vocarin::PCMAudioData pcm;
    pcm.sample_rate = ReadInt32(audio_data, "sample_rate");
    pcm.data = CopyFloat32Array(audio_data.Get("data"));
    audio = std::move(pcm);
  } else {
    ThrowTypeError(env, "'audio_data.type' must be 'encoded' or 'pcm'");
  }
  auto deferred = Napi::Promise::Deferred::New(env);
  DeliveryFunction segments =
      NewDeliveryFunction(env, info[2].As<Napi::Function>(), "TranscriptionCallback");
  DeliveryFunction progress =
      NewDeliveryFunction(env, info[3].As<Napi::Function>(), "ProgressCallback");
  auto* worker =
      new TranscriptionWorker(env, this, info.This().As<Napi::Object>(), segments, progress,
                              std::move(audio), vocarin::TranscribeParams{}, deferred);
  worker->Queue();
  return deferred.Promise();
}

Napi::Value AsrEngineWrapper::CancelTranscription(const Napi::CallbackInfo& info) {
  engine_->cancelTranscription();
  return info.Env().Undefined();
}

Napi::Value AsrEngineWrapper::StreamInit(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !IsObject(info[0]) || !info[1].IsFunction()) {
    ThrowTypeError(env, "Expected (params, callback)");
  }
  if (stream_state_ != StreamState::kNone) {
    return ResultToNapi(env, vocarin::Result(1, "Stream already initialized"));
  }
  stream_function_ = NewDeliveryFunction(env, info[1].As<Napi::Function>(), "StreamCallback");
  stream_state_ = StreamState::kStarting;
  vocarin::StreamInitParams params;
  try {
    params.processor_params = ReadProcessorParams(env, info[0].As<Napi::Object>());
  } catch (...) {
    ReleaseStreamFunction();
    throw;
  }
  DeliveryFunction function = stream_function_;
  vocarin::Result result =
      engine_->streamInit(std::move(params), [function](const vocarin::StreamResult& result) {
        Post(function, std::make_unique<StreamResultDelivery>(result));
      });
  if (result.code != 0) {
    ReleaseStreamFunction();
  } else {
    stream_state_ = StreamState::kOpen;
  }
  return ResultToNapi(env, result);
}

Napi::Value AsrEngineWrapper::StreamAddAudioChunk(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsObject(info[0])) ThrowTypeError(env, "Expected (chunk)");
  Napi::Object chunk = info[0].As<Napi::Object>();
  if (!HasDefined(chunk, "audio") || !IsObject(chunk.Get("audio"))) {
    ThrowTypeError(env, "Missing 'audio' in chunk");
  }
  Napi::Object audio = chunk.Get("audio").As<Napi::Object>();
  if (!HasDefined(audio, "data") || !IsFloat32Array(audio.Get("data"))) {
    ThrowTypeError(env, "'audio.data' is required and must be a Float32Array");
  }
  if (!HasDefined(audio, "sample_rate")) ThrowTypeError(env, "'audio.sample_rate' is required");
  vocarin::StreamAudioChunk samples;
  samples.sample_rate = ReadInt32(audio, "sample_rate");
  samples.data = CopyFloat32Array(audio.Get("data"));
  return ResultToNapi(env, engine_->streamAddAudioChunk(std::move(samples)));
}

Napi::Value AsrEngineWrapper::StreamFinish(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsObject(info[0])) ThrowTypeError(env, "Expected (params)");
  Napi::Object params = info[0].As<Napi::Object>();
  if (!HasDefined(params, "mode")) ThrowTypeError(env, "'mode' is required in finish params");
  const int32_t mode = ReadInt32(params, "mode");
  auto deferred = Napi::Promise::Deferred::New(env);
  // Only an open stream is finished. One still starting (a getter of its configuration calling
  // here) is not open yet and may never be; a finish already under way owns the stream
  // function: neither may be posted through nor released from here.
  if (stream_state_ != StreamState::kOpen) {
    deferred.Resolve(ResultToNapi(env, vocarin::Result(1, "Stream not initialized")));
    return deferred.Promise();
  }
  stream_state_ = StreamState::kFinishing;
  auto* worker = new StreamFinishWorker(env, this, info.This().As<Napi::Object>(), mode,
                                        stream_function_, deferred);
  worker->Queue();
  return deferred.Promise();
}

}  // namespace vocarin_addon

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  try {
    return vocarin_addon::AsrEngineWrapper::Init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() { return 4; }

}  // extern "C"
