/*
 * Reads a JSON model description into a StandInModel and turns requested faults into C++
 * exceptions. ReadStandInModel fetches the file under a size limit and hands its text to
 * ParseStandInModel, which checks the size, nesting and marker before any field. The small readers
 * share one convention: an absent key succeeds and leaves the target alone, so defaults must be in
 * place beforehand. The first bad value stops the parse with a reason in the error string.
 * ThrowFault is separate and acts on the fault kinds stored by the parse.
 */
#include "model_file.h"

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/file_reader.h"

namespace harlow {
namespace {

using nlohmann::json;

// Maps a fault's name to its enum value. An unknown name is an error, so a misspelt fault cannot
// silently turn into a model that works.
bool ReadFault(const json& faults, const char* key, FaultKind& kind, std::string& error) {
  if (!faults.contains(key)) return true;
  const json& value = faults.at(key);
  if (!value.is_string()) {
    error = std::string("faults.") + key + " must be a string";
    return false;
  }
  const std::string name = value.get<std::string>();
  if (name == "runtime_error") {
    kind = FaultKind::kRuntimeError;
  } else if (name == "string") {
    kind = FaultKind::kStringObject;
  } else if (name == "c_string") {
    kind = FaultKind::kCString;
  } else if (name == "other") {
    kind = FaultKind::kOther;
  } else {
    error = std::string("faults.") + key + " names an unknown fault: " + name;
    return false;
  }
  return true;
}

// Both bounds are inclusive, and the range is checked on 64 bits before narrowing, so 4294967297
// is refused instead of becoming 1. A fraction such as 2.0 is refused too, as it is not stored as
// an integer.
bool ReadInt(const json& root, const char* key, std::int32_t low, std::int32_t high,
             std::int32_t& out, std::string& error) {
  if (!root.contains(key)) return true;
  const json& value = root.at(key);
  if (!value.is_number_integer() || value.get<std::int64_t>() < low ||
      value.get<std::int64_t>() > high) {
    error = std::string(key) + " must be an integer from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  out = static_cast<std::int32_t>(value.get<std::int64_t>());
  return true;
}

bool ReadString(const json& root, const char* key, std::string& out, std::string& error) {
  if (!root.contains(key)) return true;
  if (!root.at(key).is_string()) {
    error = std::string(key) + " must be a string";
    return false;
  }
  out = root.at(key).get<std::string>();
  return true;
}

}  // namespace

// Fields are written as they are read, so after a failure the model may be half filled and should
// be discarded. Pass a fresh model: values from an earlier parse survive wherever the new text
// lacks the key.
bool ParseStandInModel(std::string_view text, StandInModel& model, std::string& error) {
  if (text.size() > kMaxModelFileBytes) {
    error = "model file is larger than 1 MiB";
    return false;
  }
  // Depth is bounded by the parser callback, so hostile nesting cannot exhaust the stack.
  int depth = 0;
  bool too_deep = false;
  json::parser_callback_t bound = [&](int d, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      depth = d;
      if (d > 8) too_deep = true;
    }
    return !too_deep;
  };
  // With exceptions off, a syntax error comes back as a discarded value, which is tested below.
  json root = json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  // Tested before the discarded check: once the flag is set the callback rejects every later
  // event, the root's end included, and the vaguer message would hide the real reason.
  if (too_deep) {
    error = "model file nests deeper than 8 levels";
    return false;
  }
  if (root.is_discarded() || !root.is_object()) {
    error = "model file is not a JSON object";
    return false;
  }
  if (!root.contains("harlow_standin_model") || root.at("harlow_standin_model") != 1) {
    error = "not a stand-in model file (harlow_standin_model must be 1)";
    return false;
  }
  if (!ReadString(root, "kind", model.kind, error)) return false;
  // This also makes the key required: a fresh model without "kind" still holds an empty string,
  // which matches none of the four.
  if (model.kind != "main" && model.kind != "draft" && model.kind != "vision" &&
      model.kind != "embedding") {
    error = "kind must be main, draft, vision or embedding";
    return false;
  }
  if (!ReadString(root, "family", model.family, error)) return false;
  if (!ReadInt(root, "context_length", 0, 1 << 24, model.context_length, error)) return false;
  if (!ReadInt(root, "load_steps", 1, 100, model.load_steps, error)) return false;
  if (root.contains("reply")) {
    if (!ReadString(root, "reply", model.reply, error)) return false;
    // Separates an explicit empty reply from no reply at all.
    model.has_reply = true;
  }
  // The default must be set before ReadInt, which keeps it when the key is absent: an embedding
  // model without "dim" gets 32, any other kind 0. A given value applies to every kind.
  model.dim = model.kind == "embedding" ? 32 : 0;
  if (!ReadInt(root, "dim", 1, 4096, model.dim, error)) return false;
  if (root.contains("vocab")) {
    const json& vocab = root.at("vocab");
    std::vector<std::string> pieces;
    if (!vocab.is_array() || vocab.size() > 1024) {
      error = "vocab must be an array of at most 1024 strings";
      return false;
    }
    for (const json& piece : vocab) {
      if (!piece.is_string()) {
        error = "vocab must be an array of at most 1024 strings";
        return false;
      }
      pieces.push_back(piece.get<std::string>());
    }
    // The length limit counts bytes, not characters, so a single two-byte UTF-8 character is long
    // enough.
    if (!model.tokenizer.SetPieces(std::move(pieces))) {
      error = "vocab pieces must be 2 to 32 bytes long";
      return false;
    }
  }
  if (root.contains("metadata")) {
    const json& metadata = root.at("metadata");
    if (!metadata.is_object()) {
      error = "metadata must be an object of strings";
      return false;
    }
    for (const auto& [key, value] : metadata.items()) {
      if (!value.is_string()) {
        error = "metadata must be an object of strings";
        return false;
      }
      model.metadata[key] = value.get<std::string>();
    }
  }
  if (root.contains("faults")) {
    const json& faults = root.at("faults");
    if (!faults.is_object()) {
      error = "faults must be an object";
      return false;
    }
    // Unlike the faults below, "load" takes free text as its message, and an empty string means no
    // fault.
    if (!ReadString(faults, "load", model.load_fault, error)) return false;
    if (!ReadFault(faults, "predict", model.predict_fault, error) ||
        !ReadFault(faults, "tokenize", model.tokenize_fault, error) ||
        !ReadFault(faults, "count_tokens", model.count_tokens_fault, error) ||
        !ReadFault(faults, "upload", model.upload_fault, error)) {
      return false;
    }
  }
  return true;
}

// The path is stored before parsing, so it is set even when the content is then refused.
bool ReadStandInModel(const std::string& path, StandInModel& model, std::string& error) {
  auto read = base::ReadRegularFile(path, kMaxModelFileBytes);
  if (!read) {
    const base::FileError& e = read.error();
    if (e.too_large) {
      error = "model file is larger than 1 MiB";
    } else if (e.os_error != 0 && e.os_error != EISDIR) {
      error = "cannot open model file: " + path;
    } else {
      error = "cannot open model file: " + path + ": " + e.message;
    }
    return false;
  }
  const std::string& text = *read;
  model.path = path;
  return ParseStandInModel(text, model, error);
}

// Each kind throws a different C++ type, so callers can exercise handlers for std::exception,
// std::string, const char* and anything else.
void ThrowFault(FaultKind kind, const std::string& message) {
  switch (kind) {
    case FaultKind::kRuntimeError:
      throw std::runtime_error(message);
    case FaultKind::kStringObject:
      throw std::string(message);
    case FaultKind::kCString: {
      // A pointer to text that lives as long as the process, as a thrown literal does: the
      // throw may cross threads before anyone reads it.
      static std::mutex mu;
      static std::set<std::string> texts;
      std::lock_guard lock(mu);
      // Set nodes do not move as others are added, so the pointer stays valid after the lock is
      // released. A repeated message reuses its existing entry.
      throw texts.insert(message).first->c_str();
    }
    case FaultKind::kOther:
    case FaultKind::kNone:
      break;
  }
  // Reached for kOther, and for kNone as well, because a [[noreturn]] function must not return. An
  // int escapes handlers for the types above.
  throw 42;
}

}  // namespace harlow
