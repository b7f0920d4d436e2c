#pragma once

// Calls from native code into JavaScript outside any JavaScript caller: the dispatch of a
// thread-safe function, its finaliser, a cleanup hook. Nothing thrown there may leave through
// Node's C frames (the process would abort), and an environment that is ending (a worker being
// terminated or exiting, the process exiting) must not be handed an exception.

#include <js_native_api.h>
#include <napi.h>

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

// The result of CallIntoJs: the outcome, and for kThrew the exception's message ("" when it
// has none that can be read without running JavaScript).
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

// Hands `exception` (or, when it is null, an Error with `message`) to the host as `report`
// says. Never throws.
inline CallResult Report(napi_env env, napi_value exception, std::string message,
                         ThrowReport report) {
  // Whatever the body left pending belongs to the same failure; the host sees one exception.
  if (napi_value pending = TakePendingException(env); pending != nullptr && exception == nullptr) {
    exception = pending;
  }
  if (!CanRunJs(env)) return {CallOutcome::kDropped, {}};
  if (report == ThrowReport::kToCaller) return {CallOutcome::kThrew, std::move(message)};
  if (exception == nullptr) exception = MakeError(env, message);
  if (exception == nullptr || napi_fatal_exception(env, exception) != napi_ok) {
    // Refused only when the environment began to end meanwhile.
    TakePendingException(env);
    return {CallOutcome::kDropped, {}};
  }
  return {CallOutcome::kThrew, std::move(message)};
}

// The message of a JavaScript error caught by node-addon-api, read without throwing.
inline std::string MessageOf(const Napi::Error& error) {
  try {
    return error.Message();
  } catch (...) {
    TakePendingException(error.Env());
    return {};
  }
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
      // The message is read (a property get, which may run JavaScript) only for a caller
      // that writes it.
      return internal::Report(
          env, error.IsEmpty() ? nullptr : napi_value(error.Value()),
          report == ThrowReport::kToCaller ? internal::MessageOf(error) : std::string(), report);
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
