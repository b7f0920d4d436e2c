#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix/diagnostics/logger.h"
#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

namespace orlix::rag {

using EmbeddingLoadProgress = std::function<void(float)>;
using DocUploadProgress = std::function<void(const std::string&, float)>;

// What the retrieval operations answer when an engine does not implement them.
inline const Result kRagNotImplemented{-1,
                                       "Rag engine does not have an implementation for this "
                                       "function."};

// Retrieval half of an engine: the embedding model, retrieval sessions and their documents.
// Operations are synchronous and report failures in their result; only the upload may throw.
class RagEngine {
 public:
  virtual ~RagEngine() = default;

  virtual std::vector<std::int32_t> EmbeddingModelTokenize(const std::string& text, bool flag);
  virtual std::int32_t EmbeddingModelCountTokens(const std::string& text);
  virtual std::pair<Result, SessionMetaData> GetCurrentRetrievalSession();
  virtual std::pair<Result, SessionMetaData> SetRetrievalSessionName(const std::string& name);
  virtual std::pair<Result, SessionMetaData> LoadRetrievalSession(const std::string& path,
                                                                  bool flag);
  virtual Result ClearDocsById(const std::vector<std::string>& doc_ids);
  virtual std::pair<Result, bool> HasDoc(const std::string& doc_id);
  // The progress function runs on the calling thread before the return.
  virtual Result LoadEmbeddingModel(EmbModelLoadParams params, EmbeddingLoadProgress progress);
  virtual std::optional<std::string> GetLoadedEmbeddingModel();
  virtual std::pair<Result, std::vector<float>> EmbedString(const std::string& text);
  virtual Result StopDocUpload();
  virtual std::pair<Result, RetrievalCollection> Retrieve(const std::string& query,
                                                          RetrievalParams params);
  virtual Result ClearDocs();
  virtual Result UnloadEmbeddingModel();
  virtual std::pair<Result, std::string> NewRetrievalSession(const std::string& working_directory,
                                                             std::optional<std::string> name);

  // Uploads one document; progress may be called from any thread, its text valid only during
  // the call. May throw.
  std::pair<Result, shared::DocHandle> UploadDoc(shared::StandardDoc doc,
                                                 DocUploadProgress progress,
                                                 DocUploadParams params) {
    shared::StandardDoc doc_arg = std::move(doc);
    DocUploadProgress progress_arg = std::move(progress);
    DocUploadParams params_arg = std::move(params);
    return UploadDocImpl(std::move(doc_arg), std::move(progress_arg), std::move(params_arg));
  }

 protected:
  virtual std::pair<Result, shared::DocHandle> UploadDocImpl(shared::StandardDoc doc,
                                                             DocUploadProgress progress,
                                                             DocUploadParams params);
};

// Lists the retrieval sessions stored under `path`; entries that cannot be read are skipped.
std::pair<Result, std::vector<SessionMetaData>> ListRetrievalSessions(const std::string& path,
                                                                      diagnostics::LogLevel level);

}  // namespace orlix::rag
