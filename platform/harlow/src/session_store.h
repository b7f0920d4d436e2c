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
// working directory is not part of the text and is left empty.
bool ParseSession(std::string_view text, RetrievalSession& session, std::string& error);

// Writes the session file atomically: a temporary file beside it, flushed, then renamed over.
bool SaveSession(const RetrievalSession& session, std::string& error);
// Reads the session file of a session directory (or the file itself).
bool LoadSession(const std::string& path, RetrievalSession& session, std::string& error);

// Summary of a session for callers.
orlix::rag::SessionMetaData DescribeSession(const RetrievalSession& session);

}  // namespace harlow
