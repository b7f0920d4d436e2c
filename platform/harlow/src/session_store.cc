/*
 * Turns a retrieval session into JSON text and back, and keeps that text in one file per session
 * directory. Saving serialises the session, checks the size, writes a temporary file and renames
 * it. Loading reads a bounded file, parses it, then derives the working directory from where the
 * file was found. Writer and reader share the format name, version, field names and size limit, so
 * a change to one needs the same change in the other. Failures come back as false with a message
 * in `error`.
 */
#include "session_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <tuple>
#include <unordered_set>

#include "base/file_reader.h"
#include "record_json.h"

namespace harlow {
namespace {

// Ordered, so that a session file lists its fields as the records declare them.
using session_json = nlohmann::ordered_json;
using orlix::shared::CitedText;
namespace fs = std::filesystem;

// Written into each session file and compared for equality on parsing, so raising it makes files
// written earlier unreadable.
constexpr int kFormatVersion = 1;

// Field readers that fail (throw, caught by ParseSession) on a missing key or a wrong type.
const session_json& Field(const session_json& object, const char* key) {
  // The object test comes first so that a scalar or array standing where a record belongs gives
  // the same "missing" message.
  if (!object.is_object() || !object.contains(key)) {
    throw std::runtime_error(std::string("missing ") + key);
  }
  // The reference points into `object`, so it is valid no longer than the parsed document it came
  // from.
  return object.at(key);
}

// Checks the kind of the JSON value before converting it, because the library's own conversion
// between number kinds is silent: 1.5 read as an int would become 1.
template <typename T>
T Get(const session_json& object, const char* key) {
  const session_json& value = Field(object, key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throw std::runtime_error(std::string(key) + " must be a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) throw std::runtime_error(std::string(key) + " must be a boolean");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) throw std::runtime_error(std::string(key) + " must be a number");
  } else {
    // True for signed and unsigned JSON integers alike, false for a number written with a
    // fraction.
    if (!value.is_number_integer()) {
      throw std::runtime_error(std::string(key) + " must be an integer");
    }
    const auto wide = value.get<std::int64_t>();
    // The upper bound is compared as unsigned and for positive values alone, since a negative one
    // would turn into a huge number. For a 32-bit unsigned field 4294967295 passes, 4294967296
    // exceeds the maximum and -1 lies below the minimum of 0.
    if (wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (wide > 0 && static_cast<std::uint64_t>(wide) > std::numeric_limits<T>::max())) {
      throw std::runtime_error(std::string(key) + " is out of range");
    }
  }
  return value.get<T>();
}

// Accepts exactly what NewSessionId makes. The id becomes a directory name when the session is
// saved, and an id of this form can hold neither a slash nor a dot. Upper-case digits are refused.
bool IsHexId(const std::string& id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string NewSessionId() {
  std::random_device device;
  // One 32-bit draw fills the upper half and the other the lower half, which the shift left zero.
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char id[17];
  // Padding with zeros keeps the length at 16 even for a small number, as IsHexId requires; the
  // buffer's 17th byte is the terminator.
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(bits));
  return id;
}

std::string SessionRelativePath(const RetrievalSession& session) {
  return session.session_id + "/" + kSessionFileName;
}

// The keys written here are those ParseSession looks up, and it refuses a file that lacks one. The
// working directory is left out, because loading derives it from the file's place.
std::string SerializeSession(const RetrievalSession& session) {
  session_json docs = session_json::array();
  for (const StoredDoc& doc : session.docs) {
    session_json chunks = session_json::array();
    for (const StoredChunk& chunk : doc.chunks) {
      // A list of pairs that each begin with a string becomes a JSON object, so this appends one
      // object per chunk. Embedding floats are widened to double and written so that they read
      // back to the same value.
      chunks.push_back({{"text", chunk.text.text},
                        {"start_line", chunk.text.start_line_number},
                        {"end_line", chunk.text.end_line_number},
                        {"start_char", chunk.text.start_char_number},
                        {"end_char", chunk.text.end_char_number},
                        {"embedding", chunk.embedding}});
    }
    // An absent regex is written as null instead of being left out, since the reader throws on a
    // missing key.
    docs.push_back(
        {{"doc_id", doc.doc_id},
         {"parse_by", doc.params.parse_by},
         {"max_words", doc.params.max_words},
         {"regex", doc.params.regex ? session_json(*doc.params.regex) : session_json(nullptr)},
         {"chunks", std::move(chunks)}});
  }
  session_json root = {{"format", "harlow-standin-session"},
                       {"version", kFormatVersion},
                       {"session_id", session.session_id},
                       {"session_name", session.session_name},
                       {"created_unix_seconds", session.created_unix_seconds},
                       {"embd_model_load_params", ToJson(session.embd_model_load_params)},
                       {"docs", std::move(docs)}};
  // Invalid UTF-8 in a document is stored with replacement characters rather than refused.
  return root.dump(1, ' ', false, session_json::error_handler_t::replace) + "\n";
}

// Fills a local session and hands it over as the last step, so a refused text leaves the caller's
// `session` untouched. The cheap bounds on size and depth come before any field is looked at.
bool ParseSession(std::string_view text, RetrievalSession& session, std::string& error) {
  if (text.size() > kMaxSessionFileBytes) {
    error = "session file is too large";
    return false;
  }
  bool too_deep = false;
  // The root object has depth 0, docs 1, a document 2, its chunks 3, a chunk 4 and its embedding
  // 5, so what the writer makes stays within the limit of 6.
  session_json::parser_callback_t bound = [&](int depth, session_json::parse_event_t event,
                                              session_json&) {
    if ((event == session_json::parse_event_t::object_start ||
         event == session_json::parse_event_t::array_start) &&
        depth > 6) {
      too_deep = true;
    }
    // Answering false makes the parser drop the value and read on, not fail. The flag therefore
    // has to be tested after the parse, or a text with parts dropped could pass as whole.
    return !too_deep;
  };
  // With exceptions turned off, a syntax error yields a discarded value, which the next test
  // catches.
  session_json root = session_json::parse(text.begin(), text.end(), bound, false);
  if (too_deep || root.is_discarded() || !root.is_object()) {
    error = "session file is not a JSON object of the expected shape";
    return false;
  }
  try {
    // A missing format or version throws and is reported as malformed; a present but different one
    // gets the message below.
    if (Get<std::string>(root, "format") != "harlow-standin-session" ||
        Get<int>(root, "version") != kFormatVersion) {
      error = "not a session file of a known version";
      return false;
    }
    RetrievalSession parsed;
    parsed.session_id = Get<std::string>(root, "session_id");
    if (!IsHexId(parsed.session_id)) {
      error = "session_id is malformed";
      return false;
    }
    parsed.session_name = Get<std::string>(root, "session_name");
    parsed.created_unix_seconds = Get<std::int64_t>(root, "created_unix_seconds");
    const session_json& p = Field(root, "embd_model_load_params");
    auto& e = parsed.embd_model_load_params;
    e.n_ctx = Get<std::int32_t>(p, "n_ctx");
    e.n_batch = Get<std::int32_t>(p, "n_batch");
    e.n_gpu_layers = Get<std::int32_t>(p, "n_gpu_layers");
    e.model_path = Get<std::string>(p, "model_path");
    e.seed = Get<std::uint32_t>(p, "seed");
    e.use_mmap = Get<bool>(p, "use_mmap");
    e.use_mlock = Get<bool>(p, "use_mlock");
    e.force_model_overwrite = Get<bool>(p, "force_model_overwrite");
    const session_json& docs = Field(root, "docs");
    if (!docs.is_array()) throw std::runtime_error("docs must be an array");
    // Ids must be unique because the engine looks up and replaces documents by id.
    std::unordered_set<std::string> doc_ids;
    std::size_t dim = 0;  // of every embedding of the session, once one is read
    for (const session_json& d : docs) {
      StoredDoc doc;
      doc.doc_id = Get<std::string>(d, "doc_id");
      doc.params.parse_by = Get<std::int32_t>(d, "parse_by");
      doc.params.max_words = Get<std::int32_t>(d, "max_words");
      const session_json& regex = Field(d, "regex");
      // Null stands for no regex; a missing key is an error, as Field throws.
      if (regex.is_string()) {
        doc.params.regex = regex.get<std::string>();
      } else if (!regex.is_null()) {
        throw std::runtime_error("regex must be a string or null");
      }
      if (!doc_ids.insert(doc.doc_id).second) {
        throw std::runtime_error("document \"" + doc.doc_id + "\" appears twice");
      }
      const session_json& chunks = Field(d, "chunks");
      if (!chunks.is_array()) throw std::runtime_error("chunks must be an array");
      for (const session_json& c : chunks) {
        // The number of chunks accepted so far is the index of the current one, so the first chunk
        // is reported as chunk 0.
        const std::string where =
            "document \"" + doc.doc_id + "\", chunk " + std::to_string(doc.chunks.size()) + ": ";
        // A passage's ends, from 0 and in order.
        auto span = [&](const char* start_key, const char* end_key) {
          const auto start = Get<std::int32_t>(c, start_key);
          const auto end = Get<std::int32_t>(c, end_key);
          // Equal ends are allowed: 7 and 7 bound an empty passage, while 10 and 7 are refused.
          if (start < 0 || end < start) {
            throw std::runtime_error(where + start_key + " " + std::to_string(start) + " and " +
                                     end_key + " " + std::to_string(end) +
                                     " do not bound a passage");
          }
          return std::pair(start, end);
        };
        StoredChunk chunk;
        CitedText& cited = chunk.text;
        cited.text = Get<std::string>(c, "text");
        std::tie(cited.start_line_number, cited.end_line_number) = span("start_line", "end_line");
        std::tie(cited.start_char_number, cited.end_char_number) = span("start_char", "end_char");
        const session_json& embedding = Field(c, "embedding");
        // Tested before any value is copied, so an oversized array costs no further memory.
        if (!embedding.is_array() || embedding.size() > 4096) {
          throw std::runtime_error("embedding must be an array of at most 4096 numbers");
        }
        if (embedding.empty()) throw std::runtime_error(where + "embedding is empty");
        // The first embedding of the session sets the length for all documents. Empty embeddings
        // are refused just above, so 0 can stand for "none read yet". If the first holds 4 values,
        // a later one of 1 is refused.
        if (dim == 0) dim = embedding.size();
        if (embedding.size() != dim) {
          throw std::runtime_error(where + "embedding of " + std::to_string(embedding.size()) +
                                   " values, where the session's others have " +
                                   std::to_string(dim));
        }
        for (const session_json& v : embedding) {
          if (!v.is_number()) throw std::runtime_error("embedding must hold numbers");
          // An L2-normalised vector's values lie in [-1, 1]; NaN fails the test too.
          const double value = v.get<double>();
          if (!(value >= -1.0 && value <= 1.0)) {
            throw std::runtime_error(where + "embedding value " + v.dump() +
                                     " is not within [-1, 1]");
          }
          // The range test ran on the double, so this narrowing cannot overflow; 1e300 would not
          // fit in a float.
          chunk.embedding.push_back(static_cast<float>(value));
        }
        doc.chunks.push_back(std::move(chunk));
      }
      parsed.docs.push_back(std::move(doc));
    }
    // The move also replaces the caller's working directory with an empty one, which LoadSession
    // then fills in.
    session = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    // Exceptions of the JSON library derive from std::exception too, so a conversion it refuses
    // ends up here with the field checks.
    error = std::string("malformed session file: ") + e.what();
    return false;
  }
}

// Measures with the real writer, so the result follows any change to the format. Subtracting the
// size with one chunk from the size with two cancels the header and leaves the second chunk with
// its separating comma. Each further value adds 11 bytes: a comma, a line break, six spaces of
// indentation and "0.0".
std::size_t MinChunkFileBytes(std::size_t dim) {
  // What one more chunk of zeros adds, written as the session's writer writes it.
  RetrievalSession session;
  session.session_id = std::string(16, '0');
  session.docs.push_back({"", {}, {}});
  session.docs[0].chunks.push_back({{0, 0, 0, 0, ""}, std::vector<float>(dim, 0.0f)});
  const std::size_t one = SerializeSession(session).size();
  // A vector accepts one of its own elements here, even when it has to reallocate.
  session.docs[0].chunks.push_back(session.docs[0].chunks[0]);
  return SerializeSession(session).size() - one;
}

// Needs the working directory and the session id set, as both form the path. On failure the target
// keeps its earlier content, if it had any.
bool SaveSession(const RetrievalSession& session, std::string& error) {
  std::error_code ec;
  const fs::path dir = fs::path(session.working_directory) / session.session_id;
  // A directory that already exists is no error, so saving the same session again passes here.
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create session directory " + dir.string() + ": " + ec.message();
    return false;
  }
  const fs::path target = dir / kSessionFileName;
  // The temporary file sits in the same directory, because a rename replaces its target in one
  // step only within one file system.
  const fs::path temporary = dir / (std::string(kSessionFileName) + ".tmp");
  const std::string text = SerializeSession(session);
  // A file that loading would refuse is not written: the session would be lost.
  if (text.size() > kMaxSessionFileBytes) {
    error = "session file would be too large: " + std::to_string(text.size()) + " bytes, at most " +
            std::to_string(kMaxSessionFileBytes);
    return false;
  }
  // Truncating clears whatever an interrupted save left under this name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + temporary.string();
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // One call may write less than asked, so the loop goes on from the first unwritten byte. A
    // failed call ends it early, and the short count is noticed below.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(temporary.c_str(), target.c_str()) != 0) {
    // The result of the removal is ignored; the error reported is that of the save.
    fs::remove(temporary, ec);
    error = "cannot write " + target.string();
    return false;
  }
  return true;
}

bool LoadSession(const std::string& path, RetrievalSession& session, std::string& error) {
  std::error_code ec;
  fs::path file = path;
  // A path holding a NUL skips the directory test, since the system call would see only the part
  // before the NUL.
  if (!base::PathHasNul(path) && fs::is_directory(file, ec)) file /= kSessionFileName;
  // Opened without blocking: a FIFO or a device named session.json is refused, not waited on.
  auto read = base::ReadRegularFile(file.string(), kMaxSessionFileBytes);
  if (!read) {
    const base::FileError& e = read.error();
    if (e.too_large) {
      error = "session file is too large";
    } else {
      error = "cannot open session file " + file.string() + ": " + e.message;
    }
    return false;
  }
  const std::string& text = *read;
  if (!ParseSession(text, session, error)) return false;
  // The session lives where it was found: its directory's parent is its working directory.
  session.working_directory = fs::absolute(file, ec).parent_path().parent_path().string();
  return true;
}

std::string ForeignEmbedding(const RetrievalSession& session, std::size_t dim,
                             const std::string* skipped) {
  for (const StoredDoc& doc : session.docs) {
    // The skipped document is one about to be replaced, whose old embeddings therefore do not
    // matter.
    if (skipped != nullptr && doc.doc_id == *skipped) continue;
    for (const StoredChunk& chunk : doc.chunks) {
      if (chunk.embedding.size() != dim) {
        return "document \"" + doc.doc_id + "\" holds embeddings of " +
               std::to_string(chunk.embedding.size()) + " values, not the " + std::to_string(dim) +
               " the embedding model makes";
      }
    }
  }
  return "";
}

orlix::rag::SessionMetaData DescribeSession(const RetrievalSession& session) {
  orlix::rag::SessionMetaData meta;
  meta.session_name = session.session_name;
  meta.working_directory = session.working_directory;
  meta.session_id = session.session_id;
  meta.session_data_rel_path = SessionRelativePath(session);
  std::error_code ec;
  // A file that cannot be measured is described with size 0, not reported as an error.
  const auto size =
      fs::file_size(fs::path(session.working_directory) / meta.session_data_rel_path, ec);
  meta.session_data_size_bytes = ec ? 0 : size;
  meta.embd_model_load_params = session.embd_model_load_params;
  meta.created_unix_seconds = session.created_unix_seconds;
  for (const StoredDoc& doc : session.docs) {
    std::uint64_t bytes = 0;
    for (const StoredChunk& chunk : doc.chunks) {
      // Counts text bytes plus the raw floats: a text of 5 bytes with 2 values gives 5 + 2 * 4 =
      // 13. Container overhead is not included.
      bytes += chunk.text.text.size() + chunk.embedding.size() * sizeof(float);
    }
    meta.processed_docs[doc.doc_id] = {doc.params, bytes};
  }
  return meta;
}

}  // namespace harlow
