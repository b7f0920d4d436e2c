#pragma once
// Reading JavaScript arguments and making JavaScript result objects. Every function runs on the
// JavaScript thread. A value of the wrong JavaScript type fails in the host's conversion, which
// throws the host's own TypeError.

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addon_support/method_body.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

// The object test of every argument: an object or a function.
bool IsObject(const Napi::Value& value);

// Present on the object or its prototype chain, and not undefined (null counts).
bool HasDefined(const Napi::Object& object, const char* key);

// The key's value as a UTF-8 string.
std::string ReadString(const Napi::Object& object, const char* key);

// The key's value with the host's 32-bit integer conversion.
int32_t ReadInt32(const Napi::Object& object, const char* key);

// Throws a TypeError with `message` (the shared helper every add-on uses).
using addon_support::ThrowTypeError;

// Whether `value` is a Float32Array.
bool IsFloat32Array(const Napi::Value& value);

// Copies the elements of a Float32Array view (from its own start, its own length).
std::vector<float> CopyFloat32Array(const Napi::Value& value);

// {code, message}.
Napi::Object ResultToNapi(Napi::Env env, const vocarin::Result& result);

// The number, or undefined when absent.
Napi::Value OptionalToNapi(Napi::Env env, const std::optional<int64_t>& value);

// The four timestamps and lengths by their field names, each a number or undefined.
Napi::Object StreamingLiveMetricsToNapi(Napi::Env env, const vocarin::StreamingLiveMetrics& m);

}  // namespace vocarin_addon
