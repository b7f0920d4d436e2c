/*
 * Converts between JavaScript values and native ones in both directions. Arguments are tested and
 * then cast with As, which converts nothing itself; the accessor called after it does the reading.
 * Results are built as fresh objects whose keys are set through SetOwn, with OptionalToNapi
 * supplying the values that may be absent.
 */
#include "value_conversion.h"

namespace vocarin_addon {

bool IsObject(const Napi::Value& value) { return value.IsObject() || value.IsFunction(); }

Napi::Value Read(const Napi::Object& object, const char* key) { return object.Get(key); }

bool IsDefined(const Napi::Value& value) { return !value.IsUndefined(); }

std::string ToUtf8(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }

int32_t ToInt32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }

bool IsFloat32Array(const Napi::Value& value) {
  // The order matters: the element type may be asked only once the value is known to be a typed
  // array.
  return value.IsTypedArray() &&
         value.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array;
}

std::vector<float> CopyFloat32Array(const Napi::Value& value) {
  Napi::Float32Array array = value.As<Napi::Float32Array>();
  const float* data = array.Data();
  // ElementLength counts floats, not bytes, so it can be added to the float pointer directly.
  return std::vector<float>(data, data + array.ElementLength());
}

Napi::Object ResultToNapi(Napi::Env env, const vocarin::Result& result) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "code", Napi::Number::New(env, result.code));
  SetOwn(object, "message", Napi::String::New(env, result.message));
  return object;
}

Napi::Value OptionalToNapi(Napi::Env env, const std::optional<int64_t>& value) {
  if (!value) return env.Undefined();
  // A double holds integers exactly up to 2^53, far beyond 32 bits.
  return Napi::Number::New(env, static_cast<double>(*value));
}

Napi::Object StreamingLiveMetricsToNapi(Napi::Env env, const vocarin::StreamingLiveMetrics& m) {
  Napi::Object object = Napi::Object::New(env);
  // An absent metric still gets its key, holding undefined, so the object has the same four keys
  // every time.
  SetOwn(object, "last_committed_timestamp_ms", OptionalToNapi(env, m.last_committed_timestamp_ms));
  SetOwn(object, "last_processed_timestamp_ms", OptionalToNapi(env, m.last_processed_timestamp_ms));
  SetOwn(object, "asr_model_call_latency_ms", OptionalToNapi(env, m.asr_model_call_latency_ms));
  SetOwn(object, "audio_buffer_length_ms", OptionalToNapi(env, m.audio_buffer_length_ms));
  return object;
}

}  // namespace vocarin_addon
