#pragma once

// The fixed lines the add-on writes to standard output and standard error. Hosts and their
// logs read them, so they are part of the add-on's interface, not debugging aids: each is
// written exactly so, followed by std::endl.

#include <string_view>

namespace harlow_console {

// A method that needs the engine and finds none: kEngineIsNull << method << kEngineIsNullEnd.
inline constexpr std::string_view kEngineIsNull = "ERROR: HarlowWrapper::";
inline constexpr std::string_view kEngineIsNullEnd = ": engine is null";

// An engine operation that threw: kMethodPrefix << method, then kCaughtException << what, or
// kCaughtUnknown.
inline constexpr std::string_view kMethodPrefix = "[Harlow bindings] HarlowWrapper::";
inline constexpr std::string_view kCaughtException = " - caught exception: ";
inline constexpr std::string_view kCaughtUnknown = " - caught unknown exception";

// The error handler's queue refused a report.
inline constexpr std::string_view kErrorHandlerFailed =
    "[Harlow bindings] Failed to call the error handler";

// Loading a model: kLoadModelWithConfig, then kModelPath << path before the load and
// kDoneLoading << the result's message after it.
inline constexpr std::string_view kLoadModelWithConfig = "[Harlow bindings] LoadModelWithConfig";
inline constexpr std::string_view kModelPath = "Model path: ";
inline constexpr std::string_view kDoneLoading = "Done loading model: ";

inline constexpr std::string_view kStart = "[Harlow bindings] Start";

// Each image of a prediction's input as it is read (kImageId << id), then kImagesPresent when
// there was any.
inline constexpr std::string_view kImageId = "[Harlow bindings] Predict: image id: ";
inline constexpr std::string_view kImagesPresent = "[Harlow bindings] Predict: images.size() > 0";

// Loading an embedding model: kLoadEmbeddingModel on entry and again once the arguments are
// accepted; kLoadEmbeddingModelInvalid (on standard error) when they are not.
inline constexpr std::string_view kLoadEmbeddingModel = "[Harlow bindings] LoadEmbeddingModel";
inline constexpr std::string_view kLoadEmbeddingModelInvalid =
    "ERROR: HarlowWrapper::LoadEmbeddingModel: Invalid arguments";

inline constexpr std::string_view kLoadRetrievalSession =
    "[HarlowWrapper::LoadRetrievalSession] LoadRetrievalSession";

// A prediction or an upload whose add-on object or engine is gone when its work begins.
inline constexpr std::string_view kPredictNoEngine =
    "[Harlow bindings] wrapper or wrapper->engine is null";
inline constexpr std::string_view kUploadNoEngine =
    "[Harlow bindings] DocUploadWorker wrapper or wrapper->engine is null";

// A prediction or an upload whose engine call threw: the prefix, then "caught exception: "
// << what, or "caught unknown exception".
inline constexpr std::string_view kPredictFailed = "[Harlow bindings] PredictWorker::Execute - ";
inline constexpr std::string_view kUploadFailed = "[Harlow bindings] DocUploadWorker::Execute - ";
inline constexpr std::string_view kWorkerCaughtException = "caught exception: ";
inline constexpr std::string_view kWorkerCaughtUnknown = "caught unknown exception";

}  // namespace harlow_console
