// The floor for streaming outputs to JavaScript: echo(n, callback) starts a thread that queues
// n small items through one thread-safe function (unbounded, non-blocking, like the prediction
// worker's) and resolves once all of them have been delivered. Benchmarks only.
#include <napi.h>

#include <memory>
#include <thread>

namespace {

struct Done {
  Napi::Promise::Deferred deferred;
  std::thread producer;
};

void CallEcho(Napi::Env env, Napi::Function callback, std::nullptr_t*, int* item) {
  std::unique_ptr<int> owned(item);
  if (env == nullptr) return;
  callback.Call(env.Undefined(), {Napi::Number::New(env, *owned)});
}

using EchoFn = Napi::TypedThreadSafeFunction<std::nullptr_t, int, CallEcho>;

void Finished(Napi::Env env, Done* done, std::nullptr_t*) {
  std::unique_ptr<Done> owned(done);
  owned->producer.join();
  if (env != nullptr) owned->deferred.Resolve(env.Undefined());
}

Napi::Value Echo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const int count = info[0].As<Napi::Number>().Int32Value();
  auto* done = new Done{Napi::Promise::Deferred::New(env), {}};
  Napi::Promise promise = done->deferred.Promise();
  EchoFn fn = EchoFn::New(env, info[1].As<Napi::Function>(), "Echo", 0, 1, nullptr, Finished, done);
  done->producer = std::thread([fn, count]() mutable {
    for (int i = 0; i < count; ++i) fn.NonBlockingCall(new int(i));
    fn.Release();
  });
  return promise;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("echo", Napi::Function::New(env, Echo));
  return exports;
}

}  // namespace

NODE_API_MODULE(harlow_tsfn_echo, Init)
