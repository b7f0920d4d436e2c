/*
 * Binds the JavaScript class AsrEngine to a native engine. Arguments are checked and converted on
 * the JavaScript thread; load, streamInit and streamAddAudioChunk then call the engine directly
 * and return its result, while transcribe and streamFinish queue a worker and return a promise. A
 * stream runs from streamInit through chunks to streamFinish, with stream_state_ deciding which of
 * the two ends may act. Its delivery function and text carry are shared by the engine's callback
 * and the finish worker.
 */
#include "asr_engine_wrapper.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "processor_params.h"
#include "result_deliveries.h"
#include "stream_finish_worker.h"
#include "transcribe_worker.h"
#include "value_conversion.h"

namespace vocarin_addon {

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
  // Has to be set before any object is constructed, since the constructor reads the teardown from
  // the instance data without a null check.
  env.SetInstanceData<AddonData>(data);  // deletes the data of an earlier Init in this env
  SetOwn(exports, "AsrEngine", cls);
  return exports;
}

AsrEngineWrapper::AsrEngineWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<AsrEngineWrapper>(info),
      engine_(std::make_unique<vocarin::AsrEngine>()),
      teardown_(info.Env().GetInstanceData<AddonData>()->teardown) {
  // The callback captures this, so the registration must not outlive the object; the destructor
  // resets it before anything else.
  stop_ = teardown_->producers().Add([this] { StopForTeardown(); });
}

AsrEngineWrapper::~AsrEngineWrapper() {
  stop_.Reset();
  // The stream's worker posts through the stream function until the engine has joined it.
  engine_.reset();
  stream_function_.Release();
}

// Ends a stream's hold on its resources and allows the next streamInit. The member is replaced by
// an empty function so that the destructor does not release the same handle a second time.
void AsrEngineWrapper::ReleaseStreamFunction() {
  stream_function_.Release();
  stream_function_ = DeliveryFunction();
  stream_text_.reset();
  stream_state_ = StreamState::kNone;
}

// With workers counted in workers_ the engine stays in place and is left to the destructor. If it
// was dropped here, the destructor's own reset does nothing.
void AsrEngineWrapper::StopForTeardown() {
  if (workers_ == 0) engine_.reset();
}

Napi::Value AsrEngineWrapper::Load(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The lines below use the argument without another test, so they depend on ThrowTypeError
  // leaving the method by exception. The other methods are built the same way.
  if (info.Length() < 1 || !IsObject(info[0])) ThrowTypeError(env, "Invalid arguments");
  Napi::Object params = info[0].As<Napi::Object>();
  Napi::Value model_path = Read(params, "model_path");
  if (!IsDefined(model_path)) ThrowTypeError(env, "'model_path' is required");
  vocarin::LoadParams load;
  load.model_path = ToUtf8(model_path);
  // Optional: when it is absent, load.python_path keeps its default.
  if (Napi::Value python = Read(params, "python_path"); IsDefined(python)) {
    load.python_path = ToUtf8(python);
  }
  return ResultToNapi(env, engine_->load(load));
}

// Everything that can reject the arguments comes before the promise and the delivery functions are
// made. Bad arguments therefore throw at the caller instead of rejecting a promise, and no
// delivery function is left behind unreleased.
Napi::Value AsrEngineWrapper::Transcribe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 4 || !IsObject(info[0]) || !IsObject(info[1]) || !info[2].IsFunction() ||
      !info[3].IsFunction()) {
    ThrowTypeError(env, "Expected (object, object, function, function) as arguments");
  }
  Napi::Object audio_data = info[0].As<Napi::Object>();
  Napi::Value type_value = Read(audio_data, "type");
  if (!IsDefined(type_value)) ThrowTypeError(env, "'audio_data.type' is required");
  const std::string type = ToUtf8(type_value);
  vocarin::AudioData audio;
  if (type == "encoded") {
    Napi::Value data = Read(audio_data, "data");
    if (!data.IsBuffer()) ThrowTypeError(env, "'audio_data.data' must be a Buffer for encoded");
    auto buffer = data.As<Napi::Buffer<uint8_t>>();
    // The bytes are copied because the worker reads them on a pool thread after this call has
    // returned, when JavaScript may already have changed the Buffer.
    audio = vocarin::EncodedAudioData{
        std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length())};
  } else if (type == "pcm") {
    Napi::Value data = Read(audio_data, "data");
    if (!IsFloat32Array(data)) {
      ThrowTypeError(env, "'audio_data.data' must be a Float32Array for pcm");
    }
    Napi::Value sample_rate = Read(audio_data, "sample_rate");
    if (!IsDefined(sample_rate)) {
      ThrowTypeError(env, "'audio_data.sample_rate' is required for pcm");
    }
    vocarin::PCMAudioData pcm;
    pcm.sample_rate = ToInt32(sample_rate);
    pcm.data = CopyFloat32Array(data);
    audio = std::move(pcm);
  } else {
    ThrowTypeError(env, "'audio_data.type' must be 'encoded' or 'pcm'");
  }
  auto deferred = Napi::Promise::Deferred::New(env);
  DeliveryFunction segments =
      NewDeliveryFunction(env, info[2].As<Napi::Function>(), "TranscriptionCallback");
  DeliveryFunction progress =
      NewDeliveryFunction(env, info[3].As<Napi::Function>(), "ProgressCallback");
  // requestTranscription() runs here, on the JavaScript thread and before the worker is queued, so
  // requests reach the engine in the order of the calls and not in the order in which pool threads
  // pick them up.
  auto* worker = new TranscriptionWorker(env, this, info.This().As<Napi::Object>(), segments,
                                         progress, engine_->requestTranscription(),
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
  // A second streamInit gets a result with code 1, not an exception, and the current stream's
  // function and state stay untouched.
  if (stream_state_ != StreamState::kNone) {
    return ResultToNapi(env, vocarin::Result(1, "Stream already initialized"));
  }
  stream_function_ = NewDeliveryFunction(env, info[1].As<Napi::Function>(), "StreamCallback");
  // Set before the configuration is read, because a getter there may call streamInit again. If the
  // state were still kNone, that inner call would overwrite the function just stored.
  stream_state_ = StreamState::kStarting;
  vocarin::StreamInitParams params;
  try {
    params.processor_params = ReadProcessorParams(env, info[0].As<Napi::Object>());
  } catch (...) {
    // Puts the state back to kNone before the exception goes on, otherwise every later streamInit
    // would be refused.
    ReleaseStreamFunction();
    throw;
  }
  // The callback captures its own copies of the function and the text carry, not this. It runs on
  // the stream's thread and so never reads members that ReleaseStreamFunction resets on the
  // JavaScript thread.
  DeliveryFunction function = stream_function_;
  auto text = std::make_shared<StreamTextCarry>();
  stream_text_ = text;
  vocarin::Result result =
      engine_->streamInit(std::move(params), [function, text](const vocarin::StreamResult& result) {
        // Pass returns a sequence, so one engine result can lead to no delivery, one or several,
        // posted in order.
        for (const vocarin::StreamResult& whole : text->Pass(result)) {
          Post(function, std::make_unique<StreamResultDelivery>(whole));
        }
      });
  if (result.code != 0) {
    ReleaseStreamFunction();
  } else {
    stream_state_ = StreamState::kOpen;
  }
  return ResultToNapi(env, result);
}

// The stream state is not tested here: the chunk goes to the engine, and its result tells the
// caller whether it was accepted.
Napi::Value AsrEngineWrapper::StreamAddAudioChunk(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsObject(info[0])) ThrowTypeError(env, "Expected (chunk)");
  Napi::Value audio_value = Read(info[0].As<Napi::Object>(), "audio");
  if (!IsObject(audio_value)) ThrowTypeError(env, "Missing 'audio' in chunk");
  Napi::Object audio = audio_value.As<Napi::Object>();
  Napi::Value data = Read(audio, "data");
  if (!IsFloat32Array(data)) {
    ThrowTypeError(env, "'audio.data' is required and must be a Float32Array");
  }
  Napi::Value sample_rate = Read(audio, "sample_rate");
  if (!IsDefined(sample_rate)) ThrowTypeError(env, "'audio.sample_rate' is required");
  vocarin::StreamAudioChunk samples;
  samples.sample_rate = ToInt32(sample_rate);
  samples.data = CopyFloat32Array(data);
  return ResultToNapi(env, engine_->streamAddAudioChunk(std::move(samples)));
}

Napi::Value AsrEngineWrapper::StreamFinish(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsObject(info[0])) ThrowTypeError(env, "Expected (params)");
  // Reading and converting the mode can run JavaScript that calls back into this object, so the
  // state is tested only afterwards, when a nested streamFinish would already show as kFinishing.
  Napi::Value mode_value = Read(info[0].As<Napi::Object>(), "mode");
  if (!IsDefined(mode_value)) ThrowTypeError(env, "'mode' is required in finish params");
  const int32_t mode = ToInt32(mode_value);
  auto deferred = Napi::Promise::Deferred::New(env);
  // Only an open stream is finished. One still starting (a getter of its configuration calling
  // here) is not open yet and may never be; a finish already under way owns the stream
  // function: neither may be posted through nor released from here.
  if (stream_state_ != StreamState::kOpen) {
    // Resolves with code 1 and does not reject, so callers have to look at the result. A missing
    // mode, by contrast, throws.
    deferred.Resolve(ResultToNapi(env, vocarin::Result(1, "Stream not initialized")));
    return deferred.Promise();
  }
  // Changed before the worker is queued, so that a second streamFinish or a new streamInit is
  // turned away until ReleaseStreamFunction sets kNone.
  stream_state_ = StreamState::kFinishing;
  auto* worker = new StreamFinishWorker(env, this, info.This().As<Napi::Object>(), mode,
                                        stream_function_, stream_text_, deferred);
  worker->Queue();
  return deferred.Promise();
}

}  // namespace vocarin_addon
