#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harlow/llm.h"

namespace harlow {

struct StandInModel;
struct RetrievalSession;

// The engine behind both engine classes of this stand-in: small JSON model files (see
// README.md) drive a byte-level tokenizer, scripted or echoed token streams generated on a
// thread of the engine's own, hash embeddings and retrieval sessions stored on disk.
//
// QueryModelMetadata("standin.last.<record>") answers the last record an operation received,
// as JSON, so callers can check what reached the engine.
//
// Thread safety: every operation may be called from any thread while Predict or an upload
// runs. Locks, in the order they may be taken: mu_, then rag_mu_, then runs_mu_; records_mu_
// is a leaf taken alone. No callback of a caller runs under any of them.
class StandInEngine : public LLM {
 public:
  StandInEngine();
  ~StandInEngine() override;

  void SetErrorHandler(ErrorHandler handler) override;
  Result LoadModel(const std::string& path, LoadParams params, LoadProgress progress) override;
  Result LoadModel(const std::string& path) override;
  Result Unload() override;
  std::optional<std::int32_t> GetRuntimeLoadInfo() override;
  Result LoadVisionModel(const std::string& path, bool flag) override;
  void UnloadVisionModel() override;
  bool IsVisionModelLoaded() override;
  std::pair<Result, PredictionStats> Predict(const PredictionInput& input,
                                             const PredictionConfig& config, TokenCallback on_token,
                                             EventCallback on_event) override;
  // Milliseconds each generated token (and each uploaded chunk) waits; 0 or less: none.
  void Throttle(std::int64_t value) override;
  void StopGenerating() override;
  Result IsDraftModelCompatible(const std::string& path) override;
  Result LoadDraftModel(const std::string& path, std::optional<LoadParams> params) override;
  void UnloadDraftModel() override;
  std::vector<std::int32_t> Tokenize(const std::string& text, bool add_bos) override;
  std::int32_t CountTokens(const std::string& text) override;
  std::string Detokenize(std::int32_t token) override;
  // Stop() refuses predictions until Start().
  void Start(bool flag) override;
  void Stop() override;
  std::optional<std::string> QueryModelMetadata(const std::string& key) override;

  std::vector<std::int32_t> EmbeddingModelTokenize(const std::string& text, bool add_bos) override;
  std::int32_t EmbeddingModelCountTokens(const std::string& text) override;
  std::pair<orlix::rag::Result, orlix::rag::SessionMetaData> GetCurrentRetrievalSession() override;
  std::pair<orlix::rag::Result, orlix::rag::SessionMetaData> SetRetrievalSessionName(
      const std::string& name) override;
  std::pair<orlix::rag::Result, orlix::rag::SessionMetaData> LoadRetrievalSession(
      const std::string& path, bool flag) override;
  orlix::rag::Result ClearDocsById(const std::vector<std::string>& doc_ids) override;
  std::pair<orlix::rag::Result, bool> HasDoc(const std::string& doc_id) override;
  orlix::rag::Result LoadEmbeddingModel(orlix::rag::EmbModelLoadParams params,
                                        orlix::rag::EmbeddingLoadProgress progress) override;
  std::optional<std::string> GetLoadedEmbeddingModel() override;
  std::pair<orlix::rag::Result, std::vector<float>> EmbedString(const std::string& text) override;
  orlix::rag::Result StopDocUpload() override;
  std::pair<orlix::rag::Result, orlix::rag::RetrievalCollection> Retrieve(
      const std::string& query, orlix::rag::RetrievalParams params) override;
  orlix::rag::Result ClearDocs() override;
  orlix::rag::Result UnloadEmbeddingModel() override;
  std::pair<orlix::rag::Result, std::string> NewRetrievalSession(
      const std::string& working_directory, std::optional<std::string> name) override;

 protected:
  // Stops the running predictions whose request id is `request_id`.
  void StopRequest(const std::string& request_id);

  std::pair<orlix::rag::Result, orlix::shared::DocHandle> UploadDocImpl(
      orlix::shared::StandardDoc doc, orlix::rag::DocUploadProgress progress,
      orlix::rag::DocUploadParams params) override;

 private:
  // A prediction or upload in flight, as the stop operations see it.
  struct Run {
    std::string request_id;
    bool is_upload = false;
    bool stop = false;
  };

  void Remember(const std::string& record, std::string json);
  void ReportError(const std::string& message);
  std::list<Run>::iterator BeginRun(std::string request_id, bool is_upload);
  void EndRun(std::list<Run>::iterator run);
  // Waits `ms` milliseconds or until the run is stopped; answers whether it was stopped.
  bool WaitOrStopped(std::list<Run>::iterator run, std::int64_t ms);
  orlix::rag::Result SaveSessionLocked();
  orlix::rag::SessionMetaData DescribeLocked() const;

  std::mutex mu_;
  ErrorHandler error_handler_;
  std::shared_ptr<const StandInModel> model_;
  LoadParams load_params_;
  std::shared_ptr<const StandInModel> draft_;
  std::shared_ptr<const StandInModel> vision_;
  std::shared_ptr<const StandInModel> embedding_;
  orlix::rag::EmbModelLoadParams embedding_params_;
  std::int64_t throttle_ms_ = 0;
  bool stopped_ = false;

  std::mutex records_mu_;
  std::map<std::string, std::string> last_records_;

  std::mutex rag_mu_;
  std::unique_ptr<RetrievalSession> session_;

  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::list<Run> runs_;
};

}  // namespace harlow
