#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "etref/inspect.h"

// The hook through which the inspection library that tests link (src/inspect.cc) sees what the
// runtime does. No inspector is installed in a shipped build: the runtime then keeps no record
// of the programs it loads or the methods it runs, so nothing grows with use.
namespace etref::internal {

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual void OnLoad(LoadRecord record) = 0;
  // The call counter of `method` on modules over `canonical_path`. Valid for the rest of the
  // process, so a module may keep it.
  virtual std::atomic<int64_t>* CallCounter(const std::string& canonical_path,
                                            const std::string& method) = 0;
};

// Installs `inspector` for the rest of the process (at static initialisation).
void InstallInspector(Inspector* inspector);
// The installed inspector, or null.
Inspector* CurrentInspector();

// `path` after std::filesystem::weakly_canonical (unchanged when that fails).
std::string CanonicalPath(std::string_view path);

}  // namespace etref::internal
