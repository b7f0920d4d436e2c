#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "byte_tokenizer.h"

namespace harlow {

// How a stand-in operation fails on purpose, as a model file asks.
enum class FaultKind { kNone, kRuntimeError, kStringObject, kCString, kOther };

// A stand-in model file: JSON, at most kMaxModelFileBytes (format in README.md).
struct StandInModel {
  std::string path;
  std::string kind;  // "main", "draft", "vision" or "embedding"
  std::string family;
  std::int32_t context_length = 0;
  std::int32_t load_steps = 4;
  bool has_reply = false;
  std::string reply;
  std::int32_t dim = 0;
  std::map<std::string, std::string> metadata;
  ByteTokenizer tokenizer;
  std::string load_fault;  // non-empty: loading fails with this message
  FaultKind predict_fault = FaultKind::kNone;
  FaultKind tokenize_fault = FaultKind::kNone;
  FaultKind count_tokens_fault = FaultKind::kNone;
  FaultKind upload_fault = FaultKind::kNone;
};

inline constexpr std::size_t kMaxModelFileBytes = 1 << 20;

// Parses a model file's text; on failure answers false with the reason in `error`.
bool ParseStandInModel(std::string_view text, StandInModel& model, std::string& error);

// Reads and parses the file at `path`.
bool ReadStandInModel(const std::string& path, StandInModel& model, std::string& error);

// Throws what `kind` names, with `message` as its text.
[[noreturn]] void ThrowFault(FaultKind kind, const std::string& message);

}  // namespace harlow
