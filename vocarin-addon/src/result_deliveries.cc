/*
 * Builds the JavaScript object for each kind of result and calls the callback with it as the only
 * argument. Construction waits until Run because Node-API values may be made only on the
 * JavaScript thread. Nothing is caught here: an exception from the callback passes on to the
 * delivery function that invoked Run.
 */
#include "result_deliveries.h"

#include <variant>

#include "value_conversion.h"

namespace vocarin_addon {
namespace {

// Joins several lambdas into one callable; the using line puts their call operators in one
// overload set, from which std::visit picks by the alternative's type.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

void SegmentDelivery::Run(Napi::Env env, Napi::Function callback) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "segment", Napi::String::New(env, segment_.text));
  SetOwn(object, "start_time_ms",
         Napi::Number::New(env, static_cast<double>(segment_.start_time_ms)));
  SetOwn(object, "end_time_ms", Napi::Number::New(env, static_cast<double>(segment_.end_time_ms)));
  callback.Call(env.Undefined(), {object});
}

void ProgressDelivery::Run(Napi::Env env, Napi::Function callback) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "progress", Napi::Number::New(env, progress_));
  callback.Call(env.Undefined(), {object});
}

void StreamResultDelivery::Run(Napi::Env env, Napi::Function callback) {
  // There is no catch-all lambda, so an alternative that none of these accepts fails to compile.
  // All of them must return the same type.
  Napi::Object object = std::visit(
      overloaded{[&](const vocarin::FullStreamResult& r) {
                   Napi::Object o = Napi::Object::New(env);
                   SetOwn(o, "type", "full");
                   SetOwn(o, "full_transcript", r.full_transcript);
                   SetOwn(o, "live_metrics", StreamingLiveMetricsToNapi(env, r.live_metrics));
                   return o;
                 },
                 [&](const vocarin::IncrementalStreamResult& r) {
                   Napi::Object o = Napi::Object::New(env);
                   SetOwn(o, "type", "incremental");
                   SetOwn(o, "incremental_transcript", r.incremental_transcript);
                   SetOwn(o, "speculative_transcript", r.speculative_transcript);
                   SetOwn(o, "live_metrics", StreamingLiveMetricsToNapi(env, r.live_metrics));
                   return o;
                 },
                 [&](const vocarin::StreamError& r) {
                   // A stream error reaches the callback as an ordinary object; nothing is thrown.
                   Napi::Object o = Napi::Object::New(env);
                   SetOwn(o, "type", "error");
                   SetOwn(o, "error_message", r.error_message);
                   return o;
                 }},
      result_);
  callback.Call(env.Undefined(), {object});
}

}  // namespace vocarin_addon
