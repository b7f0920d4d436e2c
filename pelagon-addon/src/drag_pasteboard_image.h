#pragma once

#include <napi.h>

// `readDragPasteboardImage(url, timeoutMs)`: a promise of {bytes, mimeType, fileName} for the
// image of the drag whose file URL is `url`, or of null; it never rejects.
Napi::Value ReadDragPasteboardImage(const Napi::CallbackInfo& info);
