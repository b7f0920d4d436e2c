#pragma once

// SafeFunction: a Node-API thread-safe function that knows when Node has finalised it.
//
// Node frees a thread-safe function on its own when its last share is released, and also when
// the environment that made it ends (a worker terminated or exiting, the process exiting), even
// while shares are still held. A raw handle kept past that point is a dangling pointer: calling
// or releasing it corrupts memory or aborts. This wrapper's finaliser marks the function gone
// under the same lock that every Call and Release takes, so none of them reaches Node after it.

#include <js_native_api.h>
#include <napi.h>
#include <node_api.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "addon_support/call_into_js.h"
#include "addon_support/environment_teardown.h"

namespace addon_support {

// One thread-safe function over a JavaScript callback; `Item` is what each call carries.
//
// Every call is queued on an unbounded queue, so queueing never waits (also in blocking mode,
// which Call may therefore use under its lock). Each queued item is owned: freed after its
// delivery, when queueing fails, or without delivery when Node finalises the function with
// items still queued.
//
// Copies share one function. Thread safety: Call and Release from any thread; Create, Ref and
// Unref on the JavaScript thread of the environment that made it. Deliver and OnFinalize run
// on that thread.
template <typename Item>
class SafeFunction {
 public:
  // Delivers one item (null when Call was given none). Runs inside CallIntoJs: it may throw
  // anything, and a throw reaches the host as `Options::report` says.
  using Deliver = std::function<void(Napi::Env env, Napi::Function callback, Item* item)>;
  // Runs once, when Node finalises the function (its last share released, or its environment
  // ending). Inside CallIntoJs as well; after it, Call and Release are no-ops.
  using OnFinalize = std::function<void(Napi::Env env)>;
  // Writes the add-on's own line for a callback that threw (ThrowReport::kToCaller only).
  using OnThrow = std::function<void(const std::string& message)>;

  struct Options {
    std::size_t shares = 1;  // initial thread count: each share is released once
    ThrowReport report = ThrowReport::kUncaughtException;
    OnThrow on_throw;  // with ThrowReport::kToCaller
    OnFinalize on_finalize;
    // The environment's teardown, told when a delivery finds the environment ending; it must
    // outlive the function (it is the add-on's instance data, which does).
    EnvironmentTeardown* teardown = nullptr;
  };

  // An empty function: Call answers false, Release does nothing.
  SafeFunction() = default;

  // Makes a function over `callback` (which may be empty: Deliver then gets an empty
  // Function). Throws a Napi::Error when Node refuses.
  static SafeFunction Create(Napi::Env env, Napi::Function callback, const char* resource_name,
                             Deliver deliver, Options options = {}) {
    auto state = std::make_shared<State>();
    state->deliver = std::move(deliver);
    state->report = options.report;
    state->on_throw = std::move(options.on_throw);
    state->on_finalize = std::move(options.on_finalize);
    state->teardown = options.teardown;
    state->shares = options.shares;
    napi_value name = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name),
                         SafeFunction());
    // The finaliser's share keeps the state alive until Node is done with the function.
    auto* finalizer_share = new std::shared_ptr<State>(state);
    napi_threadsafe_function function = nullptr;
    const napi_status status = napi_create_threadsafe_function(
        env, callback.IsEmpty() ? nullptr : napi_value(callback), nullptr, name,
        /*max_queue_size=*/0, options.shares, finalizer_share, &State::Finalize, state.get(),
        &State::Dispatch, &function);
    if (status != napi_ok) {
      delete finalizer_share;
      NAPI_THROW_IF_FAILED(env, status, SafeFunction());
    }
    state->function = function;
    SafeFunction made;
    made.state_ = std::move(state);
    return made;
  }

  // Queues one call carrying `item`. Answers false, freeing the item, when the function is
  // empty, every share has been released, Node has finalised it, or Node refuses (its
  // environment is ending).
  bool Call(std::unique_ptr<Item> item,
            napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->function == nullptr || state_->shares == 0) return false;
    if (napi_call_threadsafe_function(state_->function, item.get(), mode) != napi_ok) return false;
    item.release();  // the queue's now
    return true;
  }

  // Gives up one share; the last one lets Node finalise the function once its queue is
  // delivered. Does nothing when no share is left or Node has finalised it already: a share is
  // never released twice, and a freed function is never touched.
  void Release() const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (state_->function == nullptr || state_->shares == 0) return;
    --state_->shares;
    napi_release_threadsafe_function(state_->function, napi_tsfn_release);
  }

  // Whether the function keeps the event loop alive (it does when made). JavaScript thread.
  void Ref(Napi::Env env) const { Reference(env, true); }
  void Unref(Napi::Env env) const { Reference(env, false); }

  // True once Node has finalised the function (or it was never made).
  bool Gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->function == nullptr;
  }

 private:
  struct State {
    std::mutex mu;                                // guards function and shares
    napi_threadsafe_function function = nullptr;  // null once finalised
    std::size_t shares = 0;                       // not yet released
    Deliver deliver;
    ThrowReport report = ThrowReport::kUncaughtException;
    OnThrow on_throw;
    OnFinalize on_finalize;
    EnvironmentTeardown* teardown = nullptr;

    // Node's dispatch of one queued item. `env` is null when Node empties the queue of a
    // function it finalises: the state may be gone by then, so only the item is touched.
    static void Dispatch(napi_env env, napi_value callback, void* context, void* data) {
      std::unique_ptr<Item> item(static_cast<Item*>(data));
      if (env == nullptr) return;
      auto* state = static_cast<State*>(context);
      const CallResult result = CallIntoJs(
          env,
          [&] {
            state->deliver(Napi::Env(env),
                           callback == nullptr ? Napi::Function() : Napi::Function(env, callback),
                           item.get());
          },
          state->report);
      if (result.outcome == CallOutcome::kThrew && state->on_throw) {
        state->on_throw(result.message);
      }
      if (result.outcome == CallOutcome::kDropped && state->teardown != nullptr) {
        state->teardown->StopProducers();
      }
    }

    static void Finalize(napi_env env, void* finalize_data, void* /*context*/) {
      std::unique_ptr<std::shared_ptr<State>> share(
          static_cast<std::shared_ptr<State>*>(finalize_data));
      State& state = **share;
      {
        std::lock_guard lock(state.mu);
        state.function = nullptr;
        state.shares = 0;
      }
      if (state.on_finalize) {
        const CallResult result = CallIntoJs(
            env, [&] { state.on_finalize(Napi::Env(env)); }, state.report);
        if (result.outcome == CallOutcome::kThrew && state.on_throw) {
          state.on_throw(result.message);
        }
      }
    }
  };

  void Reference(Napi::Env env, bool ref) const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (state_->function == nullptr) return;
    if (ref) {
      napi_ref_threadsafe_function(env, state_->function);
    } else {
      napi_unref_threadsafe_function(env, state_->function);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace addon_support
