#include "drag_pasteboard_image.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "addon_support/own_property.h"
#include "addon_support/safe_function.h"
#include "apple/dispatch.h"
#include "apple/drag_pasteboard.h"
#include "drag_pasteboard_read.h"
#include "pelagon_module.h"

namespace {

namespace dispatch = apple::dispatch;
using orlix::DragPasteboardImage;

// One call's state on the JavaScript thread.
struct PendingRead {
  explicit PendingRead(Napi::Env env) : deferred(Napi::Promise::Deferred::New(env)) {}

  Napi::Promise::Deferred deferred;
  bool settled = false;
  // Set once made; emptied by its finaliser (which ends the cycle through its delivery).
  addon_support::SafeFunction<DragPasteboardImage> function;
};

// The serial queue every read runs on, one after another.
const dispatch::QueueRef& ReadQueue() {
  static const dispatch::QueueRef queue =
      dispatch::QueueCreateSerial("com.orlix.libpelagon.drag-pasteboard");
  return queue;
}

Napi::Value ResultObject(Napi::Env env, const DragPasteboardImage& image) {
  Napi::Object result = Napi::Object::New(env);
  addon_support::SetOwn(result, "bytes",
                        Napi::Buffer<char>::Copy(env, image.data->data(), image.data->size()));
  addon_support::SetOwn(result, "mimeType", image.mime_type.value_or(""));
  addon_support::SetOwn(result, "fileName", image.file_name.value_or(""));
  return result;
}

// Hands `image` (or none) to the JavaScript thread and gives up this job's share of the
// function. Once the environment has ended, neither reaches it and the image is freed.
void Settle(const addon_support::SafeFunction<DragPasteboardImage>& function,
            std::unique_ptr<DragPasteboardImage> image) {
  if (!image) image = std::make_unique<DragPasteboardImage>();
  (void)function.Call(std::move(image), napi_tsfn_blocking);
  function.Release();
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
  using ReadFunction = addon_support::SafeFunction<DragPasteboardImage>;
  ReadFunction::Options options;
  options.shares = 2;  // the read job and the timeout job
  options.teardown = &pelagon::Teardown(env);
  options.on_finalize = [pending](Napi::Env) { pending->function = ReadFunction(); };
  // The first call to arrive settles the promise; the other is dropped.
  pending->function = ReadFunction::Create(
      env, Napi::Function(), "readDragPasteboardImage",
      [pending](Napi::Env env, Napi::Function, DragPasteboardImage* image) {
        if (pending->settled) return;
        pending->settled = true;
        // The job still to come does not keep the event loop alive.
        pending->function.Unref(env);
        if (!image->data) {
          pending->deferred.Resolve(env.Null());
          return;
        }
        // The promise settles whatever happens, and never rejects: a result that cannot be
        // built (its copy of the image refused, say) is no image.
        try {
          pending->deferred.Resolve(ResultObject(env, *image));
        } catch (const Napi::Error&) {
          pending->deferred.Resolve(env.Null());
        }
      },
      std::move(options));
  const ReadFunction function = pending->function;

  dispatch::Async(ReadQueue(), [function, url = std::move(url), change_count] {
    // The environment that asked has ended: nothing can take the image, so do not read it
    // (reads run one after another, and later callers would wait behind this one).
    if (function.Gone()) return;
    Settle(function, std::make_unique<DragPasteboardImage>(
                         orlix::ReadDragPasteboardImageNow(url, change_count)));
  });
  dispatch::After(TimeoutNanoseconds(timeout_ms), dispatch::GlobalUserInitiatedQueue(),
                  [function] { Settle(function, nullptr); });
  return pending->deferred.Promise();
}
