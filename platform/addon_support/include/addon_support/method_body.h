#pragma once

// The two helpers every add-on method body uses: how it refuses its arguments and how a failure
// of its own leaves it. Built with NAPI_CPP_EXCEPTIONS, as every add-on here is.

#include <napi.h>

#include <exception>

namespace addon_support {

// Throws a JavaScript TypeError with `message` (as a Napi::TypeError, which node-addon-api turns
// into the method's exception). Never returns; the return type lets a method body write
// `return ThrowTypeError(env, "...")` where it must return a value.
[[noreturn]] inline Napi::Value ThrowTypeError(Napi::Env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

// Runs a method's body with the method's environment and answers what it returns. A Napi::Error
// passes unchanged; any other std::exception (an allocation that fails, say) leaves as a
// JavaScript Error with its what() instead of escaping into the host. Anything else passes
// unchanged.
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

}  // namespace addon_support
