#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orlix/shared/doc.h"

namespace orlix::rag {

// Outcome of a retrieval operation; a record nobody filled reports failure.
struct Result {
  std::int32_t code = 1;
  std::string message;
};

// How the embedding model is loaded.
struct EmbModelLoadParams {
  std::int32_t n_ctx = 512;
  std::int32_t n_batch = 512;
  std::int32_t n_gpu_layers = -1;
  std::string model_path;
  std::uint32_t seed = 0xFFFFFFFFu;
  bool use_mmap = true;
  bool use_mlock = true;
  bool force_model_overwrite = false;
};

// How a document is cut into chunks.
enum ParseBy : std::int32_t {
  LINE = 0,
  NUM_WORDS = 1,
  REGEX = 2,
  TEXT_BETWEEN_WHITESPACE = 3,
};

struct DocUploadParams {
  std::int32_t parse_by = TEXT_BETWEEN_WHITESPACE;
  std::int32_t max_words = -1;
  std::optional<std::string> regex;
};

// One document held by a session.
struct ProcessedDoc {
  DocUploadParams params;
  std::uint64_t in_memory_size_bytes = 0;
};

// The engine's description of one retrieval session.
struct SessionMetaData {
  std::string session_name;
  std::string working_directory;
  std::string session_id;
  std::uint64_t session_data_size_bytes = 0;
  std::string session_data_rel_path;
  EmbModelLoadParams embd_model_load_params;
  std::int64_t created_unix_seconds = 0;
  std::unordered_map<std::string, ProcessedDoc> processed_docs;
};

struct RetrievalParams {
  std::int32_t max_num_results = 10;
  float affinity_threshold = 0.0f;
  std::int32_t k_nearest_neighbors = 0;  // neighbouring chunks returned on each side
};

// One hit of a query.
struct RetrievalObject {
  std::string doc_id;
  std::int32_t chunk_idx = 0;
  double affinity_score = 0.0;
  shared::CitedText cited_text;
  std::vector<shared::CitedText> before_neighbors;
  std::vector<shared::CitedText> after_neighbors;
};

struct RetrievalCollection {
  std::vector<RetrievalObject> retrievals;
};

}  // namespace orlix::rag
