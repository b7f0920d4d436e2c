#include "predict_worker.h"

#include <iostream>
#include <string>

#include "addon_data.h"
#include "cpp_node_conversion.h"
#include "harlow_bindings.h"
#include "js_delivery.h"

struct PredictWorker::Settlement {
  Settlement(Napi::Promise::Deferred d, Napi::ObjectReference s)
      : deferred(std::move(d)), self(std::move(s)) {}

  Napi::Promise::Deferred deferred;
  Napi::ObjectReference self;  // keeps the Harlow object and its engine alive
  harlow::Result result{1, ""};
  harlow::PredictionStats stats;
  int open_functions = 2;
};

namespace {

// Finalizer of each function: the second one to finish settles the promise.
void FunctionFinished(Napi::Env env, PredictWorker::Settlement* settlement);

void TokenFunctionFinished(Napi::Env env, PredictWorker::Settlement* settlement,
                           PredictWorker::OutputBatch* outputs) {
  delete outputs;
  FunctionFinished(env, settlement);
}

void EventFunctionFinished(Napi::Env env, PredictWorker::Settlement* settlement, std::nullptr_t*) {
  FunctionFinished(env, settlement);
}

void FunctionFinished(Napi::Env env, PredictWorker::Settlement* settlement) {
  if (--settlement->open_functions > 0) return;
  std::unique_ptr<PredictWorker::Settlement> owned(settlement);
  if (env == nullptr) return;
  try {
    Napi::HandleScope scope(env);
    Napi::Array pair = Napi::Array::New(env, 2);
    pair.Set(0u, ResultCppToNode(env, owned->result));
    pair.Set(1u, PredictionStatsCppToNode(env, owned->stats));
    owned->deferred.Resolve(pair);
  } catch (const Napi::Error&) {
    // The environment is being torn down; nobody is left to settle for.
  }
}

}  // namespace

namespace {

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
  builder.Call(env.Undefined(),
               {callback, Napi::Number::New(env, token.id), Napi::String::New(env, token.text),
                token.log_prob ? Napi::Number::New(env, *token.log_prob) : env.Undefined(),
                token.fromDraft ? Napi::Boolean::New(env, *token.fromDraft) : env.Undefined(),
                optional_text(output.stop_string), optional_text(output.text_to_send),
                optional_text(output.samplingSwitchId), Napi::Number::New(env, output.type)});
}

}  // namespace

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

void PredictWorker::CallToken(Napi::Env env, Napi::Function callback, OutputBatch* batch,
                              std::nullptr_t*) {
  if (env == nullptr || callback.IsEmpty()) return;  // the finalizer frees what is left
  const Napi::Function builder = env.GetInstanceData<AddonData>()->output_builder.Value();
  for (const QueuedOutput& output : batch->Take()) {
    DeliverToJs(env, [&] { DeliverSamplingOutput(env, builder, callback, output); });
  }
}

void PredictWorker::CallEvent(Napi::Env env, Napi::Function callback, std::nullptr_t*,
                              EventItem* event) {
  std::unique_ptr<EventItem> owned(event);
  if (env == nullptr || callback.IsEmpty()) return;
  DeliverToJs(env, [&] {
    Napi::Value payload = EventPayloadCppToNode(env, owned->payload);
    Napi::Value type = Napi::Number::New(env, static_cast<std::int32_t>(owned->type));
    callback.Call(env.Undefined(), {type, payload});
  });
}

Napi::Promise PredictWorker::Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                                   harlow::PredictionInput input, harlow::PredictionConfig config,
                                   Napi::Function on_token, Napi::Function on_event) {
  auto settlement =
      std::make_unique<Settlement>(Napi::Promise::Deferred::New(env), Napi::Persistent(self));
  Napi::Promise promise = settlement->deferred.Promise();
  // From here on the two finalizers own the settlement.
  Settlement* shared = settlement.release();
  auto outputs = std::make_unique<OutputBatch>();
  TokenFn token_fn;
  try {
    token_fn = TokenFn::New(env, on_token, "PredictCallback", 0, 1, outputs.get(),
                            TokenFunctionFinished, shared);
  } catch (...) {
    delete shared;
    throw;
  }
  OutputBatch* batch = outputs.release();  // now the token function's
  EventFn event_fn;
  try {
    event_fn = EventFn::New(env, on_event, "PredictEventCallback", 0, 1, nullptr,
                            EventFunctionFinished, shared);
  } catch (...) {
    shared->open_functions = 1;  // the token function's finalizer settles and frees it
    token_fn.Release();
    throw;
  }
  auto* worker = new PredictWorker(env, wrapper, token_fn, batch, event_fn, std::move(input),
                                   std::move(config), shared);
  worker->Queue();
  return promise;
}

PredictWorker::PredictWorker(Napi::Env env, HarlowWrapper* wrapper, TokenFn token_fn,
                             OutputBatch* outputs, EventFn event_fn, harlow::PredictionInput input,
                             harlow::PredictionConfig config, Settlement* settlement)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      prediction_callback_(token_fn),
      outputs_(outputs),
      event_callback_(event_fn),
      input_(std::move(input)),
      config_(std::move(config)),
      settlement_(settlement) {}

void PredictWorker::Execute() {
  if (wrapper_ == nullptr || wrapper_->engine() == nullptr) {
    std::cerr << "[Harlow bindings] wrapper or wrapper->engine is null" << std::endl;
    return;
  }
  auto on_token = [this](const harlow::SamplingOutput& output) {
    outputs_->Push(prediction_callback_, QueuedOutput(output));
  };
  auto on_event = [this](harlow::EventType type, const harlow::EventPayload& payload) {
    QueueItem(event_callback_, std::make_unique<EventItem>(EventItem{type, payload}));
  };
  auto fail = [this](const std::string& line, const std::string& message) {
    std::cerr << "[Harlow bindings] PredictWorker::Execute - " << line << std::endl;
    result_ = {1, message};
    stats_ = {};
  };
  try {
    auto [result, stats] = wrapper_->engine()->Predict(input_, config_, on_token, on_event);
    result_ = std::move(result);
    stats_ = stats;
  } catch (const std::exception& e) {
    fail(std::string("caught exception: ") + e.what(), e.what());
  } catch (const std::string& text) {
    fail("caught exception: " + text, text);
  } catch (const char* text) {
    fail(std::string("caught exception: ") + text, text);
  } catch (...) {
    fail("caught unknown exception", "Unknown exception during inferencing.");
  }
}

void PredictWorker::OnOK() {
  settlement_->result = std::move(result_);
  settlement_->stats = stats_;
  // Outputs still queued are delivered before the functions finalize and settle the promise.
  prediction_callback_.Release();
  event_callback_.Release();
}
