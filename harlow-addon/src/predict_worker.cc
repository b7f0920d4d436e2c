/*
 * Runs one prediction on a pool thread and reports it to JavaScript through two callbacks and a
 * promise. Start, on the JavaScript thread, makes the shared settlement, one function for outputs
 * and one for events, then queues a worker. Execute runs the engine there and hands over owned
 * copies of what it reports. OnOK, back on the JavaScript thread, stores the result in the
 * settlement and releases both functions. The promise settles only once both have finalized, so
 * the result must be stored before the release.
 */
#include "predict_worker.h"

#include <iostream>
#include <string>
#include <utility>

#include "addon_data.h"
#include "addon_support/own_property.h"
#include "addon_support/resolve_with.h"
#include "console_lines.h"
#include "cpp_node_conversion.h"
#include "engine_variant.h"
#include "harlow_bindings.h"

using addon_support::SetOwn;

// Shared state of one prediction, owned by the finalisers of the two functions; the worker holds
// it only weakly.
struct PredictWorker::Settlement {
  Settlement(Napi::Promise::Deferred d, Napi::ObjectReference s)
      : deferred(std::move(d)), self(std::move(s)) {}

  // A function's finaliser: the second one settles the promise, rejecting it with what building
  // the pair threw, if anything did. Runs inside CallIntoJs: when the environment is ending,
  // settling throws and the promise goes with the environment.
  void FunctionFinished(Napi::Env) {
    // From the initial 2, the first finaliser leaves 1 and returns, and the second leaves 0 and
    // settles. After a failed Start the count is 1, so a single finaliser settles.
    if (--open_functions > 0) return;
    addon_support::ResolveWith(deferred, [&](Napi::Env env) -> Napi::Value {
      Napi::Array pair = Napi::Array::New(env, 2);
      SetOwn(pair, 0u, ResultCppToNode(env, result));
      SetOwn(pair, 1u, PredictionStatsCppToNode(env, stats));
      return pair;
    });
  }

  Napi::Promise::Deferred deferred;
  Napi::ObjectReference self;  // keeps the Harlow object and its engine alive
  // Starts with code 1, the same code a failed prediction gets, until OnOK overwrites it.
  harlow::Result result{1, ""};
  harlow::PredictionStats stats;
  int open_functions = 2;
};

namespace {

// A token with candidates never counts as the same, even against its own copy, because the short
// form has no field to carry them.
bool SameToken(const harlow::Token& a, const harlow::Token& b) {
  return a.id == b.id && a.text == b.text && a.log_prob == b.log_prob &&
         a.fromDraft == b.fromDraft && !a.candidates && !b.candidates;
}

// Calls `callback` with the JavaScript form of `output`: the common shape through the output
// builder, any other one by building it here.
void DeliverSamplingOutput(Napi::Env env, const Napi::Function& builder,
                           const Napi::Function& callback,
                           const PredictWorker::QueuedOutput& output) {
  if (output.full) {
    callback.Call(env.Undefined(), {SamplingOutputCppToNode(env, *output.full)});
    return;
  }
  const harlow::Token& token = output.token;
  auto optional_text = [&](const std::optional<std::string>& text) -> napi_value {
    return text ? Napi::String::New(env, *text) : env.Undefined();
  };
  // Arguments are positional, so their order must match what the builder function expects. An
  // absent optional is passed as undefined to keep its place.
  builder.Call(env.Undefined(),
               {callback, Napi::Number::New(env, token.id), Napi::String::New(env, token.text),
                token.log_prob ? Napi::Number::New(env, *token.log_prob) : env.Undefined(),
                token.fromDraft ? Napi::Boolean::New(env, *token.fromDraft) : env.Undefined(),
                optional_text(output.stop_string), optional_text(output.text_to_send),
                optional_text(output.samplingSwitchId), Napi::Number::New(env, output.type)});
}

}  // namespace

// Copies the output, since it is delivered later on another thread. The short form needs exactly
// one listed token equal to `token`: an output with two tokens, or with none, is copied whole into
// `full`, and the other fields are then left unset and not read.
PredictWorker::QueuedOutput::QueuedOutput(const harlow::SamplingOutput& output) {
  if (!output.token || output.tokens.size() != 1 || !SameToken(*output.token, output.tokens[0])) {
    full = std::make_unique<harlow::SamplingOutput>(output);
    return;
  }
  token = *output.token;
  stop_string = output.stop_string;
  text_to_send = output.text_to_send;
  samplingSwitchId = output.samplingSwitchId;
  type = output.type;
}

Napi::Promise PredictWorker::Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                                   harlow::PredictionInput input, harlow::PredictionConfig config,
                                   Napi::Function on_token, Napi::Function on_event) {
  // The persistent reference to `self` keeps the object behind the raw `wrapper` pointer from
  // being collected while the prediction runs.
  auto settlement =
      std::make_shared<Settlement>(Napi::Promise::Deferred::New(env), Napi::Persistent(self));
  Napi::Promise promise = settlement->deferred.Promise();
  auto outputs = std::make_shared<OutputBatch>();
  auto finished = [settlement](Napi::Env env) { settlement->FunctionFinished(env); };
  addon_support::EnvironmentTeardown* teardown = &env.GetInstanceData<AddonData>()->teardown;
  TokenFn::Options token_options;
  token_options.on_finalize = finished;
  token_options.teardown = teardown;
  EventFn::Options event_options;
  event_options.on_finalize = finished;
  event_options.teardown = teardown;
  // Each output is a call of its own, so one that throws does not keep the rest from the host.
  TokenFn token_fn = TokenFn::Create(
      env, on_token, "PredictCallback",
      [outputs](Napi::Env env, Napi::Function callback, std::nullptr_t*) {
        AddonData* data = env.GetInstanceData<AddonData>();
        const Napi::Function builder = data->output_builder.Value();
        // Take empties the batch before the first callback runs, so outputs pushed meanwhile wait
        // for a later call.
        for (const QueuedOutput& output : outputs->Take()) {
          const addon_support::CallResult delivered = addon_support::CallIntoJs(
              env, [&] { DeliverSamplingOutput(env, builder, callback, output); });
          // Outputs already taken but not yet delivered are discarded here along with the batch
          // copy.
          if (delivered.outcome == addon_support::CallOutcome::kDropped) {
            data->teardown.StopProducers();
            return;
          }
        }
      },
      token_options);
  EventFn event_fn;
  // If this creation fails, the caller gets the exception instead of the promise, and no worker
  // has been queued.
  try {
    event_fn = EventFn::Create(
        env, on_event, "PredictEventCallback",
        [](Napi::Env env, Napi::Function callback, EventItem* event) {
          Napi::Value payload = EventPayloadCppToNode(env, event->payload);
          Napi::Value type = Napi::Number::New(env, static_cast<std::int32_t>(event->type));
          callback.Call(env.Undefined(), {type, payload});
        },
        event_options);
  } catch (...) {
    settlement->open_functions = 1;  // the token function's finaliser settles alone
    token_fn.Release();
    throw;
  }
  // The worker deletes itself after completion, as Napi::AsyncWorker does by default, so nothing
  // here keeps the pointer.
  auto* worker = new PredictWorker(env, wrapper, token_fn, std::move(outputs), event_fn,
                                   std::move(input), std::move(config), settlement);
  worker->Queue();
  return promise;
}

PredictWorker::PredictWorker(Napi::Env env, HarlowWrapper* wrapper, TokenFn token_fn,
                             std::shared_ptr<OutputBatch> outputs, EventFn event_fn,
                             harlow::PredictionInput input, harlow::PredictionConfig config,
                             std::weak_ptr<Settlement> settlement)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      prediction_callback_(std::move(token_fn)),
      outputs_(std::move(outputs)),
      event_callback_(std::move(event_fn)),
      input_(std::move(input)),
      config_(std::move(config)),
      settlement_(std::move(settlement)),
      work_(env.GetInstanceData<AddonData>()->teardown.pool_work(), [this] { StopGeneration(); }) {}

void PredictWorker::StopGeneration() const {
  harlow::LLM* engine = wrapper_ != nullptr ? wrapper_->engine() : nullptr;
  if (engine == nullptr) return;
  // The broad stop is also used when an id is set but the call for that request returns false.
  if (config_.request_id.empty() || !StopRequestOnConcreteEngine(engine, config_.request_id)) {
    // Without an id of its own the prediction is stopped with the others of its engine, which
    // all belong to the same ending environment.
    engine->StopGenerating();
  }
}

// Runs off the JavaScript thread, so it must not touch JavaScript values. Exceptions are turned
// into a result here, so a failed prediction still reaches OnOK and resolves the promise with code
// 1 instead of rejecting it.
void PredictWorker::Execute() {
  if (wrapper_ == nullptr || wrapper_->engine() == nullptr) {
    std::cerr << harlow_console::kPredictNoEngine << std::endl;
    return;
  }
  if (work_.Ending()) return;  // nobody is left to receive it
  auto on_token = [this](const harlow::SamplingOutput& output) {
    work_.Restop();
    // The queued call carries no data: the output sits in the batch, and the token function's
    // callback takes it from there.
    outputs_->Push(QueuedOutput(output), [this] { prediction_callback_.Call(nullptr); });
  };
  auto on_event = [this](harlow::EventType type, const harlow::EventPayload& payload) {
    work_.Restop();
    event_callback_.Call(std::make_unique<EventItem>(EventItem{type, payload}));
  };
  // For an exception with the text "x", stderr gets the prefix plus "x", while the result becomes
  // code 1 with just "x". Statistics are cleared so that none accompany a failure.
  auto fail = [this](const std::string& line, const std::string& message) {
    std::cerr << harlow_console::kPredictFailed << line << std::endl;
    result_ = {1, message};
    stats_ = {};
  };
  try {
    auto [result, stats] = wrapper_->engine()->Predict(input_, config_, on_token, on_event);
    result_ = std::move(result);
    stats_ = stats;
  } catch (const std::exception& e) {
    fail(std::string(harlow_console::kWorkerCaughtException) + e.what(), e.what());
  } catch (const std::string& text) {
    fail(std::string(harlow_console::kWorkerCaughtException) + text, text);
  } catch (const char* text) {
    fail(std::string(harlow_console::kWorkerCaughtException) + text, text);
  } catch (...) {
    fail(std::string(harlow_console::kWorkerCaughtUnknown),
         "Unknown exception during inferencing.");
  }
}

void PredictWorker::OnOK() {
  work_.Done();
  // The lock yields nothing if both functions have already finalized, and the result is then
  // dropped.
  if (auto settlement = settlement_.lock()) {
    settlement->result = std::move(result_);
    settlement->stats = stats_;
  }
  // Outputs still queued are delivered before the functions finalize and settle the promise.
  prediction_callback_.Release();
  event_callback_.Release();
}
