#include "doc_upload_worker.h"

#include <iostream>
#include <memory>

#include "cpp_node_conversion.h"
#include "harlow_bindings.h"
#include "js_delivery.h"

struct DocUploadWorker::Settlement {
  Napi::Promise::Deferred deferred;
  Napi::ObjectReference self;  // keeps the Harlow object and its engine alive
  std::pair<orlix::rag::Result, orlix::shared::DocHandle> result;
};

namespace {

void FunctionFinished(Napi::Env env, DocUploadWorker::Settlement* settlement, std::nullptr_t*) {
  std::unique_ptr<DocUploadWorker::Settlement> owned(settlement);
  if (env == nullptr) return;
  try {
    Napi::HandleScope scope(env);
    const orlix::shared::DocHandle& handle = owned->result.second;
    Napi::Object doc = Napi::Object::New(env);
    doc.Set("doc_id", Napi::String::New(env, handle.doc_id));
    doc.Set("size_bytes", Napi::Number::New(env, static_cast<double>(handle.size_bytes)));
    Napi::Array pair = Napi::Array::New(env, 2);
    pair.Set(0u, ResultCppToNode(env, owned->result.first));
    pair.Set(1u, doc);
    owned->deferred.Resolve(pair);
  } catch (const Napi::Error&) {
    // The environment is being torn down.
  }
}

}  // namespace

void DocUploadWorker::CallProgress(Napi::Env env, Napi::Function callback, std::nullptr_t*,
                                   ProgressItem* item) {
  std::unique_ptr<ProgressItem> owned(item);
  if (env == nullptr || callback.IsEmpty()) return;
  DeliverToJs(env, [&] {
    callback.Call(env.Undefined(),
                  {Napi::String::New(env, owned->text), Napi::Number::New(env, owned->value)});
  });
}

Napi::Promise DocUploadWorker::Start(Napi::Env env, Napi::Object self, HarlowWrapper* wrapper,
                                     orlix::shared::StandardDoc doc,
                                     orlix::rag::DocUploadParams params,
                                     Napi::Function on_progress) {
  auto settlement = std::make_unique<Settlement>(
      Settlement{Napi::Promise::Deferred::New(env), Napi::Persistent(self), {}});
  Napi::Promise promise = settlement->deferred.Promise();
  ProgressFn progress_fn = ProgressFn::New(env, on_progress, "DocUploadProgressCallback", 0, 1,
                                           nullptr, FunctionFinished, settlement.get());
  Settlement* owned_by_finalizer = settlement.release();
  auto* worker = new DocUploadWorker(env, wrapper, progress_fn, std::move(doc), std::move(params),
                                     owned_by_finalizer);
  worker->Queue();
  return promise;
}

DocUploadWorker::DocUploadWorker(Napi::Env env, HarlowWrapper* wrapper, ProgressFn progress_fn,
                                 orlix::shared::StandardDoc doc, orlix::rag::DocUploadParams params,
                                 Settlement* settlement)
    : Napi::AsyncWorker(env, "generic"),
      wrapper_(wrapper),
      progress_callback_(progress_fn),
      doc_(std::move(doc)),
      params_(std::move(params)),
      result_{{1, ""}, {doc_.doc_id, 0}},
      settlement_(settlement) {}

void DocUploadWorker::Execute() {
  if (wrapper_ == nullptr || wrapper_->engine() == nullptr) {
    std::cerr << "[Harlow bindings] DocUploadWorker wrapper or wrapper->engine is null"
              << std::endl;
    return;
  }
  auto progress = [this](const std::string& text, float value) {
    QueueItem(progress_callback_, std::make_unique<ProgressItem>(ProgressItem{text, value}));
  };
  auto fail = [this](const std::string& line, const std::string& message) {
    std::cerr << "[Harlow bindings] DocUploadWorker::Execute - " << line << std::endl;
    result_ = {{1, message}, {doc_.doc_id, 0}};
  };
  try {
    result_ = wrapper_->engine()->UploadDoc(doc_, progress, params_);
  } catch (const std::exception& e) {
    fail(std::string("caught exception: ") + e.what(), e.what());
  } catch (...) {
    fail("caught unknown exception", "Unknown exception during inferencing.");
  }
}

void DocUploadWorker::OnOK() {
  settlement_->result = std::move(result_);
  progress_callback_.Release();
}
