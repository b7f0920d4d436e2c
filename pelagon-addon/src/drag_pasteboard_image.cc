#include "drag_pasteboard_image.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "apple/dispatch.h"
#include "apple/drag_pasteboard.h"
#include "drag_pasteboard_read.h"

namespace {

namespace dispatch = apple::dispatch;
using orlix::DragPasteboardImage;

// One call's state, shared by the call, the read job, the timeout job and the thread-safe
// function's context; the last owner destroys it.
struct PendingRead {
  napi_env env = nullptr;
  Napi::Promise::Deferred deferred;
  bool settled = false;  // JavaScript thread only
  Napi::ThreadSafeFunction tsfn;
  std::mutex mutex;  // guards torn_down and the jobs' use of tsfn
  bool torn_down = false;

  explicit PendingRead(Napi::Env e) : env(e), deferred(Napi::Promise::Deferred::New(e)) {}
};

// The serial queue every read runs on, one after another.
const dispatch::QueueRef& ReadQueue() {
  static const dispatch::QueueRef queue =
      dispatch::QueueCreateSerial("com.orlix.libpelagon.drag-pasteboard");
  return queue;
}

void OnEnvironmentTeardown(void* arg) {
  auto* pending = static_cast<std::shared_ptr<PendingRead>*>(arg);
  std::lock_guard lock((*pending)->mutex);
  (*pending)->torn_down = true;
}

Napi::Value ResultObject(Napi::Env env, const DragPasteboardImage& image) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("bytes", Napi::Buffer<char>::Copy(env, image.data->data(), image.data->size()));
  result.Set("mimeType", image.mime_type.value_or(""));
  result.Set("fileName", image.file_name.value_or(""));
  return result;
}

// Hands `image` (or none) to the JavaScript thread and gives up this job's share of the
// thread-safe function; after teardown nothing of that environment is touched.
void Settle(const std::shared_ptr<PendingRead>& pending,
            std::unique_ptr<DragPasteboardImage> image) {
  std::lock_guard lock(pending->mutex);
  if (pending->torn_down) return;
  DragPasteboardImage* raw = image.release();
  const napi_status status = pending->tsfn.BlockingCall(
      raw, [pending](Napi::Env env, Napi::Function, DragPasteboardImage* data) {
        std::unique_ptr<DragPasteboardImage> image(data);
        if (env == nullptr || pending->settled) return;
        pending->settled = true;
        pending->tsfn.Unref(env);
        try {
          if (!image || !image->data) {
            pending->deferred.Resolve(env.Null());
          } else {
            pending->deferred.Resolve(ResultObject(env, *image));
          }
        } catch (const Napi::Error& error) {
          error.ThrowAsJavaScriptException();  // left pending for the host to report
        }
      });
  if (status != napi_ok) delete raw;
  pending->tsfn.Release();
}

// Milliseconds to nanoseconds, saturating; not positive means at once.
std::int64_t TimeoutNanoseconds(std::int64_t ms) {
  if (ms <= 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
}

}  // namespace

Napi::Value ReadDragPasteboardImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsString() || !info[1].IsNumber()) {
    throw Napi::TypeError::New(env, "Expected the dropped URL and a timeout in milliseconds");
  }
  std::string url = info[0].As<Napi::String>().Utf8Value();
  const std::int64_t timeout_ms = info[1].As<Napi::Number>().Int64Value();
  const std::int64_t change_count = apple::appkit::DragPasteboardChangeCount();

  auto pending = std::make_shared<PendingRead>(env);
  auto* context = new std::shared_ptr<PendingRead>(pending);
  pending->tsfn = Napi::ThreadSafeFunction::New(
      env, Napi::Function::New(env, [](const Napi::CallbackInfo&) {}), "readDragPasteboardImage",
      /*maxQueueSize=*/0, /*initialThreadCount=*/2, context,
      [](Napi::Env finalize_env, std::shared_ptr<PendingRead>* ctx) {
        // Also reached at teardown while a job still holds its share: from here on the jobs
        // must not touch the thread-safe function.
        {
          std::lock_guard lock((*ctx)->mutex);
          (*ctx)->torn_down = true;
        }
        napi_remove_env_cleanup_hook(finalize_env, OnEnvironmentTeardown, ctx);
        delete ctx;
      });
  napi_add_env_cleanup_hook(env, OnEnvironmentTeardown, context);

  dispatch::Async(ReadQueue(), [pending, url = std::move(url), change_count] {
    auto image =
        std::make_unique<DragPasteboardImage>(orlix::ReadDragPasteboardImageNow(url, change_count));
    Settle(pending, std::move(image));
  });
  dispatch::After(TimeoutNanoseconds(timeout_ms), dispatch::GlobalUserInitiatedQueue(),
                  [pending] { Settle(pending, nullptr); });
  return pending->deferred.Promise();
}
