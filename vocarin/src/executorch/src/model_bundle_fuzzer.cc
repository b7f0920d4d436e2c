// Feeds arbitrary bytes as et_model_config.json of a small model folder and resolves it: every
// outcome must be a bundle or an exception, and a bundle's paths must stay inside the folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "model_bundle.h"

namespace fs = std::filesystem;

namespace {

// A model folder in the temporary directory, removed when the process ends.
class Folder {
 public:
  Folder()
      : dir_(fs::temp_directory_path() / ("vocarin_manifest_fuzz_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "sub");
    for (const char* name :
         {"model.pte", "tokenizer.model", "tekken.json", "pre.pte", "data.ptd", "sub/model.pte"}) {
      std::ofstream(dir_ / name) << "x";
    }
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

const fs::path& Root() {
  static const Folder folder;
  return folder.path();
}

void CheckInside(const fs::path& path) {
  const std::string root = Root().string() + "/";
  if (path.string().compare(0, root.size(), root) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = Root();
  {
    std::ofstream out(root / "et_model_config.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const vocarin::ResolvedExecuTorchBundle bundle =
        vocarin::resolveExecuTorchBundleFromDirectory(root);
    if (const auto* p = std::get_if<vocarin::ParakeetTdtManifest>(&bundle.manifest)) {
      if (bundle.model_type != vocarin::ExecuTorchModelType::ParakeetTdt) __builtin_trap();
      CheckInside(p->model_pte);
      CheckInside(p->tokenizer);
      if (p->data_path) CheckInside(*p->data_path);
    } else {
      const auto& v = std::get<vocarin::VoxtralRealtimeManifest>(bundle.manifest);
      if (bundle.model_type != vocarin::ExecuTorchModelType::VoxtralRealtime) __builtin_trap();
      CheckInside(v.model_pte);
      CheckInside(v.preprocessor_pte);
      CheckInside(v.tokenizer);
      if (v.data_path) CheckInside(*v.data_path);
    }
  } catch (const std::runtime_error&) {
    // Refused with a message: fine.
  }
  return 0;
}
