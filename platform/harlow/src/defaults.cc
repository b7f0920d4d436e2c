// What an engine answers for the operations it does not implement.
#include <iostream>

#include "harlow/llm.h"
#include "orlix/diagnostics/logger.h"
#include "orlix/rag/rag_engine.h"

namespace orlix::diagnostics {

// The level given here is the threshold that Log compares against, and the name becomes the
// bracketed prefix of each line.
Logger::Logger(LogLevel level, std::string name) : level_(level), name_(std::move(name)) {}

// A message is written when its level compares no greater than the logger's own, so raising the
// threshold lets more through. The line goes to standard error and is flushed at once by
// std::endl.
void Logger::Log(LogLevel level, std::string_view message) const {
  if (level <= level_) std::cerr << "[" << name_ << "] " << message << std::endl;
}

}  // namespace orlix::diagnostics

namespace orlix::rag {

// The return type has no room for a Result, so the empty list looks the same as the answer for a
// text without tokens.
std::vector<std::int32_t> RagEngine::EmbeddingModelTokenize(const std::string&, bool) { return {}; }
std::int32_t RagEngine::EmbeddingModelCountTokens(const std::string&) { return 0; }
// The session data is only a value-initialised filler to complete the pair; callers must look at
// the Result before using it.
std::pair<Result, SessionMetaData> RagEngine::GetCurrentRetrievalSession() {
  return {kRagNotImplemented, {}};
}
std::pair<Result, SessionMetaData> RagEngine::SetRetrievalSessionName(const std::string&) {
  return {kRagNotImplemented, {}};
}
std::pair<Result, SessionMetaData> RagEngine::LoadRetrievalSession(const std::string&, bool) {
  return {kRagNotImplemented, {}};
}
Result RagEngine::ClearDocsById(const std::vector<std::string>&) { return kRagNotImplemented; }
// The false beside the error does not say that the document is absent, only that the question was
// not answered.
std::pair<Result, bool> RagEngine::HasDoc(const std::string&) {
  return {kRagNotImplemented, false};
}
Result RagEngine::LoadEmbeddingModel(EmbModelLoadParams, EmbeddingLoadProgress) {
  return kRagNotImplemented;
}
// An empty optional reads as "no model loaded", which agrees with LoadEmbeddingModel above
// refusing every load.
std::optional<std::string> RagEngine::GetLoadedEmbeddingModel() { return std::nullopt; }
std::pair<Result, std::vector<float>> RagEngine::EmbedString(const std::string&) {
  return {kRagNotImplemented, {}};
}
Result RagEngine::StopDocUpload() { return kRagNotImplemented; }
std::pair<Result, RetrievalCollection> RagEngine::Retrieve(const std::string&, RetrievalParams) {
  return {kRagNotImplemented, {}};
}
Result RagEngine::ClearDocs() { return kRagNotImplemented; }
Result RagEngine::UnloadEmbeddingModel() { return kRagNotImplemented; }
std::pair<Result, std::string> RagEngine::NewRetrievalSession(const std::string&,
                                                              std::optional<std::string>) {
  return {kRagNotImplemented, {}};
}
// Even the refusal names the document: the handle carries the caller's doc_id with a size of 0.
// The progress callback is not called.
std::pair<Result, shared::DocHandle> RagEngine::UploadDocImpl(shared::StandardDoc doc,
                                                              DocUploadProgress, DocUploadParams) {
  return {kRagNotImplemented, {doc.doc_id, 0}};
}

}  // namespace orlix::rag

namespace harlow {

// The handler is dropped, so failures below reach the caller through return values alone.
void LLM::SetErrorHandler(ErrorHandler) {}
// LoadProgress is not called, not even once for the failure.
Result LLM::LoadModel(const std::string&, LoadParams, LoadProgress) { return kModelNotImplemented; }
Result LLM::Unload() { return kModelNotImplemented; }
std::optional<std::int32_t> LLM::GetRuntimeLoadInfo() { return std::nullopt; }
Result LLM::LoadVisionModel(const std::string&, bool) { return kModelNotImplemented; }
void LLM::UnloadVisionModel() {}
bool LLM::IsVisionModelLoaded() { return false; }
// One constant supplies both halves of the pair, and it differs from the kModelNotImplemented used
// by the loading calls. Neither callback runs, so a caller must take the end of the prediction
// from the return value, not from an event.
std::pair<Result, PredictionStats> LLM::Predict(const PredictionInput&, const PredictionConfig&,
                                                TokenCallback, EventCallback) {
  return kPredictNotImplemented;
}
void LLM::Throttle(std::int64_t) {}
void LLM::StopGenerating() {}
Result LLM::IsDraftModelCompatible(const std::string&) { return kModelNotImplemented; }
Result LLM::LoadDraftModel(const std::string&, std::optional<LoadParams>) {
  return kModelNotImplemented;
}
void LLM::UnloadDraftModel() {}
// As with the embedding tokenizer, the empty list, the zero count and the empty text below carry
// no sign of failure.
std::vector<std::int32_t> LLM::Tokenize(const std::string&, bool) { return {}; }
std::int32_t LLM::CountTokens(const std::string&) { return 0; }
std::string LLM::Detokenize(std::int32_t) { return {}; }
Result LLM::LoadModel(const std::string&) { return kModelNotImplemented; }
void LLM::Start(bool) {}
void LLM::Stop() {}
std::optional<std::string> LLM::QueryModelMetadata(const std::string&) { return std::nullopt; }

}  // namespace harlow
