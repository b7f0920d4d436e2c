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

#include "addon_support/environment_teardown.h"
#include "addon_support/stop_list.h"
#include "delivery.h"
#include "utf8_carry.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

class AsrEngineWrapper : public Napi::ObjectWrap<AsrEngineWrapper> {
 public:
  // Defines the class on `exports`, keeps its constructor in this environment's data and makes
  // the environment's teardown.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit AsrEngineWrapper(const Napi::CallbackInfo& info);
  // Stops an open stream (its queued audio is still processed, nothing is flushed), then
  // releases the stream function.
  ~AsrEngineWrapper() override;

  vocarin::AsrEngine& engine() { return *engine_; }
  addon_support::EnvironmentTeardown& teardown() { return *teardown_; }

  // A worker using the engine was queued, or was destroyed. JavaScript thread.
  void WorkerStarted() { ++workers_; }
  void WorkerEnded() { --workers_; }

  // Called by the finish worker on the JavaScript thread when it settles.
  void ReleaseStreamFunction();

 private:
  Napi::Value Load(const Napi::CallbackInfo& info);
  Napi::Value Transcribe(const Napi::CallbackInfo& info);
  Napi::Value CancelTranscription(const Napi::CallbackInfo& info);
  Napi::Value StreamInit(const Napi::CallbackInfo& info);
  Napi::Value StreamAddAudioChunk(const Napi::CallbackInfo& info);
  Napi::Value StreamFinish(const Napi::CallbackInfo& info);

  // The environment is ending (its workers were told to stop just before): when no worker uses
  // the engine any more, destroys it, which stops an open stream's worker without a finish.
  // JavaScript thread; JavaScript no longer runs here.
  void StopForTeardown();

  // Where the stream is. streamInit moves kNone to kStarting while it reads the configuration
  // and starts the stream (a getter may call back into this object meanwhile), then to kOpen or
  // back to kNone; streamFinish moves kOpen to kFinishing; the finish worker's settling moves
  // kFinishing to kNone. Only kOpen may be finished, only kNone may be started: the stream
  // function is posted through and released by exactly one owner.
  enum class StreamState { kNone, kStarting, kOpen, kFinishing };

  // Null only once the environment's teardown destroyed it.
  std::unique_ptr<vocarin::AsrEngine> engine_;
  // The open stream's function; held from streamInit until its finish settles. JavaScript
  // thread only.
  DeliveryFunction stream_function_;
  // The open stream's text, cut on whole characters on its way to the stream function.
  std::shared_ptr<StreamTextCarry> stream_text_;
  StreamState stream_state_ = StreamState::kNone;
  int workers_ = 0;  // queued or running workers; JavaScript thread only
  // The environment's teardown, kept while this object's stop is on its list.
  std::shared_ptr<addon_support::EnvironmentTeardown> teardown_;
  addon_support::StopList::Registration stop_;
};

}  // namespace vocarin_addon
