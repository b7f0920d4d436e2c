#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace quillon {

// An error ends the process with its text on standard error and exit status 1.
using Status = base::Expected<void, std::string>;
using PathOrError = base::Expected<std::string, std::string>;

// Resolves an App Group identifier to its container directory.
using AppGroupContainerResolver = PathOrError (*)(std::string_view identifier);

// The resolver `main` uses. It starts as one that reports the lookup unsupported; a platform's
// resolver installs itself during start-up, before `main` runs. A plain function pointer, so
// it is constant-initialised and start-up order cannot see it unset.
extern AppGroupContainerResolver appGroupContainerResolver;

// The output record of `app-group-container`, written as {"value":"<path>"}.
struct appGroupContainerResponse {
  std::string Value;
};

// Dispatches one command: `arguments` are those after the program name.
Status run(std::span<const std::string> arguments, std::ostream& output,
           AppGroupContainerResolver resolver);

// Writes `response` as one JSON object and a line feed. A path that is not valid UTF-8 is an
// error: JSON has no lossless form for it.
Status writeAppGroupContainerResponse(std::ostream& output,
                                      const appGroupContainerResponse& response);

// The stubs of the commands this platform does not have.
Status sandboxCheck();
Status sandboxExec(std::span<const std::string> arguments);
Status appContainerExec(std::span<const std::string> arguments, bool shutdown_on_input_close);
Status windowsUserIdent();
Status windowsReadFileNoFollow(std::span<const std::string> arguments);

// The platform resolver over resolve_app_group_container.
PathOrError resolveDarwinAppGroupContainer(std::string_view identifier);

}  // namespace quillon

// The system-side lookup, with a plain native calling interface: takes a NUL-terminated UTF-8
// identifier and returns a malloc'd NUL-terminated path, which the caller frees, or null.
extern "C" char* resolve_app_group_container(const char* identifier);
