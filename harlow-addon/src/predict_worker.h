#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "addon_support/item_batch.h"
#include "addon_support/pool_work.h"
#include "addon_support/safe_function.h"
#include "harlow/prediction.h"
#include "harlow/result.h"

class HarlowWrapper;

// One prediction: the engine's Predict on a thread of the host's pool, its streamed outputs
// and events queued to the JavaScript callbacks, and the promise of [result, stats].
//
// The worker holds a reference to the Harlow object until the promise settles, so the host
// may drop it meanwhile. The promise settles only after both callback queues have drained:
// a host that finishes its text on resolution has seen every output by then. When the
// environment ends (a worker terminated or exiting), the generation is stopped through the
// engine and the promise is abandoned with the environment.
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
  using OutputBatch = addon_support::ItemBatch<QueuedOutput>;
  // A token call carries nothing: it delivers the batch. An event call carries its event.
  using TokenFn = addon_support::SafeFunction<std::nullptr_t>;
  using EventFn = addon_support::SafeFunction<EventItem>;

  // Settles the promise once both functions are finalized (JavaScript thread).
  struct Settlement;

  // Queues the prediction; `self` is the JavaScript Harlow object. Returns the promise.
  static Napi::Promise Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                             harlow::PredictionInput input, harlow::PredictionConfig config,
                             Napi::Function on_token, Napi::Function on_event);

  void Execute() override;
  void OnOK() override;

 private:
  PredictWorker(Napi::Env env, HarlowWrapper* wrapper, TokenFn token_fn,
                std::shared_ptr<OutputBatch> outputs, EventFn event_fn,
                harlow::PredictionInput input, harlow::PredictionConfig config,
                std::weak_ptr<Settlement> settlement);

  // Asks the engine to stop this prediction (by its request id when it has one). Any thread.
  void StopGeneration() const;

  HarlowWrapper* wrapper_;
  TokenFn prediction_callback_;
  std::shared_ptr<OutputBatch> outputs_;  // shared with the token function's delivery
  EventFn event_callback_;
  harlow::PredictionInput input_;
  harlow::PredictionConfig config_;
  harlow::Result result_{1, ""};
  harlow::PredictionStats stats_;
  // Owned by the two functions' finalisers: alive until both are, which is after OnOK.
  std::weak_ptr<Settlement> settlement_;
  addon_support::PoolWork work_;  // last: taken off the teardown's list before the rest goes
};
