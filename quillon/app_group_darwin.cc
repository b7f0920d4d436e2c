// The App Group resolver over the system-side lookup, installed before `main` runs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quillon.h"

namespace quillon {

PathOrError resolveDarwinAppGroupContainer(std::string_view identifier) {
  // The lookup takes a C string: an identifier holding a NUL byte is seen only up to it.
  std::string copy(identifier.substr(0, identifier.find('\0')));
  std::unique_ptr<char, decltype(&std::free)> path(resolve_app_group_container(copy.c_str()),
                                                   &std::free);
  if (path == nullptr) {
    return base::Unexpected(std::string("failed to resolve App Group container"));
  }
  return std::string(path.get());
}

namespace {

// Installs the resolver during start-up, before `main` dispatches.
[[maybe_unused]] const bool installed = [] {
  appGroupContainerResolver = &resolveDarwinAppGroupContainer;
  return true;
}();

}  // namespace
}  // namespace quillon
