#pragma once

// Calls from native code into JavaScript outside any JavaScript caller: the dispatch of a
// thread-safe function, its finaliser, a cleanup hook. Nothing thrown there may leave through
// Node's C frames (the process would abort), and an environment that is ending (a worker being
// terminated or exiting, the process exiting) must not be handed an exception.

#include <js_native_api.h>
#include <napi.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace addon_support {

// What became of one call into JavaScript.
enum class CallOutcome {
  kDelivered,  // the body ran to its end
  kThrew,      // the body threw and the host was told (see ThrowReport)
  kDropped,    // the environment is ending or gone: nothing was reported
};

// How the exception of a body that throws reaches the host.
enum class ThrowReport {
  // As an uncaught exception of the host (napi_fatal_exception): its 'uncaughtException'
  // handling decides, exactly as for an exception thrown by a timer's callback.
  kUncaughtException,
  // Not at all: the caller writes its own line from the message CallIntoJs hands back.
  kToCaller,
};

// The result of CallIntoJs: the outcome, and for kThrew the text of what was thrown (see
// internal::TextOf; with kUncaughtException, only a native exception's text).
struct CallResult {
  CallOutcome outcome = CallOutcome::kDelivered;
  std::string message;
};

namespace internal {

// True when `env` may still run JavaScript. Node refuses every call that could run JavaScript
// (napi_throw among them) with napi_pending_exception, or napi_cannot_run_js, once the
// environment has begun to end; the probe's exception is cleared at once. Call with no
// exception pending.
inline bool CanRunJs(napi_env env) {
  napi_value probe = nullptr;
  if (napi_get_undefined(env, &probe) != napi_ok) return false;
  if (napi_throw(env, probe) != napi_ok) return false;
  napi_value cleared = nullptr;
  napi_get_and_clear_last_exception(env, &cleared);
  return true;
}

// The pending JavaScript exception, cleared; null when none is pending.
inline napi_value TakePendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return nullptr;
  return exception;
}

// A new JavaScript Error with `message`; null when it cannot be made.
inline napi_value MakeError(napi_env env, const std::string& message) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_error(env, nullptr, text, &error) != napi_ok) {
    return nullptr;
  }
  return error;
}

// The UTF-8 text of a JavaScript string value; "" when it is not one.
inline std::string Utf8Of(napi_env env, napi_value text) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) return {};
  std::string out(length, '\0');
  if (napi_get_value_string_utf8(env, text, out.data(), length + 1, &length) != napi_ok) return {};
  out.resize(length);
  return out;
}

// String(value), as JavaScript forms it (symbols included); false when that throws or cannot
// run.
inline bool StringOf(napi_env env, napi_value value, std::string& text) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  napi_value string = nullptr;
  if (type != napi_object && type != napi_function && type != napi_symbol) {
    // A primitive's own text: nothing of the host runs.
    if (napi_coerce_to_string(env, value, &string) != napi_ok) return false;
  } else {
    napi_value global = nullptr;
    napi_value convert = nullptr;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "String", &convert) != napi_ok ||
        napi_typeof(env, convert, &type) != napi_ok || type != napi_function ||
        napi_call_function(env, global, convert, 1, &value, &string) != napi_ok ||
        napi_typeof(env, string, &type) != napi_ok || type != napi_string) {
      TakePendingException(env);
      return false;
    }
  }
  text = Utf8Of(env, string);
  return true;
}

// The text of a thrown value, for a line of the add-on's own: the message of an Error (of any
// object whose `message` is a string), else String(value): "42", "str", "null",
// "Symbol(tag)", "[object Object]". Forming it may run the host's code (a getter, a toString);
// whatever that throws is caught and cleared, and a value whose text cannot be formed gives
// "[object]" (or "[function]"). Never throws; leaves no exception pending.
inline std::string TextOf(napi_env env, napi_value value) {
  TakePendingException(env);
  napi_valuetype type = napi_undefined;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return {};
  const bool object = type == napi_object || type == napi_function;
  if (object) {
    napi_value message = nullptr;
    napi_valuetype message_type = napi_undefined;
    if (napi_get_named_property(env, value, "message", &message) == napi_ok &&
        napi_typeof(env, message, &message_type) == napi_ok && message_type == napi_string) {
      return Utf8Of(env, message);
    }
    TakePendingException(env);
  }
  std::string text;
  if (StringOf(env, value, text)) return text;
  return type == napi_function ? "[function]" : object ? "[object]" : std::string();
}

// The value a JavaScript error caught by node-addon-api was thrown with (a thrown primitive
// unwrapped); null when it cannot be had.
inline napi_value ThrownValue(const Napi::Error& error) {
  if (error.IsEmpty()) return nullptr;
  try {
    return error.Value();
  } catch (...) {
    TakePendingException(error.Env());
    return nullptr;
  }
}

// Hands `exception` (or, when it is null, an Error with `message`) to the host as `report`
// says; for kToCaller, with `message` empty, the exception's text (TextOf) is handed back
// instead. Never throws.
inline CallResult Report(napi_env env, napi_value exception, std::string message,
                         ThrowReport report) {
  // Whatever the body left pending belongs to the same failure; the host sees one exception.
  if (napi_value pending = TakePendingException(env); pending != nullptr && exception == nullptr) {
    exception = pending;
  }
  if (!CanRunJs(env)) return {CallOutcome::kDropped, {}};
  if (report == ThrowReport::kToCaller) {
    if (message.empty() && exception != nullptr) message = TextOf(env, exception);
    return {CallOutcome::kThrew, std::move(message)};
  }
  if (exception == nullptr) exception = MakeError(env, message);
  if (exception == nullptr || napi_fatal_exception(env, exception) != napi_ok) {
    // Refused only when the environment began to end meanwhile.
    TakePendingException(env);
    return {CallOutcome::kDropped, {}};
  }
  return {CallOutcome::kThrew, std::move(message)};
}

}  // namespace internal

// Runs `body()` (which calls into JavaScript) inside its own handle scope and catches
// everything it throws: a JavaScript exception (Napi::Error), a standard exception (reported
// as an Error with its text), anything else (an Error "Unknown native exception").
//
// - `env` null (a thread-safe function's queue emptied while it is finalised): the body does
//   not run; kDropped.
// - The body returns: kDelivered.
// - The body throws while the environment can run JavaScript: the host is told as `report`
//   says; kThrew. Nothing stays pending and nothing is leaked: the body's own objects unwind
//   normally.
// - The body throws because the environment is ending (Node refused to run JavaScript), or
//   throws while it is ending: nothing is reported and nothing is thrown into it; kDropped.
//
// JavaScript thread of `env` only. Never throws.
template <typename Body>
CallResult CallIntoJs(napi_env env, Body&& body,
                      ThrowReport report = ThrowReport::kUncaughtException) noexcept {
  if (env == nullptr) return {CallOutcome::kDropped, {}};
  try {
    Napi::HandleScope scope(env);
    try {
      std::forward<Body>(body)();
      return {CallOutcome::kDelivered, {}};
    } catch (const Napi::Error& error) {
      // The text is formed (which may run JavaScript) only for a caller that writes it.
      return internal::Report(env, internal::ThrownValue(error), {}, report);
    } catch (const std::exception& error) {
      return internal::Report(env, nullptr, error.what(), report);
    } catch (...) {
      return internal::Report(env, nullptr, "Unknown native exception", report);
    }
  } catch (...) {
    // The handle scope itself could not be opened or closed: the environment is ending.
    internal::TakePendingException(env);
    return {CallOutcome::kDropped, {}};
  }
}

}  // namespace addon_support
