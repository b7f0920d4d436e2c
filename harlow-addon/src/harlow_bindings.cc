/*
 * Exposes an engine to JavaScript as the class Harlow and fills the module's exports. Each method
 * runs its body inside Guard, checks its arguments, converts them to engine records, calls the
 * engine and converts the answer back. These calls run on the JavaScript thread, but predict and
 * uploadDoc hand their work to workers that keep the Harlow object alive. The module's Init must
 * store the AddonData before a worker starts, since workers look up the teardown there. Error
 * reports from the engine pass through error_handler_, which error_mu_ guards against being
 * replaced in mid-call.
 */
#include "harlow_bindings.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "addon_support/method_body.h"
#include "addon_support/own_property.h"
#include "console_lines.h"
#include "cpp_node_conversion.h"
#include "doc_upload_worker.h"
#include "engine_variant.h"
#include "orlix/rag/rag_engine.h"
#include "predict_worker.h"

namespace {

using addon_support::Guard;
using addon_support::SetOwn;
using addon_support::ThrowTypeError;

// The absent-engine line of a method, and undefined.
Napi::Value EngineIsNull(Napi::Env env, const char* method) {
  // An absent engine is logged, not thrown, so callers get undefined even from methods that
  // otherwise answer with a [result, value] pair.
  std::cerr << harlow_console::kEngineIsNull << method << harlow_console::kEngineIsNullEnd
            << std::endl;
  return env.Undefined();
}

// A single-argument synchronous progress function over a JavaScript callback. It is called
// by the engine on the JavaScript thread before the load returns; an exception the callback
// throws leaves the engine's load and becomes the method's exception.
std::function<void(float)> SyncProgress(Napi::Env env, Napi::Function callback) {
  // The captured function is a plain handle, not a persistent reference. It is valid only while
  // the calling method runs, so the engine must not keep this function or call it after the load
  // has returned.
  return [env, callback](float value) {
    callback.Call(env.Undefined(), {Napi::Number::New(env, value)});
  };
}

// Runs an engine operation that may throw anything, turning what it throws into a JavaScript
// Error with the same text (and a standard-error line with `prefix`).
template <typename Operation>
auto CallReportingThrows(Napi::Env env, const char* method, Operation operation) {
  const std::string prefix = std::string(harlow_console::kMethodPrefix) + method;
  // Strings and character pointers are not std::exception, so they need handlers of their own or
  // their text would be lost in the catch-all. For example, an engine that throws the literal "bad
  // token" gives a JavaScript Error with the message "bad token", just as a std::runtime_error
  // with that text would.
  try {
    return operation();
  } catch (const std::exception& e) {
    std::cerr << prefix << harlow_console::kCaughtException << e.what() << std::endl;
    throw Napi::Error::New(env, e.what());
  } catch (const std::string& text) {
    std::cerr << prefix << harlow_console::kCaughtException << text << std::endl;
    throw Napi::Error::New(env, text);
  } catch (const char* text) {
    std::cerr << prefix << harlow_console::kCaughtException << text << std::endl;
    throw Napi::Error::New(env, text);
  } catch (...) {
    std::cerr << prefix << harlow_console::kCaughtUnknown << std::endl;
    throw Napi::Error::New(env, "Unknown exception during tokenize.");
  }
}

Napi::Array Int32Array(Napi::Env env, const std::vector<std::int32_t>& values) {
  // The array gets its final length up front and is then filled by index, so ids keep their order
  // and an empty vector gives an empty array.
  Napi::Array array = Napi::Array::New(env, values.size());
  for (std::uint32_t i = 0; i < values.size(); ++i)
    SetOwn(array, i, Napi::Number::New(env, values[i]));
  return array;
}

// Builds the [result, value] shape that the embedding and retrieval methods return. The second
// element is present even when the result reports a failure, so callers have to look at the code
// first.
Napi::Array Pair(Napi::Env env, Napi::Value first, Napi::Value second) {
  Napi::Array pair = Napi::Array::New(env, 2);
  SetOwn(pair, 0u, first);
  SetOwn(pair, 1u, second);
  return pair;
}

}  // namespace

// Compiles the JavaScript function that builds a prediction output and calls the callback with it.
// An argument left undefined has its key omitted, not set to undefined. The switch picks the
// literal from a bit mask: with stopString and switchId given but no textToSend, 1 | 4 = 5 selects
// the literal with stop_string and samplingSwitchId. token() is called twice, so tokens[0] and
// token are equal but separate objects, and changing one leaves the other alone.
AddonData* CreateAddonData(Napi::Env env, Napi::Function constructor) {
  // Literals only, never an assignment: a key a literal defines is an own property of the new
  // object, whatever setter the host's prototypes hold for it. One literal per shape, in the
  // documented key order (spreading the optional keys in instead cut the delivery rate by a
  // quarter to two thirds).
  static constexpr const char kOutputBuilder[] = R"((function (callback, id, text, logProb,
      fromDraft, stopString, textToSend, switchId, type) {
    'use strict';
    const token = logProb === undefined
      ? (fromDraft === undefined ? () => ({ id, text }) : () => ({ id, text, fromDraft }))
      : (fromDraft === undefined ? () => ({ id, text, log_prob: logProb })
                                 : () => ({ id, text, log_prob: logProb, fromDraft }));
    const tokens = [token()];
    const t = token();
    const s = stopString, x = textToSend, w = switchId;
    switch ((s !== undefined ? 1 : 0) | (x !== undefined ? 2 : 0) | (w !== undefined ? 4 : 0)) {
      case 0: return callback({ tokens, token: t, type });
      case 1: return callback({ tokens, token: t, stop_string: s, type });
      case 2: return callback({ tokens, token: t, text_to_send: x, type });
      case 3: return callback({ tokens, token: t, stop_string: s, text_to_send: x, type });
      case 4: return callback({ tokens, token: t, samplingSwitchId: w, type });
      case 5: return callback({ tokens, token: t, stop_string: s, samplingSwitchId: w, type });
      case 6: return callback({ tokens, token: t, text_to_send: x, samplingSwitchId: w, type });
      default:
        return callback({ tokens, token: t, stop_string: s, text_to_send: x, samplingSwitchId: w,
                          type });
    }
  }))";
  // The source is one parenthesised function expression, so running it as a script yields the
  // function itself without adding a global name.
  napi_value script = Napi::String::New(env, kOutputBuilder);
  napi_value builder = nullptr;
  // A failure throws here, before AddonData is allocated, so there is nothing to free on that
  // path.
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, script, &builder), nullptr);
  // The caller takes ownership of this pointer; Init passes it to SetInstanceData, whose default
  // finaliser deletes it when the environment ends.
  auto* data = new AddonData(env);
  // Persistent references are needed because both functions must outlive the handle scope of
  // module initialisation.
  data->constructor = Napi::Persistent(constructor);
  data->output_builder = Napi::Persistent(Napi::Function(env, builder));
  return data;
}

// Defines the class, then stores the per-environment data, then exports the constructor.
// listRetrievalSessionsInPath is the one static method: it goes to the retrieval library directly
// and needs no engine.
Napi::Object HarlowWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "Harlow",
      {
          InstanceMethod("loadModel", &HarlowWrapper::LoadModel),
          InstanceMethod("loadModelWithConfig", &HarlowWrapper::LoadModelWithConfig),
          InstanceMethod("getRuntimeLoadInfo", &HarlowWrapper::GetRuntimeLoadInfo),
          InstanceMethod("setErrorHandler", &HarlowWrapper::SetErrorHandler),
          InstanceMethod("throttle", &HarlowWrapper::Throttle),
          InstanceMethod("isDraftModelCompatible", &HarlowWrapper::IsDraftModelCompatible),
          InstanceMethod("loadDraftModel", &HarlowWrapper::LoadDraftModel),
          InstanceMethod("unloadDraftModel", &HarlowWrapper::UnloadDraftModel),
          InstanceMethod("loadVisionModel", &HarlowWrapper::LoadVisionModel),
          InstanceMethod("unloadVisionModel", &HarlowWrapper::UnloadVisionModel),
          InstanceMethod("isVisionModelLoaded", &HarlowWrapper::IsVisionModelLoaded),
          InstanceMethod("unload", &HarlowWrapper::Unload),
          InstanceMethod("predict", &HarlowWrapper::Predict),
          InstanceMethod("stopGenerating", &HarlowWrapper::StopGenerating),
          InstanceMethod("start", &HarlowWrapper::Start),
          InstanceMethod("stop", &HarlowWrapper::Stop),
          InstanceMethod("tokenize", &HarlowWrapper::Tokenize),
          InstanceMethod("countTokens", &HarlowWrapper::CountTokens),
          InstanceMethod("detokenize", &HarlowWrapper::Detokenize),
          InstanceMethod("queryModelMetadata", &HarlowWrapper::QueryModelMetadata),
          InstanceMethod("loadEmbeddingModel", &HarlowWrapper::LoadEmbeddingModel),
          InstanceMethod("unloadEmbeddingModel", &HarlowWrapper::UnloadEmbeddingModel),
          InstanceMethod("getLoadedEmbeddingModel", &HarlowWrapper::GetLoadedEmbeddingModel),
          InstanceMethod("embedString", &HarlowWrapper::EmbedString),
          InstanceMethod("newRetrievalSession", &HarlowWrapper::NewRetrievalSession),
          InstanceMethod("getCurrentRetrievalSession", &HarlowWrapper::GetCurrentRetrievalSession),
          InstanceMethod("setRetrievalSessionName", &HarlowWrapper::SetRetrievalSessionName),
          InstanceMethod("loadRetrievalSession", &HarlowWrapper::LoadRetrievalSession),
          StaticMethod("listRetrievalSessionsInPath", &HarlowWrapper::ListRetrievalSessionsInPath),
          InstanceMethod("uploadDoc", &HarlowWrapper::UploadDoc),
          InstanceMethod("stopDocUpload", &HarlowWrapper::StopDocUpload),
          InstanceMethod("clearDocs", &HarlowWrapper::ClearDocs),
          InstanceMethod("clearDocById", &HarlowWrapper::ClearDocById),
          InstanceMethod("hasDoc", &HarlowWrapper::HasDoc),
          InstanceMethod("retrieve", &HarlowWrapper::Retrieve),
          InstanceMethod("embeddingModelTokenize", &HarlowWrapper::EmbeddingModelTokenize),
          InstanceMethod("embeddingModelCountTokens", &HarlowWrapper::EmbeddingModelCountTokens),
      });
  // One AddonData per environment: the progress functions and pool work of an upload find their
  // teardown through it, so it has to be set before a Harlow object can be used.
  env.SetInstanceData<AddonData>(CreateAddonData(env, constructor));
  SetOwn(exports, "Harlow", constructor);
  return exports;
}

// The type must be the one this build makes. With HARLOW_ENGINE_TYPE 1, new Harlow(1) succeeds,
// while new Harlow(2) gets null from CreateEngine and throws "Invalid LLMType". Int32Value drops a
// fraction, so 1.7 counts as 1.
HarlowWrapper::HarlowWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<HarlowWrapper>(info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) {
    throw Napi::TypeError::New(env, "Expected a LLMType as argument");
  }
  engine_ = CreateEngine(info[0].As<Napi::Number>().Int32Value());
  if (!engine_) throw Napi::TypeError::New(env, "Invalid LLMType");
}

HarlowWrapper::~HarlowWrapper() {
  ErrorHandlerFn handler;
  {
    // The lock covers the swap only. A report on an engine thread either finishes its call before
    // the swap or finds an empty handler after it. Holding the lock while the engine is destroyed
    // could deadlock, because the engine joins threads that may be waiting for error_mu_ in
    // ReportError.
    std::lock_guard lock(error_mu_);
    std::swap(handler, error_handler_);
  }
  // Does nothing when the environment's end has finalised it already.
  handler.Release();
  // The engine joins its own threads; reports it makes meanwhile find no handler.
  engine_.reset();
}

// May run on an engine thread, so it touches no JavaScript value: the message is copied into an
// item that the handler's function later delivers on the JavaScript thread.
void HarlowWrapper::ReportError(const harlow::Error& error) {
  auto item = std::make_unique<std::string>(error.message);
  // Held across the call so that SetErrorHandler or the destructor cannot swap out and release the
  // handler while it is in use.
  std::lock_guard lock(error_mu_);
  // A false answer means the report was not queued, for example because no handler is set. The
  // report is then dropped, and only a fixed line goes to standard error.
  if (error_handler_.Call(std::move(item), napi_tsfn_blocking)) return;
  std::cerr << harlow_console::kErrorHandlerFailed << std::endl;
}

// Model operations.

Napi::Value HarlowWrapper::LoadModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // Reading an argument past the end of the list gives undefined, so this check also rejects a
    // call without arguments. The methods below that do not test info.Length() rely on the same
    // behaviour.
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    return ResultCppToNode(env, engine_->LoadModel(info[0].As<Napi::String>().Utf8Value()));
  });
}

Napi::Value HarlowWrapper::LoadModelWithConfig(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    std::cout << harlow_console::kLoadModelWithConfig << std::endl;
    if (info.Length() < 3 || !info[0].IsString() || !info[1].IsObject() || !info[2].IsFunction()) {
      return ThrowTypeError(env, "Invalid arguments");
    }
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    harlow::LoadParams params;
    // The reader can throw a std::runtime_error, for an invalid split mode, as well as JavaScript
    // errors. All of them become a TypeError with the same text, so callers see one error type for
    // bad options.
    try {
      params = LoadParamsNodeToCpp(info[1].As<Napi::Object>(), env);
    } catch (const std::exception& e) {
      throw Napi::TypeError::New(env, e.what());
    }
    std::cout << harlow_console::kModelPath << path << std::endl;
    // Blocks the JavaScript thread until the load ends. The progress callback runs inside this
    // call, which is why a function that is not thread-safe is enough here.
    const harlow::Result result = engine_->LoadModel(
        path, std::move(params), SyncProgress(env, info[2].As<Napi::Function>()));
    // Printed for failed loads too; the outcome is in the result's code and message, not in this
    // line having appeared.
    std::cout << harlow_console::kDoneLoading << result.message << std::endl;
    return ResultCppToNode(env, result);
  });
}

Napi::Value HarlowWrapper::GetRuntimeLoadInfo(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    Napi::Object object = Napi::Object::New(env);
    // Without a value the object stays empty, so callers must test for the contextLength key and
    // should not expect a zero.
    if (auto length = engine_->GetRuntimeLoadInfo()) {
      SetOwn(object, "contextLength", Napi::Number::New(env, *length));
    }
    return object;
  });
}

// Replaces the handler in a fixed order: create the new function, swap it in under the lock,
// release the old one outside the lock, then point the engine at ReportError. By the time the
// engine has the callback, a handler is in place to receive its first report.
Napi::Value HarlowWrapper::SetErrorHandler(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsFunction()) return ThrowTypeError(env, "Expected a function as argument");
    ErrorHandlerFn previous =
        ErrorHandlerFn::Create(env, info[0].As<Napi::Function>(), "ErrorHandler",
                               [](Napi::Env env, Napi::Function handler, std::string* message) {
                                 // TextCppToNode is used so that a message containing NUL bytes
                                 // arrives whole.
                                 handler.Call(env.Undefined(), {TextCppToNode(env, *message)});
                               });
    {
      std::lock_guard lock(error_mu_);
      std::swap(previous, error_handler_);
    }
    // On the first call this releases an empty handler, since previous then holds what
    // error_handler_ started with.
    previous.Release();
    // Capturing this is sound because the destructor destroys the engine in its body, while
    // error_mu_ and error_handler_ still exist.
    engine_->SetErrorHandler([this](const harlow::Error& error) { ReportError(error); });
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::Throttle(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsNumber()) return ThrowTypeError(env, "Expected a number as argument");
    // The conversion cuts fractions and turns NaN and the infinities into 0, so 2.9 reaches the
    // engine as 2 and NaN as 0.
    engine_->Throttle(info[0].As<Napi::Number>().Int64Value());
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::IsDraftModelCompatible(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    return ResultCppToNode(env,
                           engine_->IsDraftModelCompatible(info[0].As<Napi::String>().Utf8Value()));
  });
}

Napi::Value HarlowWrapper::LoadDraftModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (info.Length() < 2 || !info[0].IsString() || !info[1].IsObject()) {
      return ThrowTypeError(env, "Invalid arguments");
    }
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    harlow::LoadParams params;
    // Same treatment of option errors as in LoadModelWithConfig, but this load takes no progress
    // callback.
    try {
      params = LoadParamsNodeToCpp(info[1].As<Napi::Object>(), env);
    } catch (const std::exception& e) {
      throw Napi::TypeError::New(env, e.what());
    }
    return ResultCppToNode(env, engine_->LoadDraftModel(path, params));
  });
}

Napi::Value HarlowWrapper::UnloadDraftModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // A missing engine is passed over without a log line here, unlike in the methods that use
    // EngineIsNull.
    if (engine_) engine_->UnloadDraftModel();
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::LoadVisionModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    // The second argument is fixed to true; JavaScript has no way to choose it.
    return ResultCppToNode(env,
                           engine_->LoadVisionModel(info[0].As<Napi::String>().Utf8Value(), true));
  });
}

Napi::Value HarlowWrapper::UnloadVisionModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (engine_) engine_->UnloadVisionModel();
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::IsVisionModelLoaded(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    return Napi::Boolean::New(env, engine_->IsVisionModelLoaded());
  });
}

Napi::Value HarlowWrapper::Unload(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // Answers with a failed result instead of undefined, so the caller can read code and message
    // in either case.
    if (!engine_) return ResultCppToNode(env, harlow::Result{1, "Engine is not initialized"});
    return ResultCppToNode(env, engine_->Unload());
  });
}

Napi::Value HarlowWrapper::StopGenerating(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "StopGenerating");
    // Three cases: undefined, null or no argument stops without naming a request; a string stops
    // the request with that id; anything else is a TypeError, so a wrong id type cannot turn into
    // a general stop.
    if (info[0].IsUndefined() || info[0].IsNull()) {
      engine_->StopGenerating();
    } else if (info[0].IsString()) {
      // When the engine is not of this build's class, the id cannot be used and the call falls
      // back to the general stop, which is not limited to the named request.
      if (!StopRequestOnConcreteEngine(engine_.get(), info[0].As<Napi::String>().Utf8Value())) {
        engine_->StopGenerating();
      }
    } else {
      return ThrowTypeError(env, "Expected a request_id string as argument");
    }
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::Start(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Start");
    std::cout << harlow_console::kStart << std::endl;
    engine_->Start(false);
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::Stop(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Stop");
    engine_->Stop();
    return env.Undefined();
  });
}

// Prediction.

Napi::Value HarlowWrapper::Predict(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // The arguments are, in order: the input, the inference options, the prediction configuration
    // and two callbacks. All five are required.
    if (!info[0].IsObject() || !info[1].IsObject() || !info[2].IsObject() ||
        !info[3].IsFunction() || !info[4].IsFunction()) {
      return ThrowTypeError(env,
                            "Expected (object, object, object, function, function) as arguments");
    }
    // Both conversions finish before the worker starts, so bad options fail the call itself and no
    // promise is created for them.
    harlow::PredictionInput input = PredictionInputNodeToCpp(info[0].As<Napi::Object>(), env);
    harlow::PredictionConfig config =
        PredictionConfigNodeToCpp(info[1].As<Napi::Object>(), info[2].As<Napi::Object>(), env);
    // The JavaScript object is passed next to the raw this pointer because the pointer alone would
    // not stop the object, and with it the engine, from being collected during the prediction.
    return PredictWorker::Start(env, info.This().As<Napi::Object>(), this, std::move(input),
                                std::move(config), info[3].As<Napi::Function>(),
                                info[4].As<Napi::Function>());
  });
}

// Tokenisation and metadata.

Napi::Value HarlowWrapper::Tokenize(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Tokenize");
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    const std::string text = info[0].As<Napi::String>().Utf8Value();
    // The flag is required: reading a missing or non-boolean value as a Boolean fails and throws.
    // LoadRetrievalSession treats the same case as false.
    const bool flag = info[1].As<Napi::Boolean>().Value();
    // Only the engine call is wrapped. Argument errors above keep their own type and are not
    // logged as engine failures.
    const std::vector<std::int32_t> tokens =
        CallReportingThrows(env, "Tokenize", [&] { return engine_->Tokenize(text, flag); });
    return Int32Array(env, tokens);
  });
}

Napi::Value HarlowWrapper::CountTokens(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "CountTokens");
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    const std::string text = info[0].As<Napi::String>().Utf8Value();
    // Returns the engine's own count without building the token array in JavaScript, so it is the
    // cheaper call when only the length matters.
    const std::int32_t count =
        CallReportingThrows(env, "CountTokens", [&] { return engine_->CountTokens(text); });
    return Napi::Number::New(env, count);
  });
}

Napi::Value HarlowWrapper::Detokenize(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Detokenize");
    if (!info[0].IsArray()) return ThrowTypeError(env, "Expected an array of tokens as argument");
    const std::vector<std::int32_t> tokens = TokensNodeToCpp(info[0].As<Napi::Array>());
    // The engine turns one token into text; with none there is nothing to ask it.
    if (tokens.empty()) return Napi::String::New(env, "");
    // Only the first id is used: [15, 27] gives the text of token 15. A caller with several ids
    // has to call once for each and join the pieces.
    return TextCppToNode(env, engine_->Detokenize(tokens.front()));
  });
}

Napi::Value HarlowWrapper::QueryModelMetadata(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "QueryModelMetadata");
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    const auto value = engine_->QueryModelMetadata(info[0].As<Napi::String>().Utf8Value());
    // Null means the engine has no value for the key, which keeps it distinct from a key whose
    // value is an empty string.
    return value ? Napi::Value(TextCppToNode(env, *value)) : env.Null();
  });
}

// Embedding model and retrieval sessions.

Napi::Value HarlowWrapper::LoadEmbeddingModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    std::cout << harlow_console::kLoadEmbeddingModel << std::endl;
    if (!info[0].IsObject() || !info[1].IsFunction()) {
      std::cerr << harlow_console::kLoadEmbeddingModelInvalid << std::endl;
      return ThrowTypeError(env, "Invalid arguments 1");
    }
    std::cout << harlow_console::kLoadEmbeddingModel << std::endl;
    // Errors from this reader are not rewrapped as in LoadModelWithConfig; they reach Guard with
    // the type they were thrown with.
    orlix::rag::EmbModelLoadParams params =
        EmbModelLoadParamsNodeToCpp(info[0].As<Napi::Object>(), env);
    return ResultCppToNode(
        env, engine_->LoadEmbeddingModel(std::move(params),
                                         SyncProgress(env, info[1].As<Napi::Function>())));
  });
}

Napi::Value HarlowWrapper::UnloadEmbeddingModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "UnloadEmbeddingModel");
    engine_->UnloadEmbeddingModel();
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::GetLoadedEmbeddingModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "GetLoadedEmbeddingModel");
    const auto path = engine_->GetLoadedEmbeddingModel();
    // Null when the engine names no loaded embedding model, otherwise the string it reports.
    return path ? Napi::Value(TextCppToNode(env, *path)) : env.Null();
  });
}

Napi::Value HarlowWrapper::EmbedString(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "EmbedString");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    const auto [result, vector] = engine_->EmbedString(info[0].As<Napi::String>().Utf8Value());
    // Copies the embedding into an ordinary array, one number per component in the engine's order,
    // so JavaScript holds no view of engine memory.
    Napi::Array values = Napi::Array::New(env, vector.size());
    for (std::uint32_t i = 0; i < vector.size(); ++i)
      SetOwn(values, i, Napi::Number::New(env, vector[i]));
    return Pair(env, ResultCppToNode(env, result), values);
  });
}

Napi::Value HarlowWrapper::NewRetrievalSession(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "NewRetrievalSession");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    std::optional<std::string> name;
    // The name is optional and lenient: a second argument that is not a string is ignored, and the
    // engine receives an empty optional, not an error.
    if (info.Length() > 1 && info[1].IsString()) name = info[1].As<Napi::String>().Utf8Value();
    const auto [result, id] =
        engine_->NewRetrievalSession(info[0].As<Napi::String>().Utf8Value(), std::move(name));
    return Pair(env, ResultCppToNode(env, result), TextCppToNode(env, id));
  });
}

Napi::Value HarlowWrapper::GetCurrentRetrievalSession(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "GetCurrentRetrievalSession");
    const auto [result, meta] = engine_->GetCurrentRetrievalSession();
    // The description is converted whatever the result's code is, so callers should check the
    // result before using the second element.
    return Pair(env, ResultCppToNode(env, result), CreateSessionMetaDataObject(env, meta));
  });
}

Napi::Value HarlowWrapper::SetRetrievalSessionName(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "SetRetrievalSessionName");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    const auto [result, meta] =
        engine_->SetRetrievalSessionName(info[0].As<Napi::String>().Utf8Value());
    return Pair(env, ResultCppToNode(env, result), CreateSessionMetaDataObject(env, meta));
  });
}

Napi::Value HarlowWrapper::LoadRetrievalSession(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "LoadRetrievalSession");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    // Only a real boolean true sets the flag; a missing argument or a truthy value such as 1
    // counts as false.
    const bool flag = info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
    std::cout << harlow_console::kLoadRetrievalSession << std::endl;
    const auto [result, meta] =
        engine_->LoadRetrievalSession(info[0].As<Napi::String>().Utf8Value(), flag);
    return Pair(env, ResultCppToNode(env, result), CreateSessionMetaDataObject(env, meta));
  });
}

Napi::Value HarlowWrapper::ListRetrievalSessionsInPath(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // No type check comes first: a missing or non-string path makes the string conversion itself
    // fail and throw.
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    const auto [result, sessions] = orlix::rag::ListRetrievalSessions(path, 2);
    // Each session becomes one description at the same index, so the list keeps the order the
    // library returned; no sessions give an empty array.
    Napi::Array list = Napi::Array::New(env, sessions.size());
    for (std::uint32_t i = 0; i < sessions.size(); ++i) {
      SetOwn(list, i, CreateSessionMetaDataObject(env, sessions[i]));
    }
    return Pair(env, ResultCppToNode(env, result), list);
  });
}

Napi::Value HarlowWrapper::EmbeddingModelTokenize(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "EmbeddingModelTokenize");
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    const std::string text = info[0].As<Napi::String>().Utf8Value();
    const bool flag = info[1].As<Napi::Boolean>().Value();
    // Not wrapped in CallReportingThrows as Tokenize is, so an engine exception goes to Guard as
    // it was thrown.
    return Int32Array(env, engine_->EmbeddingModelTokenize(text, flag));
  });
}

Napi::Value HarlowWrapper::EmbeddingModelCountTokens(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "EmbeddingModelCountTokens");
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    return Napi::Number::New(
        env, engine_->EmbeddingModelCountTokens(info[0].As<Napi::String>().Utf8Value()));
  });
}

// Documents and retrieval.

Napi::Value HarlowWrapper::UploadDoc(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "UploadDoc");
    if (!info[0].IsObject() || !info[1].IsObject() || !info[2].IsFunction()) {
      return ThrowTypeError(env, "Invalid arguments");
    }
    // The document and its options are fully converted to C++ records here, because the upload
    // runs on a pool thread where the JavaScript objects cannot be read.
    orlix::shared::StandardDoc doc = StandardDocNodeToCpp(info[0].As<Napi::Object>(), env);
    orlix::rag::DocUploadParams params = DocUploadParamsNodeToCpp(info[1].As<Napi::Object>(), env);
    // From here the worker owns the document and the options, and the returned promise settles
    // only after the last progress report has been delivered.
    return DocUploadWorker::Start(env, info.This().As<Napi::Object>(), this, std::move(doc),
                                  std::move(params), info[2].As<Napi::Function>());
  });
}

Napi::Value HarlowWrapper::StopDocUpload(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "StopDocUpload");
    // The result is that of the stop request alone. An upload that is running still settles its
    // own promise with its own result.
    return ResultCppToNode(env, engine_->StopDocUpload());
  });
}

Napi::Value HarlowWrapper::ClearDocs(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "ClearDocs");
    return ResultCppToNode(env, engine_->ClearDocs());
  });
}

Napi::Value HarlowWrapper::ClearDocById(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "ClearDocById");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    // The engine takes a list of ids; the braces make a list of one.
    return ResultCppToNode(env, engine_->ClearDocsById({info[0].As<Napi::String>().Utf8Value()}));
  });
}

Napi::Value HarlowWrapper::HasDoc(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "HasDoc");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    // Two separate answers: result tells whether the lookup worked, present whether the document
    // was found.
    const auto [result, present] = engine_->HasDoc(info[0].As<Napi::String>().Utf8Value());
    return Pair(env, ResultCppToNode(env, result), Napi::Boolean::New(env, present));
  });
}

Napi::Value HarlowWrapper::Retrieve(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Retrieve");
    if (!info[0].IsString() || !info[1].IsObject()) return ThrowTypeError(env, "Invalid arguments");
    const std::string query = info[0].As<Napi::String>().Utf8Value();
    const orlix::rag::RetrievalParams params =
        RetrievalParamsNodeToCpp(info[1].As<Napi::Object>(), env);
    // Runs on the JavaScript thread and blocks it for the whole query, unlike uploadDoc.
    const auto [result, collection] = engine_->Retrieve(query, params);
    return Pair(env, ResultCppToNode(env, result), RetrievalCollectionCppToNode(env, collection));
  });
}

// Module.

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // Comes first because it stores the environment's AddonData along with the class; what follows
  // only adds plain templates to exports.
  HarlowWrapper::Init(env, exports);
  // Both helpers capture env by reference, so they are for use during this call only. The exported
  // functions below outlive it and take their environment from the callback info instead.
  auto number = [&](double value) { return Napi::Number::New(env, value); };
  auto str = [&](const char* value) { return Napi::String::New(env, value); };

  // A single object made once per environment. Code that changes it changes it for everyone who
  // reads this export, unlike the function exports below, which build a new object for each call.
  Napi::Object prediction_input = Napi::Object::New(env);
  SetOwn(prediction_input, "prompt", str(""));
  SetOwn(prediction_input, "images", Napi::Object::New(env));
  SetOwn(exports, "PredictionInput", prediction_input);

  SetOwn(exports, "PredictionStats", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
           Napi::Env e = info.Env();
           Napi::Object stats = Napi::Object::New(e);
           // All the statistics start as the number 0, so a fresh object already has each of these
           // keys.
           for (const char* key : {"tokensPerSecond", "tokenCount", "promptTokenCount",
                                   "contextLength", "cacheFileSizeBytes"}) {
             SetOwn(stats, key, Napi::Number::New(e, 0));
           }
           return stats;
         }));
  SetOwn(exports, "SamplingOutput", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
           Napi::Env e = info.Env();
           Napi::Object output = Napi::Object::New(e);
           SetOwn(output, "probs", Napi::Array::New(e));
           SetOwn(output, "tok", Napi::Number::New(e, -1));
           SetOwn(output, "stop_string", Napi::String::New(e, ""));
           SetOwn(output, "text_to_send", Napi::String::New(e, ""));
           // 0 is the value that SamplingOutputType below names UNKNOWN.
           SetOwn(output, "type", Napi::Number::New(e, 0));
           return output;
         }));
  Napi::Object types = Napi::Object::New(env);
  const std::pair<const char*, int> kTypes[] = {
      {"UNKNOWN", 0},           {"PREDICTION", 1},
      {"EOS_TOKEN", 2},         {"USER_TOKEN_LIMIT_REACHED", 3},
      {"MULTIBYTE_PENDING", 4}, {"CANDIDATE_STOP_STRING", 5},
      {"STOP_STRING", 6}};
  // The names map to numbers one way only, so JavaScript can compare a type with
  // SamplingOutputType.STOP_STRING, which is 6, but cannot look up a name by its number.
  for (const auto& [name, value] : kTypes) SetOwn(types, name, number(value));
  SetOwn(exports, "SamplingOutputType", types);
  SetOwn(exports, "Result", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
           Napi::Object result = Napi::Object::New(info.Env());
           // Starts at code 0, whereas the failures produced in these bindings use code 1.
           SetOwn(result, "code", Napi::Number::New(info.Env(), 0));
           SetOwn(result, "message", Napi::String::New(info.Env(), ""));
           return result;
         }));
  // Builds a plain object with a message, not an instance of JavaScript's Error, so it has no
  // stack and instanceof Error is false.
  SetOwn(exports, "Error", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
           Napi::Object error = Napi::Object::New(info.Env());
           SetOwn(error, "message", Napi::String::New(info.Env(), ""));
           return error;
         }));
  Napi::Object emb = Napi::Object::New(env);
  // The numeric options all start at 0; the two switches that follow are set separately because
  // they must be booleans.
  for (const char* key : {"n_ctx", "n_batch", "n_gpu_layers", "seed"}) SetOwn(emb, key, number(0));
  SetOwn(emb, "use_mmap", Napi::Boolean::New(env, false));
  SetOwn(emb, "use_mlock", Napi::Boolean::New(env, false));
  SetOwn(exports, "EmbModelLoadParams", emb);
  Napi::Object upload = Napi::Object::New(env);
  SetOwn(upload, "parse_by", number(0));
  SetOwn(upload, "max_words", number(1));
  SetOwn(exports, "DocUploadParams", upload);
  Napi::Object retrieval = Napi::Object::New(env);
  // Like the other option templates this is one shared object, so a caller should copy it before
  // filling in its own values.
  for (const char* key : {"max_num_results", "affinity_threshold", "k_nearest_neighbors"}) {
    SetOwn(retrieval, key, number(0));
  }
  SetOwn(exports, "RetrievalParams", retrieval);
  return exports;
}

// Registered per environment (the main thread's and each worker's), so each has its own
// class and templates.
NODE_API_MODULE(harlow, Init)
