// Command dispatch of quillon.
#include <string>

#include "quillon.h"

namespace quillon {

namespace {

constexpr char kAppGroupContainer[] = "app-group-container";
constexpr char kSandboxCheck[] = "sandbox-check";
constexpr char kSandboxExec[] = "sandbox-exec";
constexpr char kWindowsUserIdent[] = "windows-user-ident";
constexpr char kAppContainerExec[] = "appcontainer-exec";
constexpr char kShutdownOnInputClose[] = "--shutdown-on-input-close";
constexpr char kWindowsReadFileNoFollow[] = "windows-read-file-no-follow";

// Built from the same constants that run compares against, so the usage text and the accepted
// names stay in step.
Status UsageError() {
  return base::Unexpected(std::string("usage: quillon ") + kAppGroupContainer + " <identifier> | " +
                          kSandboxCheck + " | " + kSandboxExec + " <program> [args...] | " +
                          kWindowsUserIdent + " | " + kAppContainerExec + " [" +
                          kShutdownOnInputClose +
                          "] <read-only-root> <read-write-root> <program> [args...] | " +
                          kWindowsReadFileNoFollow + " <path> <max-bytes>");
}

PathOrError UnsupportedAppGroupContainer(std::string_view) {
  return base::Unexpected(std::string("App Group containers are unsupported on this platform"));
}

// Resolves the identifier and writes the answer to output. The resolver is called without a null
// check, so the caller must supply one. An empty identifier, a resolver error or an empty path
// returns before output is touched.
Status AppGroupContainer(const std::string& identifier, std::ostream& output,
                         AppGroupContainerResolver resolver) {
  if (identifier.empty()) {
    return base::Unexpected(std::string("App Group identifier cannot be empty"));
  }
  PathOrError path = resolver(identifier);
  // PathOrError and Status hold different value types, so the error text is moved into a new
  // result.
  if (!path) return base::Unexpected(std::move(path).error());
  if (path->empty()) {
    return base::Unexpected(std::string("App Group container has no filesystem path"));
  }
  return writeAppGroupContainerResponse(output, appGroupContainerResponse{*path});
}

}  // namespace

AppGroupContainerResolver appGroupContainerResolver = &UnsupportedAppGroupContainer;

Status run(std::span<const std::string> arguments, std::ostream& output,
           AppGroupContainerResolver resolver) {
  const size_t n = arguments.size();
  // Null for an empty command line, which then matches no command and ends in the usage error. The
  // tests on n below rule null out by themselves.
  const std::string* first = n > 0 ? &arguments[0] : nullptr;
  // This command must stand alone: with an extra argument it falls through to the usage error,
  // whereas sandbox-exec forwards whatever follows it.
  if (n == 1 && *first == kSandboxCheck) return sandboxCheck();
  if (first && *first == kSandboxExec) return sandboxExec(arguments.subspan(1));
  if (first && *first == kAppContainerExec) {
    std::span<const std::string> rest = arguments.subspan(1);
    // The flag counts only directly after the command name. With arguments
    // "--shutdown-on-input-close r w p" the call gets {r, w, p} and true; with "r
    // --shutdown-on-input-close w p" the flag stays an ordinary argument.
    const bool shutdown_on_input_close = !rest.empty() && rest[0] == kShutdownOnInputClose;
    if (shutdown_on_input_close) rest = rest.subspan(1);
    return appContainerExec(rest, shutdown_on_input_close);
  }
  if (first && *first == kWindowsReadFileNoFollow) {
    return windowsReadFileNoFollow(arguments.subspan(1));
  }
  if (n == 1 && *first == kWindowsUserIdent) return windowsUserIdent();
  if (n == 2 && *first == kAppGroupContainer) {
    return AppGroupContainer(arguments[1], output, resolver);
  }
  return UsageError();
}

}  // namespace quillon
