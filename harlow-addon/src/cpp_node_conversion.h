#pragma once

// Conversion of the host's option objects into the engine's records (the ...NodeToCpp
// readers) and of the engine's records into plain JavaScript values (...CppToNode, every key
// and element an own property: the host's prototypes take no part in them).
//
// Readers: a key counts as present when the `in` operator finds it (own or inherited); each
// key is tested and fetched once and an array's length read once, and what was read is what is
// checked and converted; a missing key keeps the record's default; a present key must hold a
// value of the right kind, and only the keys documented as nullable treat undefined (or null)
// as missing; unknown keys are ignored; the first failure throws and nothing reaches the
// engine. Node-API failures
// throw Napi::Error built from the host's last error (TypeError for an expected number,
// string, boolean or object).

#include <napi.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "harlow/inference_params.h"
#include "harlow/load_params.h"
#include "harlow/prediction.h"
#include "harlow/result.h"
#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

// Load options. Throws Napi::Error / Napi::TypeError, or std::runtime_error for an invalid
// split mode.
harlow::LoadParams LoadParamsNodeToCpp(const Napi::Object& options, Napi::Env env);
harlow::LoadSpeculativeDecodingParams LoadSpeculativeDecodingNodeToCpp(const Napi::Object& value,
                                                                       Napi::Env env);
// ggml tensor-type number of a cache type name; unknown names give 1 (f16).
std::int32_t CacheTypeFromString(const std::string& name);
// Throws std::invalid_argument for names other than singleGpu, layer, row and tensor.
std::int32_t SplitModeFromString(const std::string& name);

// Sampling options in the snake_case spelling (keys on the inference options themselves) and
// in the camelCase one ("sampling" and each switch's "samplingParams").
harlow::SamplingParams SamplingParamsNodeToCpp(const Napi::Object& options, Napi::Env env);
harlow::SamplingParams SamplingParamsNodeV0ToCpp(const Napi::Object& options, Napi::Env env);
std::vector<harlow::LogitBias> LogitBiasNodeToCpp(const Napi::Object& biases, Napi::Env env);
harlow::StructuredOutputParams StructuredOutputParamsNodeToCpp(const Napi::Object& value,
                                                               Napi::Env env);

// Inference options by version: none, 1 and 2.
harlow::InferenceParams InferenceParamsNodeV0ToCpp(const Napi::Object& options, Napi::Env env);
harlow::InferenceParams GetCommonInferenceParamsV1AndV2(const Napi::Object& options, Napi::Env env);
harlow::InferenceParams InferenceParamsNodeV1ToCpp(const Napi::Object& options, Napi::Env env);
harlow::InferenceParams InferenceParamsNodeV2ToCpp(const Napi::Object& options, Napi::Env env);
std::unordered_map<std::string, harlow::SamplingSwitchConfig> SamplingSwitchArrayNodeToCpp(
    const Napi::Array& switches, Napi::Env env);
harlow::LazyGrammarConfig LazyGrammarNodeToCpp(const Napi::Object& value, Napi::Env env);
harlow::SpeculativeDecodingParams SpeculativeDecodingNodeToCpp(const Napi::Object& value,
                                                               Napi::Env env);
harlow::SpeculativeDecodingParams SpeculativeDecodingNodeV1ToCpp(const Napi::Object& value,
                                                                 Napi::Env env);

// A prediction's input {prompt, images}: "prompt" is required (TypeError "Expected
// predictionInput.prompt"); each image is a string keyed by its id, and each id read is written
// to standard output, then one line when there was any image.
harlow::PredictionInput PredictionInputNodeToCpp(const Napi::Object& input, Napi::Env env);
// Inference options by their "version": absent reads the unversioned keys, 1 and 2 their
// versions; any other throws TypeError "Invalid inference params version: N".
harlow::InferenceParams InferenceParamsNodeToCpp(const Napi::Object& options, Napi::Env env);
// A prediction's options: its inference options, then the configuration's keys. An undefined
// path, policy or id counts as missing (and a null id too); a policy outside 0 to 2 throws
// TypeError "Invalid context overflow policy".
harlow::PredictionConfig PredictionConfigNodeToCpp(const Napi::Object& inference,
                                                   const Napi::Object& config, Napi::Env env);

// Token ids, each with the host's 32-bit integer conversion, in index order.
std::vector<std::int32_t> TokensNodeToCpp(const Napi::Array& tokens);

// Retrieval options. A "parse_by" other than the four chunking names throws TypeError "Invalid
// parse_by"; an undefined "max_words" or "regex" counts as missing, and an empty regex too.
orlix::rag::EmbModelLoadParams EmbModelLoadParamsNodeToCpp(const Napi::Object& options,
                                                           Napi::Env env);
orlix::shared::StandardDoc StandardDocNodeToCpp(const Napi::Object& doc, Napi::Env env);
orlix::rag::DocUploadParams DocUploadParamsNodeToCpp(const Napi::Object& params, Napi::Env env);
orlix::rag::RetrievalParams RetrievalParamsNodeToCpp(const Napi::Object& options, Napi::Env env);

// {code, message}, for the results of the model and of the retrieval operations.
// A JavaScript string of every byte of `text`, NULs included.
Napi::String TextCppToNode(Napi::Env env, const std::string& text);
Napi::Object ResultCppToNode(Napi::Env env, const harlow::Result& result);
Napi::Object ResultCppToNode(Napi::Env env, const orlix::rag::Result& result);
Napi::Object TokenCppToNode(Napi::Env env, const harlow::Token& token);
Napi::Object SamplingOutputCppToNode(Napi::Env env, const harlow::SamplingOutput& output);
Napi::Value EventPayloadCppToNode(Napi::Env env, const harlow::EventPayload& payload);
Napi::Object PredictionStatsCppToNode(Napi::Env env, const harlow::PredictionStats& stats);

// A session's description: its files, its embedding model's load options and its documents
// (each id an own property, whatever its name) with their chunking options.
Napi::Value CreateSessionMetaDataObject(Napi::Env env, const orlix::rag::SessionMetaData& meta);
// A query's answer {retrievals: [...]}, each hit with its cited text and neighbours.
Napi::Object RetrievalCollectionCppToNode(Napi::Env env,
                                          const orlix::rag::RetrievalCollection& collection);
