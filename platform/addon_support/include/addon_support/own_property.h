#pragma once

// How every add-on puts a value on an object it builds for the host (a result, a record, an
// event). Napi::Object::Set assigns, and an assignment to a key the new object does not have
// yet runs whatever setter the host's prototype chain holds for it (Object.prototype for a
// plain object, Array.prototype for an index): the value may never land, and the setter may
// throw. SetOwn defines the key on the object itself, as an object or array literal does, so the
// host's prototypes take no part in what the add-on answers.

#include <js_native_api.h>
#include <napi.h>

#include <cstdint>
#include <string>

namespace addon_support {

namespace internal {

// Node-API names a property by a string or a symbol only: an index or a number read at run time
// is named by its decimal text, as JavaScript names it.
inline void DefineOwn(const Napi::Object& object, const char* name, napi_value key,
                      napi_value value) {
  napi_env env = object.Env();
  if (key != nullptr) {
    napi_valuetype type = napi_undefined;
    NAPI_THROW_IF_FAILED_VOID(env, napi_typeof(env, key, &type));
    if (type == napi_number) NAPI_THROW_IF_FAILED_VOID(env, napi_coerce_to_string(env, key, &key));
  }
  napi_property_descriptor descriptor{
      name, key, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_properties(env, object, 1, &descriptor));
}

}  // namespace internal

// Defines `key` on `object` as an own data property (writable, enumerable, configurable) holding
// `value`: a Napi::Value or napi_value, or anything Napi::Value::From converts (bool, numbers,
// const char*, std::string). Throws a Napi::Error only when Node-API refuses (the environment is
// ending).
template <typename T>
void SetOwn(const Napi::Object& object, const char* key, const T& value) {
  internal::DefineOwn(object, key, nullptr, Napi::Value::From(object.Env(), value));
}

// The same for a key given as a JavaScript value (a string read at run time, say; a number
// names the property by its decimal text).
template <typename T>
void SetOwn(const Napi::Object& object, napi_value key, const T& value) {
  internal::DefineOwn(object, nullptr, key, Napi::Value::From(object.Env(), value));
}

// The same for an array element: `index` becomes an own element of `array` (and its length
// grows past it, as an assignment would make it).
template <typename T>
void SetOwn(const Napi::Object& array, std::uint32_t index, const T& value) {
  const std::string name = std::to_string(index);
  internal::DefineOwn(array, name.c_str(), nullptr, Napi::Value::From(array.Env(), value));
}

}  // namespace addon_support
