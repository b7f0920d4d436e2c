#pragma once

// EnvironmentTeardown: one environment's cleanup hook, which stops the add-on's producers
// before Node frees their thread-safe functions.

#include <node_api.h>

#include "addon_support/stop_list.h"

namespace addon_support {

// Stops the environment's producers when it ends (a worker terminated or exiting, the process
// exiting), at the first of:
// - a delivery of a SafeFunction made with this teardown that Node refused because the
//   environment is ending (see SafeFunction::Options::teardown). Node waits for the work
//   running on its pool before it runs any cleanup hook, so this is what keeps a generation or
//   an upload nobody will receive from holding the environment's end;
// - the environment's cleanup hook (napi_add_env_cleanup_hook), which Node runs before it
//   finalises the thread-safe functions still open: a producer stopped there queues nothing
//   more to them.
//
// Keep one per environment in the add-on's instance data (made in the module's Init, deleted
// with the environment). The hook runs on the environment's JavaScript thread, which can no
// longer run JavaScript by then: a stop must only tell its producer to end, natively.
class EnvironmentTeardown {
 public:
  // Throws nothing; a hook that cannot be registered is reported by Hooked().
  explicit EnvironmentTeardown(napi_env env) : env_(env) {
    hooked_ = napi_add_env_cleanup_hook(env_, &EnvironmentTeardown::OnCleanup, this) == napi_ok;
  }
  EnvironmentTeardown(const EnvironmentTeardown&) = delete;
  EnvironmentTeardown& operator=(const EnvironmentTeardown&) = delete;
  // Deleted before the hook ran (instance data is deleted after the cleanup hooks, so only
  // when the add-on drops it early): removes the hook and stops the producers left.
  ~EnvironmentTeardown() {
    if (hooked_) napi_remove_env_cleanup_hook(env_, &EnvironmentTeardown::OnCleanup, this);
    producers_.StopAll();
  }

  bool Hooked() const { return hooked_; }
  // True once the producers have been stopped.
  bool Ending() const { return producers_.Stopped(); }
  // The environment is ending (Node refused to run JavaScript in it): stops the producers now.
  // JavaScript thread.
  void StopProducers() { producers_.StopAll(); }
  // The producers to stop. Register from any thread.
  StopList& producers() { return producers_; }

 private:
  static void OnCleanup(void* self) {
    auto* teardown = static_cast<EnvironmentTeardown*>(self);
    teardown->hooked_ = false;
    teardown->producers_.StopAll();
  }

  napi_env env_;
  bool hooked_ = false;
  StopList producers_;
};

}  // namespace addon_support
