#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harlow/prediction.h"
#include "harlow/result.h"
#include "js_delivery.h"

class HarlowWrapper;

// One prediction: the engine's Predict on a thread of the host's pool, its streamed outputs
// and events queued to the JavaScript callbacks, and the promise of [result, stats].
//
// The worker holds a reference to the Harlow object until the promise settles, so the host
// may drop it meanwhile. The promise settles only after both callback queues have drained:
// a host that finishes its text on resolution has seen every output by then.
class PredictWorker : public Napi::AsyncWorker {
 public:
  // Items queued to the JavaScript thread.
  struct EventItem {
    harlow::EventType type;
    harlow::EventPayload payload;
  };
  // One output as queued: the common shape (its one token in both "tokens" and "token", no
  // candidates) is kept inline, so queuing it allocates nothing for short texts; any other
  // shape is kept as a full copy.
  struct QueuedOutput {
    explicit QueuedOutput(const harlow::SamplingOutput& output);

    harlow::Token token;
    std::optional<std::string> stop_string;
    std::optional<std::string> text_to_send;
    std::optional<std::string> samplingSwitchId;
    std::int32_t type = 0;
    std::unique_ptr<harlow::SamplingOutput> full;  // set for any other shape
  };
  using OutputBatch = ItemBatch<QueuedOutput>;
  static void CallToken(Napi::Env env, Napi::Function callback, OutputBatch* batch,
                        std::nullptr_t*);
  static void CallEvent(Napi::Env env, Napi::Function callback, std::nullptr_t*, EventItem* event);
  using TokenFn = Napi::TypedThreadSafeFunction<OutputBatch, std::nullptr_t, CallToken>;
  using EventFn = Napi::TypedThreadSafeFunction<std::nullptr_t, EventItem, CallEvent>;

  // Settles the promise once both functions are finalized (JavaScript thread).
  struct Settlement;

  // Validates and queues; `self` is the JavaScript Harlow object. Returns the promise.
  static Napi::Promise Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                             harlow::PredictionInput input, harlow::PredictionConfig config,
                             Napi::Function on_token, Napi::Function on_event);

  void Execute() override;
  void OnOK() override;

 private:
  PredictWorker(Napi::Env env, HarlowWrapper* wrapper, TokenFn token_fn, OutputBatch* outputs,
                EventFn event_fn, harlow::PredictionInput input, harlow::PredictionConfig config,
                Settlement* settlement);

  HarlowWrapper* wrapper_;
  TokenFn prediction_callback_;
  OutputBatch* outputs_;  // the token function's context, freed by its finalizer
  EventFn event_callback_;
  harlow::PredictionInput input_;
  harlow::PredictionConfig config_;
  harlow::Result result_{1, ""};
  harlow::PredictionStats stats_;
  Settlement* settlement_;  // owned by the finalizers of the two functions
};
