#pragma once

// A speech-recognition model directory turned into the kind of model it holds and the checked
// paths of its files. Two layouts: an et_model_config.json envelope naming the model kind and
// its artifacts, or an older Parakeet folder with one .pte program and tokenizer.model.
// Every function throws std::runtime_error with a message for the user on failure (file-system
// errors other than absence keep their own std::filesystem::filesystem_error).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vocarin {

enum class ExecuTorchModelType : int32_t {
  Unknown = 0,
  ParakeetTdt = 1,
  VoxtralRealtime = 2,
};

struct ExecutorchManifestEnvelope {
  std::string model_type;
  nlohmann::json model_manifest;
};

// Paths as written in the manifest (relative to the model directory) until normalised, then
// resolved.
struct ParakeetTdtManifest {
  std::filesystem::path model_pte;
  std::filesystem::path tokenizer;
  std::optional<std::filesystem::path> data_path;
};

struct VoxtralRealtimeManifest {
  std::filesystem::path model_pte;
  std::filesystem::path preprocessor_pte;
  std::filesystem::path tokenizer;
  std::optional<std::filesystem::path> data_path;
};

// `manifest` holds a ParakeetTdtManifest exactly when `model_type` is ParakeetTdt and a
// VoxtralRealtimeManifest exactly when it is VoxtralRealtime; never Unknown.
struct ResolvedExecuTorchBundle {
  ExecuTorchModelType model_type = ExecuTorchModelType::Unknown;
  std::variant<ParakeetTdtManifest, VoxtralRealtimeManifest> manifest;
};

// Exactly "parakeet_tdt" or "voxtral_realtime"; anything else is Unknown.
ExecuTorchModelType parseModelType(std::string_view model_type);

ResolvedExecuTorchBundle resolveExecuTorchBundleFromDirectory(const std::filesystem::path& root);

// One JSON value from the start of the file (no comments; what follows it is not read).
nlohmann::json loadJsonFileOrThrow(const std::filesystem::path& path);

// Throws "<context>: <validator's text>" at the first violation.
void validateJsonAgainstSchemaOrThrow(const nlohmann::json& schema, const nlohmann::json& instance,
                                      std::string_view context);

ParakeetTdtManifest parseParakeetTdtManifest(const nlohmann::json& manifest);
VoxtralRealtimeManifest parseVoxtralRealtimeManifest(const nlohmann::json& manifest);

ResolvedExecuTorchBundle normalizeParakeetTdtBundle(const std::filesystem::path& root,
                                                    ParakeetTdtManifest manifest);
ResolvedExecuTorchBundle normalizeVoxtralRealtimeBundle(const std::filesystem::path& root,
                                                        VoxtralRealtimeManifest manifest);

// `artifact` must be relative and stay inside `root` after lexical normalisation, and the
// joined path must name an existing regular file (symbolic links followed, not canonicalised).
std::filesystem::path resolveManifestArtifactPath(const std::filesystem::path& root,
                                                  const std::filesystem::path& artifact);

// The older Parakeet folder: exactly one *.pte and a tokenizer.model.
ResolvedExecuTorchBundle synthesizeLegacyParakeetTdtBundle(const std::filesystem::path& root);

std::string joinMessage(std::string_view context, std::string_view detail);

}  // namespace vocarin
