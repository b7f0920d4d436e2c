/*
 * Runs one document upload on a pool thread, queues its progress to JavaScript and settles a
 * promise with the outcome. Start creates a Settlement that the progress function's finaliser owns
 * and the worker only watches through a weak pointer. Execute fills result_ off the JavaScript
 * thread, OnOK moves it into the Settlement, and releasing the progress function then lets the
 * finaliser resolve the promise. That order matters: the result must be in place before the
 * release.
 */
#include "doc_upload_worker.h"

#include <iostream>
#include <memory>

#include "addon_data.h"
#include "addon_support/own_property.h"
#include "addon_support/resolve_with.h"
#include "console_lines.h"
#include "cpp_node_conversion.h"
#include "harlow_bindings.h"

using addon_support::SetOwn;

// Kept apart from the worker because Napi::AsyncWorker deletes itself after OnOK by default, while
// the finaliser may run later. It is written and read on the JavaScript thread only, so it needs
// no lock.
struct DocUploadWorker::Settlement {
  // The function's finaliser: settles the promise, rejecting it with what building the pair
  // threw, if anything did. Runs inside CallIntoJs: when the environment is ending, settling
  // throws and the promise goes with the environment.
  void Resolve(Napi::Env) {
    addon_support::ResolveWith(deferred, [&](Napi::Env env) -> Napi::Value {
      const orlix::shared::DocHandle& handle = result.second;
      Napi::Object doc = Napi::Object::New(env);
      SetOwn(doc, "doc_id", Napi::String::New(env, handle.doc_id));
      SetOwn(doc, "size_bytes", Napi::Number::New(env, static_cast<double>(handle.size_bytes)));
      Napi::Array pair = Napi::Array::New(env, 2);
      // A failed upload still resolves: a caught exception gives code 1 with its text at index 0,
      // and the document's own id with size 0 at index 1.
      SetOwn(pair, 0u, ResultCppToNode(env, result.first));
      SetOwn(pair, 1u, doc);
      return pair;
    });
  }

  Napi::Promise::Deferred deferred;
  Napi::ObjectReference self;  // keeps the Harlow object and its engine alive
  std::pair<orlix::rag::Result, orlix::shared::DocHandle> result;
};

Napi::Promise DocUploadWorker::Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                                     orlix::shared::StandardDoc doc,
                                     orlix::rag::DocUploadParams params,
                                     Napi::Function on_progress) {
  auto settlement = std::make_shared<Settlement>(
      Settlement{Napi::Promise::Deferred::New(env), Napi::Persistent(self), {}});
  Napi::Promise promise = settlement->deferred.Promise();
  ProgressFn::Options options;
  // This lambda holds the strong reference that keeps the Settlement alive once Start has
  // returned.
  options.on_finalize = [settlement](Napi::Env env) { settlement->Resolve(env); };
  options.teardown = &env.GetInstanceData<AddonData>()->teardown;
  ProgressFn progress_fn = ProgressFn::Create(
      env, on_progress, "DocUploadProgressCallback",
      [](Napi::Env env, Napi::Function callback, ProgressItem* item) {
        callback.Call(env.Undefined(),
                      {Napi::String::New(env, item->text), Napi::Number::New(env, item->value)});
      },
      options);
  // The raw pointer is not leaked: the worker frees itself once its completion has run.
  auto* worker = new DocUploadWorker(env, wrapper, std::move(progress_fn), std::move(doc),
                                     std::move(params), settlement);
  worker->Queue();
  return promise;
}

// result_ starts as code 1 with an empty message, which is what the promise carries when Execute
// returns early. It reads doc_.doc_id, not the moved-from parameter, so doc_ must stay declared
// before result_.
DocUploadWorker::DocUploadWorker(Napi::Env env, HarlowWrapper* wrapper, ProgressFn progress_fn,
                                 orlix::shared::StandardDoc doc, orlix::rag::DocUploadParams params,
                                 std::weak_ptr<Settlement> settlement)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      progress_callback_(std::move(progress_fn)),
      doc_(std::move(doc)),
      params_(std::move(params)),
      result_{{1, ""}, {doc_.doc_id, 0}},
      settlement_(std::move(settlement)),
      work_(env.GetInstanceData<AddonData>()->teardown.pool_work(), [this] {
        // Stops every upload of the engine: they all belong to this ending environment.
        if (wrapper_ != nullptr && wrapper_->engine() != nullptr)
          wrapper_->engine()->StopDocUpload();
      }) {}

// Runs on a pool thread, so no JavaScript value may be touched here. Everything thrown is caught,
// because AsyncWorker would send a std::exception to OnError and skip OnOK, which hands over the
// result.
void DocUploadWorker::Execute() {
  if (wrapper_ == nullptr || wrapper_->engine() == nullptr) {
    std::cerr << harlow_console::kUploadNoEngine << std::endl;
    return;
  }
  if (work_.Ending()) return;  // nobody is left to receive it
  auto progress = [this](const std::string& text, float value) {
    work_.Restop();
    progress_callback_.Call(std::make_unique<ProgressItem>(ProgressItem{text, value}));
  };
  // The log line and the result differ on purpose of use: the log gets the prefixed line, the
  // promise only the bare message.
  auto fail = [this](const std::string& line, const std::string& message) {
    std::cerr << harlow_console::kUploadFailed << line << std::endl;
    result_ = {{1, message}, {doc_.doc_id, 0}};
  };
  try {
    result_ = wrapper_->engine()->UploadDoc(doc_, progress, params_);
  } catch (const std::exception& e) {
    fail(std::string(harlow_console::kWorkerCaughtException) + e.what(), e.what());
  } catch (...) {
    fail(std::string(harlow_console::kWorkerCaughtUnknown),
         "Unknown exception during inferencing.");
  }
}

void DocUploadWorker::OnOK() {
  work_.Done();
  // The lock fails when the finaliser has already run and dropped the Settlement; the result then
  // has no receiver and is discarded.
  if (auto settlement = settlement_.lock()) settlement->result = std::move(result_);
  progress_callback_.Release();
}
