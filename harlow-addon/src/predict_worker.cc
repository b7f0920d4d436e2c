#include "predict_worker.h"

#include <iostream>
#include <string>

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
void FunctionFinished(Napi::Env env, PredictWorker::Settlement* settlement, std::nullptr_t*) {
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

void PredictWorker::CallToken(Napi::Env env, Napi::Function callback, std::nullptr_t*,
                              harlow::SamplingOutput* output) {
  std::unique_ptr<harlow::SamplingOutput> owned(output);
  if (env == nullptr || callback.IsEmpty()) return;
  DeliverToJs(env, [&] { callback.Call(env.Undefined(), {SamplingOutputCppToNode(env, *owned)}); });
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
  TokenFn token_fn;
  try {
    token_fn =
        TokenFn::New(env, on_token, "PredictCallback", 0, 1, nullptr, FunctionFinished, shared);
  } catch (...) {
    delete shared;
    throw;
  }
  EventFn event_fn;
  try {
    event_fn = EventFn::New(env, on_event, "PredictEventCallback", 0, 1, nullptr, FunctionFinished,
                            shared);
  } catch (...) {
    shared->open_functions = 1;  // the token function's finalizer settles and frees it
    token_fn.Release();
    throw;
  }
  auto* worker = new PredictWorker(env, wrapper, token_fn, event_fn, std::move(input),
                                   std::move(config), shared);
  worker->Queue();
  return promise;
}

PredictWorker::PredictWorker(Napi::Env env, HarlowWrapper* wrapper, TokenFn token_fn,
                             EventFn event_fn, harlow::PredictionInput input,
                             harlow::PredictionConfig config, Settlement* settlement)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      prediction_callback_(token_fn),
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
    QueueItem(prediction_callback_, std::make_unique<harlow::SamplingOutput>(output));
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
