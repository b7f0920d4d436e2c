#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

namespace harlow {

struct StoredChunk {
  orlix::shared::CitedText text;
  std::vector<float> embedding;
};

struct StoredDoc {
  std::string doc_id;
  orlix::rag::DocUploadParams params;
  std::vector<StoredChunk> chunks;
};

// A retrieval session as kept in memory and on disk. On disk it is one JSON file,
// <working_directory>/<session_id>/session.json; only the generated id becomes part of a path,
// never a name or a document id.
struct RetrievalSession {
  std::string session_id;
  std::string session_name;
  std::string working_directory;
  std::int64_t created_unix_seconds = 0;
  orlix::rag::EmbModelLoadParams embd_model_load_params;
  std::vector<StoredDoc> docs;  // in upload order
};

inline constexpr const char* kSessionFileName = "session.json";
inline constexpr std::size_t kMaxSessionFileBytes = std::size_t{256} << 20;

// A fresh id: 16 lower-case hex digits.
std::string NewSessionId();

// The session's file relative to its working directory.
std::string SessionRelativePath(const RetrievalSession& session);

std::string SerializeSession(const RetrievalSession& session);
// Parses a session file's text (bounded in size and depth, every field checked); the
// working directory is not part of the text and is left empty. A session that retrieval could
// not serve whole is refused, naming the document: document ids given twice, cited passages
// whose ends are negative or out of order, embeddings that are empty, of another length than
// the session's others, or hold values outside [-1, 1] (which no normalised embedding does).
bool ParseSession(std::string_view text, RetrievalSession& session, std::string& error);

// The fewest bytes one more chunk with an embedding of `dim` values and no text adds to a
// session file (each value as short as a value is written, each position one digit). Its text
// adds at least its own length, so a document's chunks can be bounded before they are embedded.
std::size_t MinChunkFileBytes(std::size_t dim);

// Writes the session file atomically: a temporary file beside it, flushed, then renamed over.
bool SaveSession(const RetrievalSession& session, std::string& error);
// Reads the session file of a session directory (or the file itself).
bool LoadSession(const std::string& path, RetrievalSession& session, std::string& error);

// Why the session cannot be served by an embedding model making `dim` values, for its first
// document (other than `skipped`, when given) whose embeddings are of another length; empty
// when there is none.
std::string ForeignEmbedding(const RetrievalSession& session, std::size_t dim,
                             const std::string* skipped = nullptr);

// Summary of a session for callers.
orlix::rag::SessionMetaData DescribeSession(const RetrievalSession& session);

}  // namespace harlow
