#pragma once
// The JavaScript class Cantrel and the function inspectAddon.
//
// Each asynchronous method is split in three: the front on the JavaScript thread converts the
// arguments (failures are thrown), finds the object behind `this` by its type tag and keeps a
// reference to its EngineState for the whole operation; a task on the environment's blocking
// pool makes the quick checks, runs the blocking body and clears the flag the operation took;
// the promise is settled on the JavaScript thread through the environment's thread-safe
// function. `waitForCompletion` holds no thread of its own: it is registered on the segment,
// and one pool thread per segment waits for its end and settles every wait registered by then.
//
// Threads: fronts, `cancel`, `inspectAddon`, finalisers, settlement and the environment's
// cleanup hook run on the JavaScript thread; task bodies on the pool. Nothing here takes a lock
// of its own; the EngineState's locks are the engine's.
#include <napi.h>

#include <memory>
#include <vector>

#include "addon_support/environment_teardown.h"
#include "addon_support/stop_list.h"
#include "blocking_pool.h"
#include "engine.h"

namespace cantrel_addon {

// What one environment (the main thread or a worker) shares between its Cantrel objects: the
// blocking pool, made on first use, and the engines to cancel when the environment goes away.
// JavaScript thread only; the pool's own methods may be called anywhere.
//
// Promises are settled through one thread-safe function per environment (the settler), made on
// first use: a function per operation would cost a loop handle made and closed for each chunk
// read. The settler keeps the event loop alive only while a promise is pending (referenced on
// the first pending one, unreferenced when the last settles, both on this thread). The pool's
// threads call it and nothing else of this class; teardown joins them before the host frees it.
class Runtime {
 public:
  explicit Runtime(napi_env env);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The pool, made on first use; null once the environment is being torn down.
  BlockingPool* pool();
  // The settler, made on first use, counting one more pending promise; null once the
  // environment is being torn down or when it cannot be made. Each successful call is matched
  // by one settlement posted to it (or by `abandon_pending`).
  napi_threadsafe_function begin_pending();
  // A pending promise that will not be settled through the settler after all.
  void abandon_pending();
  // Remembers `state`, so that a teardown cancels its segment.
  void track(const std::shared_ptr<EngineState>& state);
  // Drops the last reference to `state` (the object owning it was collected) on the pool: the
  // state's destructor may wait for a segment's threads. Released here only when no pool runs
  // any more (teardown, its segments already cancelled) or no operation ever started one.
  void release(std::shared_ptr<EngineState> state);

 private:
  // The environment's cleanup hook: stops as at process exit, so that a worker thread can end
  // while segments run.
  static void OnCleanup(void* runtime);
  // Cancels every live engine's segment, shuts the pool down and waits for the cancelled
  // segments' threads. The bodies still running or queued end soon after the cancel (a read
  // within a step, a wait when its segment's threads have ended), except a load, which has no
  // point to stop at before its build is done. Runs once; later operations are refused.
  void shutdown();

  struct Settler;

  napi_env env_;
  // Watches the process's exit: process.exit() runs no cleanup hook, it goes straight on to
  // destroy the process's static objects (the tensor library's thread pool among them), which a
  // load or a segment still running on another thread would then use; the exit stops
  // everything first (shutdown, registered on its pool work).
  addon_support::EnvironmentTeardown teardown_;
  addon_support::StopList::Registration stop_at_exit_;
  bool hooked_ = false;
  Settler* settler_ = nullptr;  // owned by its thread-safe function, freed by the host
  bool stopped_ = false;
  std::unique_ptr<BlockingPool> pool_;
  std::vector<std::weak_ptr<EngineState>> engines_;
};

// The object behind a JavaScript `Cantrel`. Its constructor tags the JavaScript object, and
// every method checks that tag before unwrapping: another add-on's wrapped object must never be
// read as one of ours.
class CantrelWrapper : public Napi::ObjectWrap<CantrelWrapper> {
 public:
  // Defines the class with its methods on the prototype.
  static Napi::Function Define(Napi::Env env);

  explicit CantrelWrapper(const Napi::CallbackInfo& info);
  // Cancels the segment without waiting and hands the state's last release to the pool.
  ~CantrelWrapper() override;

  // The wrapper behind `info.This()`; throws an error naming the class for anything else.
  static CantrelWrapper& From(const Napi::CallbackInfo& info) {
    return From(info.Env(), info.This());
  }
  static CantrelWrapper& From(Napi::Env env, const Napi::Value& self);

  const std::shared_ptr<EngineState>& state() const { return state_; }
  Runtime& runtime() const { return *runtime_; }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EngineState> state_;
};

}  // namespace cantrel_addon
