#include "harlow_bindings.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "cpp_node_conversion.h"
#include "doc_upload_worker.h"
#include "engine_variant.h"
#include "orlix/rag/rag_engine.h"
#include "predict_worker.h"

namespace {

Napi::String Text(Napi::Env env, const std::string& text) {
  return Napi::String::New(env, text.data(), text.size());
}

[[noreturn]] Napi::Value ThrowTypeError(Napi::Env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

// Runs a method's body; a failure other than the binding library's own (an allocation that
// fails, say) leaves as a JavaScript Error instead of escaping into the host.
template <typename Body>
Napi::Value Guard(const Napi::CallbackInfo& info, Body body) {
  try {
    return body(info.Env());
  } catch (const Napi::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Napi::Error::New(info.Env(), e.what());
  }
}

// The absent-engine line of a method, and undefined.
Napi::Value EngineIsNull(Napi::Env env, const char* method) {
  std::cerr << "ERROR: HarlowWrapper::" << method << ": engine is null" << std::endl;
  return env.Undefined();
}

// A single-argument synchronous progress function over a JavaScript callback. It is called
// by the engine on the JavaScript thread before the load returns; an exception the callback
// throws leaves the engine's load and becomes the method's exception.
std::function<void(float)> SyncProgress(Napi::Env env, Napi::Function callback) {
  return [env, callback](float value) {
    callback.Call(env.Undefined(), {Napi::Number::New(env, value)});
  };
}

// Runs an engine operation that may throw anything, turning what it throws into a JavaScript
// Error with the same text (and a standard-error line with `prefix`).
template <typename Operation>
auto CallReportingThrows(Napi::Env env, const char* method, Operation operation) {
  const std::string prefix = std::string("[Harlow bindings] HarlowWrapper::") + method;
  try {
    return operation();
  } catch (const std::exception& e) {
    std::cerr << prefix << " - caught exception: " << e.what() << std::endl;
    throw Napi::Error::New(env, e.what());
  } catch (const std::string& text) {
    std::cerr << prefix << " - caught exception: " << text << std::endl;
    throw Napi::Error::New(env, text);
  } catch (const char* text) {
    std::cerr << prefix << " - caught exception: " << text << std::endl;
    throw Napi::Error::New(env, text);
  } catch (...) {
    std::cerr << prefix << " - caught unknown exception" << std::endl;
    throw Napi::Error::New(env, "Unknown exception during tokenize.");
  }
}

Napi::Array Int32Array(Napi::Env env, const std::vector<std::int32_t>& values) {
  Napi::Array array = Napi::Array::New(env, values.size());
  for (std::uint32_t i = 0; i < values.size(); ++i) array.Set(i, Napi::Number::New(env, values[i]));
  return array;
}

Napi::Array Pair(Napi::Env env, Napi::Value first, Napi::Value second) {
  Napi::Array pair = Napi::Array::New(env, 2);
  pair.Set(0u, first);
  pair.Set(1u, second);
  return pair;
}

Napi::Object CitedTextCppToNode(Napi::Env env, const orlix::shared::CitedText& cited,
                                const std::string* source_id) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("text", Text(env, cited.text));
  if (source_id != nullptr) object.Set("source_id", Text(env, *source_id));
  object.Set("start_line_number", Napi::Number::New(env, cited.start_line_number));
  object.Set("end_line_number", Napi::Number::New(env, cited.end_line_number));
  object.Set("start_char_number", Napi::Number::New(env, cited.start_char_number));
  object.Set("end_char_number", Napi::Number::New(env, cited.end_char_number));
  return object;
}

const char* ParseByName(std::int32_t parse_by) {
  switch (parse_by) {
    case orlix::rag::LINE:
      return "line";
    case orlix::rag::REGEX:
      return "regex";
    case orlix::rag::TEXT_BETWEEN_WHITESPACE:
      return "text_between_whitespace";
    default:
      return "num_words";
  }
}

}  // namespace

Napi::Value CreateSessionMetaDataObject(Napi::Env env, const orlix::rag::SessionMetaData& meta) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("session_name", Text(env, meta.session_name));
  object.Set("working_directory", Text(env, meta.working_directory));
  object.Set("session_id", Text(env, meta.session_id));
  object.Set("session_data_size_bytes",
             Napi::Number::New(env, static_cast<double>(meta.session_data_size_bytes)));
  object.Set("session_data_rel_path", Text(env, meta.session_data_rel_path));
  const orlix::rag::EmbModelLoadParams& e = meta.embd_model_load_params;
  Napi::Object load = Napi::Object::New(env);
  load.Set("n_ctx", Napi::Number::New(env, e.n_ctx));
  load.Set("n_batch", Napi::Number::New(env, e.n_batch));
  load.Set("n_gpu_layers", Napi::Number::New(env, e.n_gpu_layers));
  load.Set("model_path", Text(env, e.model_path));
  load.Set("seed", Napi::Number::New(env, e.seed));
  load.Set("use_mmap", Napi::Boolean::New(env, e.use_mmap));
  load.Set("use_mlock", Napi::Boolean::New(env, e.use_mlock));
  object.Set("embd_model_load_params", load);
  Napi::Object docs = Napi::Object::New(env);
  for (const auto& [doc_id, doc] : meta.processed_docs) {
    Napi::Object params = Napi::Object::New(env);
    params.Set("parse_by", ParseByName(doc.params.parse_by));
    params.Set("max_words", Napi::Number::New(env, doc.params.max_words));
    params.Set("regex", doc.params.regex ? Napi::Value(Text(env, *doc.params.regex)) : env.Null());
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("in_memory_size_bytes",
              Napi::Number::New(env, static_cast<double>(doc.in_memory_size_bytes)));
    entry.Set("params", params);
    // Document ids are the host's data: each becomes an own data property, so an id such as
    // "__proto__" is kept as a key instead of replacing the object's prototype.
    docs.DefineProperty(
        Napi::PropertyDescriptor::Value(Text(env, doc_id), entry, napi_default_jsproperty));
  }
  object.Set("processed_docs", docs);
  return object;
}

AddonData* CreateAddonData(Napi::Env env, Napi::Function constructor) {
  static constexpr const char kOutputBuilder[] = R"((function (callback, id, text, logProb,
      fromDraft, stopString, textToSend, switchId, type) {
    'use strict';
    const token = () => {
      const t = { id, text };
      if (logProb !== undefined) t.log_prob = logProb;
      if (fromDraft !== undefined) t.fromDraft = fromDraft;
      return t;
    };
    const output = { tokens: [token()], token: token() };
    if (stopString !== undefined) output.stop_string = stopString;
    if (textToSend !== undefined) output.text_to_send = textToSend;
    if (switchId !== undefined) output.samplingSwitchId = switchId;
    output.type = type;
    callback(output);
  }))";
  napi_value script = Napi::String::New(env, kOutputBuilder);
  napi_value builder = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, script, &builder), nullptr);
  auto* data = new AddonData(env);
  data->constructor = Napi::Persistent(constructor);
  data->output_builder = Napi::Persistent(Napi::Function(env, builder));
  return data;
}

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
  env.SetInstanceData<AddonData>(CreateAddonData(env, constructor));
  exports.Set("Harlow", constructor);
  return exports;
}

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
    std::lock_guard lock(error_mu_);
    std::swap(handler, error_handler_);
  }
  // Does nothing when the environment's end has finalised it already.
  handler.Release();
  // The engine joins its own threads; reports it makes meanwhile find no handler.
  engine_.reset();
}

void HarlowWrapper::ReportError(const harlow::Error& error) {
  auto item = std::make_unique<std::string>(error.message);
  std::lock_guard lock(error_mu_);
  if (error_handler_.Call(std::move(item), napi_tsfn_blocking)) return;
  std::cerr << "[Harlow bindings] Failed to call the error handler" << std::endl;
}

// Model operations.

Napi::Value HarlowWrapper::LoadModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    return ResultCppToNode(env, engine_->LoadModel(info[0].As<Napi::String>().Utf8Value()));
  });
}

Napi::Value HarlowWrapper::LoadModelWithConfig(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    std::cout << "[Harlow bindings] LoadModelWithConfig" << std::endl;
    if (info.Length() < 3 || !info[0].IsString() || !info[1].IsObject() || !info[2].IsFunction()) {
      return ThrowTypeError(env, "Invalid arguments");
    }
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    harlow::LoadParams params;
    try {
      params = LoadParamsNodeToCpp(info[1].As<Napi::Object>(), env);
    } catch (const std::exception& e) {
      throw Napi::TypeError::New(env, e.what());
    }
    std::cout << "Model path: " << path << std::endl;
    const harlow::Result result = engine_->LoadModel(
        path, std::move(params), SyncProgress(env, info[2].As<Napi::Function>()));
    std::cout << "Done loading model: " << result.message << std::endl;
    return ResultCppToNode(env, result);
  });
}

Napi::Value HarlowWrapper::GetRuntimeLoadInfo(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    Napi::Object object = Napi::Object::New(env);
    if (auto length = engine_->GetRuntimeLoadInfo()) {
      object.Set("contextLength", Napi::Number::New(env, *length));
    }
    return object;
  });
}

Napi::Value HarlowWrapper::SetErrorHandler(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsFunction()) return ThrowTypeError(env, "Expected a function as argument");
    ErrorHandlerFn previous =
        ErrorHandlerFn::Create(env, info[0].As<Napi::Function>(), "ErrorHandler",
                               [](Napi::Env env, Napi::Function handler, std::string* message) {
                                 handler.Call(env.Undefined(), {Text(env, *message)});
                               });
    {
      std::lock_guard lock(error_mu_);
      std::swap(previous, error_handler_);
    }
    previous.Release();
    engine_->SetErrorHandler([this](const harlow::Error& error) { ReportError(error); });
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::Throttle(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsNumber()) return ThrowTypeError(env, "Expected a number as argument");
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
    if (engine_) engine_->UnloadDraftModel();
    return env.Undefined();
  });
}

Napi::Value HarlowWrapper::LoadVisionModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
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
    if (!engine_) return ResultCppToNode(env, harlow::Result{1, "Engine is not initialized"});
    return ResultCppToNode(env, engine_->Unload());
  });
}

Napi::Value HarlowWrapper::StopGenerating(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "StopGenerating");
    if (info[0].IsUndefined() || info[0].IsNull()) {
      engine_->StopGenerating();
    } else if (info[0].IsString()) {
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
    std::cout << "[Harlow bindings] Start" << std::endl;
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
    if (!info[0].IsObject() || !info[1].IsObject() || !info[2].IsObject() ||
        !info[3].IsFunction() || !info[4].IsFunction()) {
      return ThrowTypeError(env,
                            "Expected (object, object, object, function, function) as arguments");
    }
    const Napi::Object input_object = info[0].As<Napi::Object>();
    const Napi::Object inference = info[1].As<Napi::Object>();
    const Napi::Object config_object = info[2].As<Napi::Object>();

    harlow::PredictionInput input;
    if (!input_object.Has("prompt")) return ThrowTypeError(env, "Expected predictionInput.prompt");
    input.prompt = input_object.Get("prompt").As<Napi::String>().Utf8Value();
    if (input_object.Has("images")) {
      const Napi::Object images = input_object.Get("images").As<Napi::Object>();
      const Napi::Array names = images.GetPropertyNames();
      for (std::uint32_t i = 0; i < names.Length(); ++i) {
        const Napi::Value name = names.Get(i);
        if (!name.IsString()) return ThrowTypeError(env, "Image keys must be strings");
        const Napi::Value value = images.Get(name);
        if (!value.IsString()) return ThrowTypeError(env, "Image values must be strings");
        const std::string id = name.As<Napi::String>().Utf8Value();
        std::cout << "[Harlow bindings] Predict: image id: " << id << std::endl;
        input.images[id] = value.As<Napi::String>().Utf8Value();
      }
      if (!input.images.empty()) {
        std::cout << "[Harlow bindings] Predict: images.size() > 0" << std::endl;
      }
    }

    harlow::PredictionConfig config;
    if (inference.Has("version")) {
      const std::int32_t version = inference.Get("version").As<Napi::Number>().Int32Value();
      if (version == 1) {
        config.inference_params = InferenceParamsNodeV1ToCpp(inference, env);
      } else if (version == 2) {
        config.inference_params = InferenceParamsNodeV2ToCpp(inference, env);
      } else {
        throw Napi::TypeError::New(env,
                                   "Invalid inference params version: " + std::to_string(version));
      }
    } else {
      config.inference_params = InferenceParamsNodeV0ToCpp(inference, env);
    }
    auto present = [&](const char* key) {
      return config_object.Has(key) && !config_object.Get(key).IsUndefined();
    };
    if (config_object.Has("prompt_cache_all")) {
      config.prompt_cache_all = config_object.Get("prompt_cache_all").As<Napi::Boolean>().Value();
    }
    if (config_object.Has("prompt_cache_ro")) {
      config.prompt_cache_ro = config_object.Get("prompt_cache_ro").As<Napi::Boolean>().Value();
    }
    if (present("path_prompt_cache")) {
      config.path_prompt_cache =
          config_object.Get("path_prompt_cache").As<Napi::String>().Utf8Value();
    }
    if (present("context_overflow_policy")) {
      const std::int32_t policy =
          config_object.Get("context_overflow_policy").As<Napi::Number>().Int32Value();
      if (static_cast<std::uint32_t>(policy) > 2) {
        return ThrowTypeError(env, "Invalid context overflow policy");
      }
      config.context_overflow_policy = policy;
    }
    for (auto [key, field] : {std::pair{"session_id", &config.session_id},
                              std::pair{"request_id", &config.request_id}}) {
      if (present(key) && !config_object.Get(key).IsNull()) {
        *field = config_object.Get(key).As<Napi::String>().Utf8Value();
      }
    }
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
    const bool flag = info[1].As<Napi::Boolean>().Value();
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
    const std::int32_t count =
        CallReportingThrows(env, "CountTokens", [&] { return engine_->CountTokens(text); });
    return Napi::Number::New(env, count);
  });
}

Napi::Value HarlowWrapper::Detokenize(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Detokenize");
    if (!info[0].IsArray()) return ThrowTypeError(env, "Expected an array of tokens as argument");
    const Napi::Array array = info[0].As<Napi::Array>();
    std::vector<std::int32_t> tokens;
    for (std::uint32_t i = 0; i < array.Length(); ++i) {
      tokens.push_back(array.Get(i).As<Napi::Number>().Int32Value());
    }
    // The engine turns one token into text; with none there is nothing to ask it.
    if (tokens.empty()) return Napi::String::New(env, "");
    return Text(env, engine_->Detokenize(tokens.front()));
  });
}

Napi::Value HarlowWrapper::QueryModelMetadata(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "QueryModelMetadata");
    if (!info[0].IsString()) return ThrowTypeError(env, "Expected a string as argument");
    const auto value = engine_->QueryModelMetadata(info[0].As<Napi::String>().Utf8Value());
    return value ? Napi::Value(Text(env, *value)) : env.Null();
  });
}

// Embedding model and retrieval sessions.

Napi::Value HarlowWrapper::LoadEmbeddingModel(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    std::cout << "[Harlow bindings] LoadEmbeddingModel" << std::endl;
    if (!info[0].IsObject() || !info[1].IsFunction()) {
      std::cerr << "ERROR: HarlowWrapper::LoadEmbeddingModel: Invalid arguments" << std::endl;
      return ThrowTypeError(env, "Invalid arguments 1");
    }
    std::cout << "[Harlow bindings] LoadEmbeddingModel" << std::endl;
    const Napi::Object options = info[0].As<Napi::Object>();
    orlix::rag::EmbModelLoadParams params;
    if (options.Has("model_path")) {
      params.model_path = options.Get("model_path").As<Napi::String>().Utf8Value();
    }
    for (auto [key, field] :
         {std::pair{"n_ctx", &params.n_ctx}, std::pair{"n_batch", &params.n_batch},
          std::pair{"n_gpu_layers", &params.n_gpu_layers}}) {
      if (options.Has(key)) *field = options.Get(key).As<Napi::Number>().Int32Value();
    }
    if (options.Has("seed")) params.seed = options.Get("seed").As<Napi::Number>().Uint32Value();
    for (auto [key, field] :
         {std::pair{"use_mmap", &params.use_mmap}, std::pair{"use_mlock", &params.use_mlock},
          std::pair{"force_model_overwrite", &params.force_model_overwrite}}) {
      if (options.Has(key)) *field = options.Get(key).As<Napi::Boolean>().Value();
    }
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
    return path ? Napi::Value(Text(env, *path)) : env.Null();
  });
}

Napi::Value HarlowWrapper::EmbedString(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "EmbedString");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    const auto [result, vector] = engine_->EmbedString(info[0].As<Napi::String>().Utf8Value());
    Napi::Array values = Napi::Array::New(env, vector.size());
    for (std::uint32_t i = 0; i < vector.size(); ++i)
      values.Set(i, Napi::Number::New(env, vector[i]));
    return Pair(env, ResultCppToNode(env, result), values);
  });
}

Napi::Value HarlowWrapper::NewRetrievalSession(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "NewRetrievalSession");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    std::optional<std::string> name;
    if (info.Length() > 1 && info[1].IsString()) name = info[1].As<Napi::String>().Utf8Value();
    const auto [result, id] =
        engine_->NewRetrievalSession(info[0].As<Napi::String>().Utf8Value(), std::move(name));
    return Pair(env, ResultCppToNode(env, result), Text(env, id));
  });
}

Napi::Value HarlowWrapper::GetCurrentRetrievalSession(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "GetCurrentRetrievalSession");
    const auto [result, meta] = engine_->GetCurrentRetrievalSession();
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
    const bool flag = info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
    std::cout << "[HarlowWrapper::LoadRetrievalSession] LoadRetrievalSession" << std::endl;
    const auto [result, meta] =
        engine_->LoadRetrievalSession(info[0].As<Napi::String>().Utf8Value(), flag);
    return Pair(env, ResultCppToNode(env, result), CreateSessionMetaDataObject(env, meta));
  });
}

Napi::Value HarlowWrapper::ListRetrievalSessionsInPath(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    const auto [result, sessions] = orlix::rag::ListRetrievalSessions(path, 2);
    Napi::Array list = Napi::Array::New(env, sessions.size());
    for (std::uint32_t i = 0; i < sessions.size(); ++i) {
      list.Set(i, CreateSessionMetaDataObject(env, sessions[i]));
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
    const Napi::Object doc_object = info[0].As<Napi::Object>();
    const Napi::Object params_object = info[1].As<Napi::Object>();
    orlix::shared::StandardDoc doc;
    if (doc_object.Has("doc_id"))
      doc.doc_id = doc_object.Get("doc_id").As<Napi::String>().Utf8Value();
    if (doc_object.Has("text")) doc.text = doc_object.Get("text").As<Napi::String>().Utf8Value();
    orlix::rag::DocUploadParams params;
    if (params_object.Has("parse_by")) {
      const std::string name = params_object.Get("parse_by").As<Napi::String>().Utf8Value();
      if (name == "line") {
        params.parse_by = orlix::rag::LINE;
      } else if (name == "num_words") {
        params.parse_by = orlix::rag::NUM_WORDS;
      } else if (name == "regex") {
        params.parse_by = orlix::rag::REGEX;
      } else if (name == "text_between_whitespace") {
        params.parse_by = orlix::rag::TEXT_BETWEEN_WHITESPACE;
      } else {
        return ThrowTypeError(env, "Invalid parse_by");
      }
    }
    auto present = [&](const char* key) {
      return params_object.Has(key) && !params_object.Get(key).IsUndefined();
    };
    if (present("max_words")) {
      params.max_words = params_object.Get("max_words").As<Napi::Number>().Int32Value();
    }
    if (present("regex")) {
      std::string pattern = params_object.Get("regex").As<Napi::String>().Utf8Value();
      if (!pattern.empty()) params.regex = std::move(pattern);
    }
    return DocUploadWorker::Start(env, info.This().As<Napi::Object>(), this, std::move(doc),
                                  std::move(params), info[2].As<Napi::Function>());
  });
}

Napi::Value HarlowWrapper::StopDocUpload(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "StopDocUpload");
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
    return ResultCppToNode(env, engine_->ClearDocsById({info[0].As<Napi::String>().Utf8Value()}));
  });
}

Napi::Value HarlowWrapper::HasDoc(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "HasDoc");
    if (!info[0].IsString()) return ThrowTypeError(env, "Invalid arguments");
    const auto [result, present] = engine_->HasDoc(info[0].As<Napi::String>().Utf8Value());
    return Pair(env, ResultCppToNode(env, result), Napi::Boolean::New(env, present));
  });
}

Napi::Value HarlowWrapper::Retrieve(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    if (!engine_) return EngineIsNull(env, "Retrieve");
    if (!info[0].IsString() || !info[1].IsObject()) return ThrowTypeError(env, "Invalid arguments");
    const std::string query = info[0].As<Napi::String>().Utf8Value();
    const Napi::Object options = info[1].As<Napi::Object>();
    orlix::rag::RetrievalParams params;
    if (options.Has("max_num_results")) {
      params.max_num_results = options.Get("max_num_results").As<Napi::Number>().Int32Value();
    }
    if (options.Has("affinity_threshold")) {
      params.affinity_threshold =
          static_cast<float>(options.Get("affinity_threshold").As<Napi::Number>().DoubleValue());
    }
    if (options.Has("k_nearest_neighbors")) {
      params.k_nearest_neighbors =
          options.Get("k_nearest_neighbors").As<Napi::Number>().Int32Value();
    }
    const auto [result, collection] = engine_->Retrieve(query, params);
    Napi::Array hits = Napi::Array::New(env, collection.retrievals.size());
    for (std::uint32_t i = 0; i < collection.retrievals.size(); ++i) {
      const orlix::rag::RetrievalObject& hit = collection.retrievals[i];
      Napi::Object object = Napi::Object::New(env);
      object.Set("doc_id", Text(env, hit.doc_id));
      object.Set("chunk_idx", Napi::Number::New(env, hit.chunk_idx));
      object.Set("affinity_score", Napi::Number::New(env, hit.affinity_score));
      object.Set("cited_text", CitedTextCppToNode(env, hit.cited_text, &hit.doc_id));
      for (auto [key, list] : {std::pair{"before_neighbors", &hit.before_neighbors},
                               std::pair{"after_neighbors", &hit.after_neighbors}}) {
        Napi::Array neighbours = Napi::Array::New(env, list->size());
        for (std::uint32_t n = 0; n < list->size(); ++n) {
          neighbours.Set(n, CitedTextCppToNode(env, (*list)[n], nullptr));
        }
        object.Set(key, neighbours);
      }
      hits.Set(i, object);
    }
    Napi::Object payload = Napi::Object::New(env);
    payload.Set("retrievals", hits);
    return Pair(env, ResultCppToNode(env, result), payload);
  });
}

// Module.

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  HarlowWrapper::Init(env, exports);
  auto number = [&](double value) { return Napi::Number::New(env, value); };
  auto str = [&](const char* value) { return Napi::String::New(env, value); };

  Napi::Object prediction_input = Napi::Object::New(env);
  prediction_input.Set("prompt", str(""));
  prediction_input.Set("images", Napi::Object::New(env));
  exports.Set("PredictionInput", prediction_input);

  exports.Set("PredictionStats", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
                Napi::Env e = info.Env();
                Napi::Object stats = Napi::Object::New(e);
                for (const char* key : {"tokensPerSecond", "tokenCount", "promptTokenCount",
                                        "contextLength", "cacheFileSizeBytes"}) {
                  stats.Set(key, Napi::Number::New(e, 0));
                }
                return stats;
              }));
  exports.Set("SamplingOutput", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
                Napi::Env e = info.Env();
                Napi::Object output = Napi::Object::New(e);
                output.Set("probs", Napi::Array::New(e));
                output.Set("tok", Napi::Number::New(e, -1));
                output.Set("stop_string", Napi::String::New(e, ""));
                output.Set("text_to_send", Napi::String::New(e, ""));
                output.Set("type", Napi::Number::New(e, 0));
                return output;
              }));
  Napi::Object types = Napi::Object::New(env);
  const std::pair<const char*, int> kTypes[] = {
      {"UNKNOWN", 0},           {"PREDICTION", 1},
      {"EOS_TOKEN", 2},         {"USER_TOKEN_LIMIT_REACHED", 3},
      {"MULTIBYTE_PENDING", 4}, {"CANDIDATE_STOP_STRING", 5},
      {"STOP_STRING", 6}};
  for (const auto& [name, value] : kTypes) types.Set(name, number(value));
  exports.Set("SamplingOutputType", types);
  exports.Set("Result", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
                Napi::Object result = Napi::Object::New(info.Env());
                result.Set("code", Napi::Number::New(info.Env(), 0));
                result.Set("message", Napi::String::New(info.Env(), ""));
                return result;
              }));
  exports.Set("Error", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
                Napi::Object error = Napi::Object::New(info.Env());
                error.Set("message", Napi::String::New(info.Env(), ""));
                return error;
              }));
  Napi::Object emb = Napi::Object::New(env);
  for (const char* key : {"n_ctx", "n_batch", "n_gpu_layers", "seed"}) emb.Set(key, number(0));
  emb.Set("use_mmap", Napi::Boolean::New(env, false));
  emb.Set("use_mlock", Napi::Boolean::New(env, false));
  exports.Set("EmbModelLoadParams", emb);
  Napi::Object upload = Napi::Object::New(env);
  upload.Set("parse_by", number(0));
  upload.Set("max_words", number(1));
  exports.Set("DocUploadParams", upload);
  Napi::Object retrieval = Napi::Object::New(env);
  for (const char* key : {"max_num_results", "affinity_threshold", "k_nearest_neighbors"}) {
    retrieval.Set(key, number(0));
  }
  exports.Set("RetrievalParams", retrieval);
  return exports;
}

// Registered per environment (the main thread's and each worker's), so each has its own
// class and templates.
NODE_API_MODULE(harlow, Init)
