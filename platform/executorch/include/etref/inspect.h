#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "executorch/extension/module/module.h"

// What the runtime did, for tests of the code above it: how programs were opened and how
// often each method ran. Process-wide and thread-safe. Paths are compared after
// std::filesystem::weakly_canonical.
//
// The records live in the library `executorch_inspect`, which only tests and benchmarks link:
// a shipped build keeps none, so a long-running host that loads many programs holds nothing
// for them. The poison switch at the end belongs to the runtime itself.
namespace etref {

struct LoadRecord {
  std::string program_path;
  std::string data_path;  // empty without a data file
  executorch::extension::Module::LoadMode mode;
  executorch::runtime::Program::Verification verification;
  executorch::runtime::Error result;
};

// Every program load attempted since the last reset, in order.
std::vector<LoadRecord> load_records();
// Calls of `method` on modules over `program_path` since the last reset (every call that
// named an existing method, failed ones included).
int64_t call_count(std::string_view program_path, std::string_view method);
void reset_records();

// Whether output buffers are poisoned before every call. On by default in builds without
// NDEBUG; tests may switch it.
void set_poison_outputs(bool poison);
bool poison_outputs();

}  // namespace etref
