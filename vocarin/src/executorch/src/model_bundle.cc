/*
 * Turns a model directory into a model kind and the paths of its files, each checked to be an
 * existing regular file. Resolution checks the directory first, then splits: with an envelope file
 * it loads the JSON, validates the outer schema, picks the kind and hands the inner manifest to
 * that kind's parser and normaliser; without one it infers a Parakeet bundle from the files
 * present. Schema validation has to come before the fields are read, and parsed paths are not
 * ready for use until normalised against the root. No state is kept between calls, and failures
 * leave as exceptions.
 */
#include "model_bundle.h"

#include <cerrno>
#include <nlohmann/json-schema.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/file_reader.h"
#include "base/json_depth.h"
#include "model_bundle_schemas.h"

namespace vocarin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kEnvelopeFileName = "et_model_config.json";
constexpr const char* kLegacyTokenizerFileName = "tokenizer.model";

// Far deeper than any model configuration; it keeps deep documents away from the recursive
// copies and dumps of the JSON library, which would exhaust the stack.
constexpr size_t kMaxJsonDepth = 512;

// Being noreturn lets a function that returns a value end in a call to this, as the directory
// resolver does for an unsupported kind.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A present, non-null data_path as written.
std::optional<fs::path> optionalDataPath(const json& artifacts) {
  auto it = artifacts.find("data_path");
  // Absent and null both mean there is no data file. An empty string is neither: it becomes an
  // empty path, which resolveManifestArtifactPath refuses.
  if (it == artifacts.end() || it->is_null()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

}  // namespace

std::string joinMessage(std::string_view context, std::string_view detail) {
  std::string message;
  message.reserve(context.size() + 2 + detail.size());
  message.append(context).append(": ").append(detail);
  return message;
}

ExecuTorchModelType parseModelType(std::string_view model_type) {
  if (model_type == "parakeet_tdt") return ExecuTorchModelType::ParakeetTdt;
  if (model_type == "voxtral_realtime") return ExecuTorchModelType::VoxtralRealtime;
  return ExecuTorchModelType::Unknown;
}

json loadJsonFileOrThrow(const fs::path& path) {
  auto read = base::ReadRegularFile(path, base::kConfigFileLimit);
  if (!read) {
    const base::FileError& e = read.error();
    // A file that could not be opened keeps its own message; one that is not a small regular
    // file is refused as unparsable.
    if (e.os_error != 0 && e.os_error != EISDIR) fail("Failed to open JSON file: " + path.string());
    fail("Failed to parse JSON file " + path.string() + ": " + e.message);
  }
  const std::string& text = *read;
  // Runs on the raw text, since after parsing the deep value would already exist. Objects and
  // arrays both count: two objects around 510 arrays make 512 levels and pass, one more is
  // refused.
  if (!base::JsonNestingWithin(text, kMaxJsonDepth)) {
    fail("Failed to parse JSON file " + path.string() + ": nesting deeper than " +
         std::to_string(kMaxJsonDepth) + " levels");
  }
  json value;
  try {
    // Stream extraction reads one value and leaves whatever follows it alone.
    std::istringstream stream(text);
    stream >> value;
  } catch (const std::exception& e) {
    fail("Failed to parse JSON file " + path.string() + ": " + e.what());
  }
  return value;
}

void validateJsonAgainstSchemaOrThrow(const json& schema, const json& instance,
                                      std::string_view context) {
  // Setting the schema sits inside the try as well, so a schema the validator rejects is reported
  // under the same context as a bad instance.
  try {
    nlohmann::json_schema::json_validator validator;
    validator.set_root_schema(schema);
    validator.validate(instance);
  } catch (const std::exception& e) {
    fail(joinMessage(context, e.what()));
  }
}

ParakeetTdtManifest parseParakeetTdtManifest(const json& manifest) {
  validateJsonAgainstSchemaOrThrow(etModelConfigParakeetTdtSchema(), manifest,
                                   "Invalid parakeet_tdt model_manifest");
  const json& artifacts = manifest.at("artifacts");
  ParakeetTdtManifest parsed;
  parsed.model_pte = artifacts.at("model_pte").get<std::string>();
  parsed.tokenizer = artifacts.at("tokenizer").get<std::string>();
  parsed.data_path = optionalDataPath(artifacts);
  return parsed;
}

VoxtralRealtimeManifest parseVoxtralRealtimeManifest(const json& manifest) {
  validateJsonAgainstSchemaOrThrow(etModelConfigVoxtralRealtimeSchema(), manifest,
                                   "Invalid voxtral_realtime model_manifest");
  const json& artifacts = manifest.at("artifacts");
  VoxtralRealtimeManifest parsed;
  parsed.model_pte = artifacts.at("model_pte").get<std::string>();
  parsed.preprocessor_pte = artifacts.at("preprocessor_pte").get<std::string>();
  parsed.tokenizer = artifacts.at("tokenizer").get<std::string>();
  parsed.data_path = optionalDataPath(artifacts);
  return parsed;
}

// Textual checks come first and the disk is touched last. With root /m, the artifact
// sub/.././a.pte normalises to a.pte and resolves to /m/a.pte, whether or not sub exists.
fs::path resolveManifestArtifactPath(const fs::path& root, const fs::path& artifact) {
  if (artifact.empty()) fail("Artifact path is empty");
  if (base::PathHasNul(artifact.native())) fail("Artifact path contains a NUL character");
  if (artifact.has_root_directory()) fail("Artifact paths must be relative to bundle root");
  const fs::path normalized = artifact.lexically_normal();
  // Normalising a relative path leaves '..' only at its front, so a/../../x.pte becomes ../x.pte
  // and is refused, while a/../x.pte becomes x.pte and passes. Elements are compared whole, so a
  // name such as ..x is allowed.
  for (const auto& element : normalized) {
    if (element == "..") fail("Artifact path escapes bundle root: " + artifact.string());
  }
  // The second normalisation tidies '.' and '..' in the root itself, which the check above does
  // not look at. A relative root gives a relative result.
  const fs::path resolved = (root / normalized).lexically_normal();
  // Throws for errors other than absence (permissions, names too long).
  const fs::file_status status = fs::status(resolved);
  if (!fs::exists(status)) fail("Artifact path does not exist: " + resolved.string());
  if (!fs::is_regular_file(status)) {
    fail("Artifact path is not a regular file: " + resolved.string());
  }
  return resolved;
}

// Overwrites the paths in its own copy of the manifest. Do this once per manifest: under an
// absolute root the resolved paths are absolute, and a second pass would refuse them.
ResolvedExecuTorchBundle normalizeParakeetTdtBundle(const fs::path& root,
                                                    ParakeetTdtManifest manifest) {
  manifest.model_pte = resolveManifestArtifactPath(root, manifest.model_pte);
  manifest.tokenizer = resolveManifestArtifactPath(root, manifest.tokenizer);
  if (manifest.data_path)
    manifest.data_path = resolveManifestArtifactPath(root, *manifest.data_path);
  return {ExecuTorchModelType::ParakeetTdt, std::move(manifest)};
}

ResolvedExecuTorchBundle normalizeVoxtralRealtimeBundle(const fs::path& root,
                                                        VoxtralRealtimeManifest manifest) {
  manifest.model_pte = resolveManifestArtifactPath(root, manifest.model_pte);
  manifest.preprocessor_pte = resolveManifestArtifactPath(root, manifest.preprocessor_pte);
  manifest.tokenizer = resolveManifestArtifactPath(root, manifest.tokenizer);
  if (manifest.data_path)
    manifest.data_path = resolveManifestArtifactPath(root, *manifest.data_path);
  return {ExecuTorchModelType::VoxtralRealtime, std::move(manifest)};
}

ResolvedExecuTorchBundle synthesizeLegacyParakeetTdtBundle(const fs::path& root) {
  std::vector<fs::path> programs;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    // Follows links, so a link to a regular file counts and a dangling one does not; directories
    // named *.pte are skipped. The extension match is case-sensitive.
    if (entry.is_regular_file() && entry.path().extension() == ".pte") {
      programs.push_back(entry.path());
    }
  }
  if (programs.empty()) fail("Could not find any .pte files in: " + root.string());
  if (programs.size() > 1) {
    std::string message = "Could not resolve model .pte file from: " + root.string() +
                          " (expected exactly 1 .pte file, found " +
                          std::to_string(programs.size()) + ":";
    for (const auto& program : programs) message += " " + program.filename().string();
    fail(message + ")");
  }
  const fs::path tokenizer = root / kLegacyTokenizerFileName;
  const fs::file_status status = fs::status(tokenizer);
  if (!fs::exists(status) || !fs::is_regular_file(status)) {
    fail(std::string("Could not find ") + kLegacyTokenizerFileName + " file in " + root.string());
  }
  ParakeetTdtManifest manifest;
  // Both paths already start with root, so they skip resolveManifestArtifactPath, which would
  // refuse absolute ones.
  manifest.model_pte = programs.front();
  manifest.tokenizer = tokenizer;
  return {ExecuTorchModelType::ParakeetTdt, std::move(manifest)};
}

ResolvedExecuTorchBundle resolveExecuTorchBundleFromDirectory(const fs::path& root) {
  if (root.empty()) fail("Model path is an empty string");
  // Must precede the file-system calls: they take NUL-terminated strings and would look at the
  // part before the NUL.
  if (base::PathHasNul(root.native())) fail("Model path contains a NUL character");
  // Throws for errors other than absence, so those keep the platform's text.
  const fs::file_status status = fs::status(root);
  if (!fs::exists(status)) fail("Model path " + root.string() + " does not exist");
  if (!fs::is_directory(status)) fail("Model path " + root.string() + " is not a directory");

  const fs::path config_path = root / kEnvelopeFileName;
  // Existence alone decides the layout. An envelope that is present but malformed is an error,
  // never a fallback to the older layout.
  if (!fs::exists(config_path)) return synthesizeLegacyParakeetTdtBundle(root);

  const json config = loadJsonFileOrThrow(config_path);
  validateJsonAgainstSchemaOrThrow(etModelConfigEnvelopeSchema(), config,
                                   "Invalid et_model_config envelope");
  ExecutorchManifestEnvelope envelope;
  envelope.model_type = config.at("model_type").get<std::string>();
  envelope.model_manifest = config.at("model_manifest");

  // Each manifest is validated against the schema of the kind named here. The switch has no
  // default, so a compiler can warn when a new kind is left unhandled.
  switch (parseModelType(envelope.model_type)) {
    case ExecuTorchModelType::ParakeetTdt:
      return normalizeParakeetTdtBundle(root, parseParakeetTdtManifest(envelope.model_manifest));
    case ExecuTorchModelType::VoxtralRealtime:
      return normalizeVoxtralRealtimeBundle(root,
                                            parseVoxtralRealtimeManifest(envelope.model_manifest));
    case ExecuTorchModelType::Unknown:
      break;
  }
  fail("Unsupported ExecuTorch model_type for this engine build: " + envelope.model_type);
}

}  // namespace vocarin
