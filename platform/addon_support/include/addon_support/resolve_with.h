#pragma once

// How every add-on settles a promise with a value it builds for the host: whatever happens
// while the value is built, the promise settles.

#include <napi.h>

#include <exception>
#include <utility>

namespace addon_support {

// Resolves `deferred` with what `build(env)` answers. When building it throws (a JavaScript
// exception that Node-API reports, a native failure), rejects `deferred` with that exception,
// or with an Error carrying the native text, instead of leaving the promise pending while the
// exception goes elsewhere. Throws only when the environment can no longer settle anything (it
// is ending). JavaScript thread.
template <typename Build>
void ResolveWith(const Napi::Promise::Deferred& deferred, Build&& build) {
  Napi::Env env = deferred.Env();
  Napi::Value rejection;
  try {
    Napi::Value value = std::forward<Build>(build)(env);
    deferred.Resolve(value);
    return;
  } catch (const Napi::Error& error) {
    rejection = error.IsEmpty() ? Napi::Error::New(env).Value() : error.Value();
  } catch (const std::exception& error) {
    rejection = Napi::Error::New(env, error.what()).Value();
  }
  deferred.Reject(rejection);
}

}  // namespace addon_support
