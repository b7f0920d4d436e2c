#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "config.h"
#include "failure.h"
#include "json/value.h"

namespace cantrel_addon {

// One voice of a bundle manifest, as written. Not the synthesiser's voice record.
struct Voice {
  std::string id;
  std::string name;
  std::string path;  // bundle-relative embedding file
  std::string format;
};

// A speech bundle's manifest (manifest.json), as written: every key required, none repeated,
// no other key accepted.
struct Bundle {
  std::uint32_t schema_version = 0;
  std::string checkpoint_id;
  std::string config;     // bundle-relative TTSConfig file
  std::string weights;    // bundle-relative weights file
  std::string tokenizer;  // bundle-relative tokenizer.json
  std::string default_voice;
  std::vector<Voice> voices;
  std::vector<std::string> supported_devices;
  float temperature = 0;
  float cfg_coef = 0;
  std::string cpu_quantization;
};

// Reads a manifest's content. Errors carry the line and column, e.g. "missing field `voices`
// at line 12 column 1", "unknown field `extra`, expected one of `schemaVersion`, ...".
json::Result<Bundle> ParseBundle(std::string_view text);

// True when `text` is empty or made only of Unicode white space. Ill-formed UTF-8 is never
// blank.
bool IsBlank(std::string_view text);

// The canonical path of the regular file `relative` names inside `bundle_dir`, which must be
// canonical itself. Absolute paths and ".." components are refused before the file system is
// asked; a path that resolves (through symbolic links) outside the directory, or to anything
// but a regular file, is refused after.
base::Expected<std::filesystem::path, Failure> contained_file(
    const std::filesystem::path& bundle_dir, std::string_view relative);

enum class CpuQuant { kF32, kQ8_0 };

// A manifest that passed every check that needs no synthesiser, with its model configuration.
// Asset paths stay relative: they are resolved again when used, so a file swapped since the
// check is still confined.
struct CheckedBundle {
  std::filesystem::path dir;  // canonical bundle directory
  Bundle bundle;
  talvo::TTSConfig config;
  CpuQuant quant = CpuQuant::kF32;
};

// The checks of a load up to building the synthesiser, in this order: the manifest path is
// canonicalised and read, parsed, its schema, device, generation defaults, the CPU thread count
// and the quantization are checked, the model configuration is read from inside the bundle,
// each voice is checked and confined, and the default voice must be one of them. The first
// failure is returned.
base::Expected<CheckedBundle, Failure> check_bundle(const std::filesystem::path& manifest_path,
                                                    std::string_view device,
                                                    std::uint32_t cpu_threads);

// What a load resolves with; the binding lists the keys in byte order.
struct LoadResult {
  struct VoiceName {
    std::string id;
    std::string name;
  };
  std::uint64_t sample_rate = 0;  // Hz
  std::uint32_t channels = 1;
  std::string checkpoint_id;
  std::string default_voice;
  std::vector<VoiceName> voices;  // in manifest order
};

// The result of loading `bundle` into a synthesiser whose output rate is `sample_rate`, which
// must lie in 8000..=96000 Hz.
base::Expected<LoadResult, Failure> load_result(const Bundle& bundle, std::uint64_t sample_rate);

}  // namespace cantrel_addon
