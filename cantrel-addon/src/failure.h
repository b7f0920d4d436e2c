#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "error.h"
#include "json/value.h"
#include "tensor/error.h"

namespace cantrel_addon {

// The add-on's own fixed failure texts, shared by the operations and the binding.
namespace msg {
inline constexpr std::string_view kEngineDisposed = "Engine is disposed";
inline constexpr std::string_view kEngineBusy = "Engine is busy";
inline constexpr std::string_view kNoGeneration = "No generation is active";
inline constexpr std::string_view kGenerationActive = "Generation already active";
inline constexpr std::string_view kNotLoaded = "Model is not loaded";
inline constexpr std::string_view kReadPending = "Only one audio read may be pending";
inline constexpr std::string_view kMissingBundleDirectory = "Missing bundle directory";
inline constexpr std::string_view kIncompleteBundle = "Unsupported or incomplete TTS bundle";
inline constexpr std::string_view kUnsupportedDevice = "Device is unsupported by this model bundle";
inline constexpr std::string_view kInvalidDefaults = "Invalid generation defaults";
inline constexpr std::string_view kCpuThreads = "CPU thread count must be between 1 and 256";
inline constexpr std::string_view kCpuQuantization =
    "Unsupported CPU quantization; expected f32 or q8_0";
inline constexpr std::string_view kPathNul = "Bundle paths must not contain a NUL character";
inline constexpr std::string_view kPathNotRelative = "Bundle paths must be relative and contained";
inline constexpr std::string_view kAssetEscapes =
    "Bundle asset escapes its directory or is not a file";
inline constexpr std::string_view kInvalidVoice = "Invalid or duplicate voice";
inline constexpr std::string_view kCfgVoices =
    "This CFG configuration does not support preset voice embeddings";
inline constexpr std::string_view kDefaultVoiceMissing = "Default voice is not present";
inline constexpr std::string_view kAlreadyLoaded = "Model already loaded";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kSampleRate = "Unsupported output sample rate";
inline constexpr std::string_view kLoadCancelled = "Load cancelled";
inline constexpr std::string_view kAsyncPanic = "Panic in async function";
inline constexpr std::string_view kRegisterInspect = "Failed to register function `inspect_addon`";
}  // namespace msg

// Codes carried by the JavaScript errors.
inline constexpr std::string_view kGenericFailure = "GenericFailure";
inline constexpr std::string_view kInvalidArg = "InvalidArg";

// What a JavaScript `Error` is made of: its message and its `code` property. The binding turns
// it into the error; nothing here needs the host.
struct [[nodiscard]] ErrorRecord {
  std::string message;
  std::string code;

  bool operator==(const ErrorRecord&) const = default;
};

// One of the add-on's fixed texts (the `msg` constants).
struct FixedFailure {
  std::string_view text;
};
// A lock whose holder ended abnormally, had it been left broken. The engine's locks never are (a
// failing holder releases them, see Locked); the kind keeps its text in the conversion.
struct PoisonedLock {};
// A failed file operation. `os_error` is the errno value, or 0 for a failure that did not come
// from the system (then `message` is the whole text).
struct IoFailure {
  int os_error = 0;
  std::string message;

  static IoFailure FromErrno(int errno_value);
};
// A blocking body that ended abnormally, with the pool's description of that end.
struct TaskFailure {
  std::string description;
};

// Every kind of failure the add-on's operations report.
using Failure = std::variant<FixedFailure, PoisonedLock, IoFailure, json::Error,
                             talvo::error::Error, tensor::Error, TaskFailure>;

// One of the fixed texts as a failed result.
inline base::Unexpected<Failure> Fixed(std::string_view text) {
  return base::Unexpected(Failure(FixedFailure{text}));
}

// The single conversion of a failure into the error a method throws or rejects with: code
// "GenericFailure" and the failure's text. Cannot fail.
ErrorRecord failure(const Failure& f);

// An option key that is absent or undefined: "Missing field `key`", code "InvalidArg".
ErrorRecord missing_field(std::string_view key);

}  // namespace cantrel_addon
