#pragma once

// EnvironmentTeardown: one environment's cleanup hook, which stops the add-on's producers
// before Node frees their thread-safe functions, and its watch of the process's exit, which
// stops the add-on's work on the host's pool before Node waits for it.

#include <node_api.h>

#include <memory>

#include "addon_support/stop_list.h"

namespace addon_support {

// Stops the environment's work on the host's pool (predictions, uploads, transcriptions,
// finishes: pool_work()) at the first of:
// - the process's 'exit' event in this environment, which process.exit() emits before the
//   process ends. On the main thread Node runs no cleanup hook then, and it waits for the work
//   running on its pool before the process ends: work stopped here lets it end at once instead
//   of after a generation nobody will receive (or never, for work that waits for a delivery);
// - any of the moments below, where it is stopped just before the producers.
// Stops the environment's producers (listeners, generations, uploads, streams: producers()) when
// the environment ends (a worker terminated or exiting, the process exiting), at the first of:
// - a delivery of a SafeFunction made with this teardown that Node refused because the
//   environment is ending (see SafeFunction::Options::teardown). Node waits for the work
//   running on its pool before it runs any cleanup hook, so this is what keeps a generation or
//   an upload nobody will receive from holding the environment's end;
// - the environment's cleanup hook (napi_add_env_cleanup_hook), which Node runs before it
//   finalises the thread-safe functions still open: a producer stopped there queues nothing
//   more to them.
//
// Keep one per environment in the add-on's instance data (made in the module's Init, on the
// environment's JavaScript thread, deleted with the environment). Every stop runs on that
// thread. A producer's stop runs when JavaScript no longer runs there: it must only tell its
// producer to end, natively. A pool work's stop may run while JavaScript still runs afterwards
// (the 'exit' event's later listeners): it must only tell its work to end, leaving every object
// usable.
class EnvironmentTeardown {
 public:
  // Throws nothing; a hook that cannot be registered is reported by Hooked(). An exit that
  // cannot be watched (the environment has no usable `process`) leaves the pool work to the
  // moments of the environment's end.
  explicit EnvironmentTeardown(napi_env env) : env_(env) {
    hooked_ = napi_add_env_cleanup_hook(env_, &EnvironmentTeardown::OnCleanup, this) == napi_ok;
    WatchProcessExit();
  }
  EnvironmentTeardown(const EnvironmentTeardown&) = delete;
  EnvironmentTeardown& operator=(const EnvironmentTeardown&) = delete;
  // Deleted before the hook ran (instance data is deleted after the cleanup hooks, so only
  // when the add-on drops it early): removes the hook, leaves the exit listener without
  // effect and stops everything left.
  ~EnvironmentTeardown() {
    if (hooked_) napi_remove_env_cleanup_hook(env_, &EnvironmentTeardown::OnCleanup, this);
    if (exit_watch_) exit_watch_->teardown = nullptr;
    StopAll();
  }

  bool Hooked() const { return hooked_; }
  // True once the producers have been stopped.
  bool Ending() const { return producers_.Stopped(); }
  // The environment is ending (Node refused to run JavaScript in it): stops the pool work and
  // the producers now. JavaScript thread.
  void StopProducers() { StopAll(); }
  // The producers to stop when the environment ends. Register from any thread.
  StopList& producers() { return producers_; }
  // The work on the host's pool to stop when the process exits or the environment ends.
  // Register from any thread.
  StopList& pool_work() { return pool_work_; }

 private:
  // What the exit listener reaches: this teardown until it is destroyed. Shared by this object
  // and the listener function, which the host may collect before or after it.
  struct ExitWatch {
    EnvironmentTeardown* teardown = nullptr;
  };
  using ExitWatchShare = std::shared_ptr<ExitWatch>;

  void StopAll() {
    pool_work_.StopAll();
    producers_.StopAll();
  }

  static void OnCleanup(void* self) {
    auto* teardown = static_cast<EnvironmentTeardown*>(self);
    teardown->hooked_ = false;
    teardown->StopAll();
  }

  // process.prependListener('exit', listener): ahead of the host's own listeners, so that one
  // that throws does not keep it from running. Any failure leaves the exit unwatched, with no
  // exception pending.
  void WatchProcessExit() {
    auto watch = std::make_shared<ExitWatch>(ExitWatch{this});
    // The listener's share of the watch, freed when the host collects the function.
    auto share = std::make_unique<ExitWatchShare>(watch);
    napi_value global = nullptr;
    napi_value process = nullptr;
    napi_value prepend = nullptr;
    napi_value event = nullptr;
    napi_value listener = nullptr;
    napi_valuetype type = napi_undefined;
    bool watched =
        napi_get_global(env_, &global) == napi_ok &&
        napi_get_named_property(env_, global, "process", &process) == napi_ok &&
        napi_typeof(env_, process, &type) == napi_ok && type == napi_object &&
        napi_get_named_property(env_, process, "prependListener", &prepend) == napi_ok &&
        napi_typeof(env_, prepend, &type) == napi_ok && type == napi_function &&
        napi_create_string_utf8(env_, "exit", NAPI_AUTO_LENGTH, &event) == napi_ok &&
        napi_create_function(env_, "stopPoolWork", NAPI_AUTO_LENGTH,
                             &EnvironmentTeardown::OnProcessExit, share.get(),
                             &listener) == napi_ok &&
        napi_add_finalizer(
            env_, listener, share.get(),
            [](napi_env, void* data, void*) { delete static_cast<ExitWatchShare*>(data); }, nullptr,
            nullptr) == napi_ok;
    if (watched) {
      share.release();  // the finaliser's now
      napi_value args[] = {event, listener};
      napi_value ignored = nullptr;
      watched = napi_call_function(env_, process, prepend, 2, args, &ignored) == napi_ok;
    }
    bool pending = false;
    if (napi_is_exception_pending(env_, &pending) == napi_ok && pending) {
      napi_value cleared = nullptr;
      napi_get_and_clear_last_exception(env_, &cleared);
    }
    if (watched) exit_watch_ = std::move(watch);
  }

  // The 'exit' listener: stops the pool work of the teardown it watches for, if that still is.
  static napi_value OnProcessExit(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return nullptr;
    const ExitWatchShare& watch = *static_cast<ExitWatchShare*>(data);
    if (watch->teardown != nullptr) watch->teardown->pool_work_.StopAll();
    return nullptr;
  }

  napi_env env_;
  bool hooked_ = false;
  ExitWatchShare exit_watch_;  // null when the exit is not watched
  StopList pool_work_;
  StopList producers_;
};

}  // namespace addon_support
