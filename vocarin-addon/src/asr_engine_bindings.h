#pragma once
// The JavaScript class AsrEngine: one vocarin::AsrEngine per object, with offline
// transcription and stream finishing on the host's worker pool and every result carried to
// JavaScript through thread-safe functions.
//
// Threads: every method, every delivery and the workers' OnOK/OnError run on the JavaScript
// thread; worker Execute bodies run on the pool, the stream callback on the stream's own
// worker (or on the finishing pool thread). Native threads only post deliveries; nothing here
// takes a lock of its own.
#include <napi.h>

#include <memory>

#include "vocarin/asr_engine.h"

namespace vocarin_addon {

// One event carried to the JavaScript thread. A delivery that is dropped (the environment is
// being torn down) is destroyed without running.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Calls `callback` (or does its own work) on the JavaScript thread.
  virtual void Run(Napi::Env env, Napi::Function callback) = 0;
};

// Runs or drops one delivery; never lets an exception reach the host.
void CallDelivery(Napi::Env env, Napi::Function callback, std::nullptr_t* context,
                  Delivery* delivery);

using DeliveryFunction = Napi::TypedThreadSafeFunction<std::nullptr_t, Delivery, CallDelivery>;

// Creates a delivery function over `callback` with the add-on's settings (unbounded queue, one
// initial thread).
DeliveryFunction NewDeliveryFunction(Napi::Env env, Napi::Function callback, const char* name);

class AsrEngineWrapper : public Napi::ObjectWrap<AsrEngineWrapper> {
 public:
  // Defines the class on `exports` and keeps its constructor in this environment's data.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit AsrEngineWrapper(const Napi::CallbackInfo& info);
  // Stops an open stream (its queued audio is still processed, nothing is flushed), then
  // releases the stream function: the stream's worker posts through it until it is joined.
  ~AsrEngineWrapper() override;

  vocarin::AsrEngine& engine() { return *engine_; }

  // Called by the finish worker on the JavaScript thread when it settles.
  void ReleaseStreamFunction();

 private:
  Napi::Value Load(const Napi::CallbackInfo& info);
  Napi::Value Transcribe(const Napi::CallbackInfo& info);
  Napi::Value CancelTranscription(const Napi::CallbackInfo& info);
  Napi::Value StreamInit(const Napi::CallbackInfo& info);
  Napi::Value StreamAddAudioChunk(const Napi::CallbackInfo& info);
  Napi::Value StreamFinish(const Napi::CallbackInfo& info);

  // Environment teardown destroys the stream function's native side before this object is
  // finalised, and the stream's worker may still post: stop the stream first.
  static void OnEnvironmentTeardown(void* wrapper);
  void AddTeardownHook();
  void RemoveTeardownHook();

  std::unique_ptr<vocarin::AsrEngine> engine_;
  // Where the stream is. streamInit moves kNone to kStarting while it reads the configuration
  // and starts the stream (a getter may call back into this object meanwhile), then to kOpen or
  // back to kNone; streamFinish moves kOpen to kFinishing; the finish worker's settling moves
  // kFinishing to kNone. Only kOpen may be finished, only kNone may be started: the stream
  // function is posted through and released by exactly one owner.
  enum class StreamState { kNone, kStarting, kOpen, kFinishing };

  // The open stream's function; held from streamInit until its finish settles. JavaScript
  // thread only.
  DeliveryFunction stream_function_;
  bool has_stream_function_ = false;
  StreamState stream_state_ = StreamState::kNone;
  bool teardown_hook_ = false;
};

}  // namespace vocarin_addon
