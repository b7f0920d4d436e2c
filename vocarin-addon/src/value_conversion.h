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
#include "addon_support/own_property.h"
#include "vocarin/asr_engine.h"

namespace vocarin_addon {

// The object test of every argument: an object or a function.
bool IsObject(const Napi::Value& value);

// The key's value, read once (own or inherited; undefined when absent). Each key of a host's
// object is read once and the value read is what is tested and converted: a getter or a Proxy
// that answers differently each time cannot make a test and a use see two values.
Napi::Value Read(const Napi::Object& object, const char* key);

// The defined test: present on the object or its prototype chain, and not undefined (null
// counts). Takes the value Read answered.
bool IsDefined(const Napi::Value& value);

// The value as a UTF-8 string, with the host's string conversion.
std::string ToUtf8(const Napi::Value& value);

// The value with the host's 32-bit integer conversion.
int32_t ToInt32(const Napi::Value& value);

// Throws a TypeError with `message` (the shared helper every add-on uses).
using addon_support::ThrowTypeError;

// Defines a key of an object made for the host as its own property (the shared helper every
// add-on uses): no setter of the host's prototypes runs.
using addon_support::SetOwn;

// Whether `value` is a Float32Array.
bool IsFloat32Array(const Napi::Value& value);

// Copies the elements of a Float32Array view (from its own start, its own length): `value` is
// the array that was tested, and its data and length are taken together as it is copied, once
// every getter of the call has run (one may have detached or shrunk its buffer).
std::vector<float> CopyFloat32Array(const Napi::Value& value);

// {code, message}.
Napi::Object ResultToNapi(Napi::Env env, const vocarin::Result& result);

// The number, or undefined when absent.
Napi::Value OptionalToNapi(Napi::Env env, const std::optional<int64_t>& value);

// The four timestamps and lengths by their field names, each a number or undefined.
Napi::Object StreamingLiveMetricsToNapi(Napi::Env env, const vocarin::StreamingLiveMetrics& m);

}  // namespace vocarin_addon
