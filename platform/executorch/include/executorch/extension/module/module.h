#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "executorch/runtime/core/error.h"
#include "executorch/runtime/core/evalue.h"
#include "executorch/runtime/core/result.h"
#include "executorch/runtime/executor/method_meta.h"
#include "executorch/runtime/executor/program.h"

namespace executorch::extension {

// A program file and the methods it holds. The file (and the optional separate data file) is
// opened when the program first loads, explicitly or by the first call that needs it.
//
// Each method's outputs live in buffers owned by the module: the tensors a call returns stay
// valid only until the next call of the same method, which overwrites them. Not thread-safe:
// one thread at a time per module.
class Module {
 public:
  // How the program file is brought into memory.
  enum class LoadMode {
    File,                      // read into a buffer
    Mmap,                      // memory-mapped, pages loaded on demand
    MmapUseMlock,              // memory-mapped and locked into memory; failure to lock fails
    MmapUseMlockIgnoreErrors,  // memory-mapped, locked when the system allows it
  };

  explicit Module(const std::string& file_path, LoadMode load_mode = LoadMode::MmapUseMlock);
  // With a separate data file holding the program's external data.
  Module(const std::string& file_path, const std::string& data_map_path,
         LoadMode load_mode = LoadMode::MmapUseMlock);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&&) = delete;
  Module& operator=(Module&&) = delete;

  // Opens and checks the program (and data) file. Ok at once when already loaded.
  // AccessFailed: a file cannot be opened or mapped; InvalidProgram: a file is not a valid
  // program or data file; InvalidExternalData: the program needs a data file and has none;
  // OperatorMissing: the program's kernels are not in this runtime.
  [[nodiscard]] runtime::Error load(
      runtime::Program::Verification verification = runtime::Program::Verification::Minimal);
  bool is_loaded() const;

  // Names of every method, constant methods included.
  runtime::Result<std::unordered_set<std::string>> method_names();
  // InvalidArgument for a method the program does not have.
  [[nodiscard]] runtime::Error load_method(const std::string& method_name);
  bool is_method_loaded(const std::string& method_name) const;
  runtime::Result<runtime::MethodMeta> method_meta(const std::string& method_name);

  // Runs a method. Inputs are checked against its declaration (count, kind, element type,
  // rank, planned sizes): InvalidArgument when they do not match.
  runtime::Result<std::vector<runtime::EValue>> execute(
      const std::string& method_name, const std::vector<runtime::EValue>& input_values);
  // One input. A template so that a braced list, `execute(name, {a})`, always means the
  // input vector.
  template <typename V, typename = std::enable_if_t<std::is_same_v<V, runtime::EValue>>>
  runtime::Result<std::vector<runtime::EValue>> execute(const std::string& method_name,
                                                        const V& input_value) {
    return execute(method_name, std::vector<runtime::EValue>{input_value});
  }
  runtime::Result<std::vector<runtime::EValue>> execute(const std::string& method_name) {
    return execute(method_name, std::vector<runtime::EValue>());
  }
  runtime::Result<std::vector<runtime::EValue>> forward(
      const std::vector<runtime::EValue>& input_values) {
    return execute("forward", input_values);
  }
  runtime::Result<std::vector<runtime::EValue>> forward() { return execute("forward"); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace executorch::extension
