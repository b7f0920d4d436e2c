#pragma once

#include <napi.h>

#include <memory>

#include "addon_support/environment_teardown.h"

namespace vocarin_addon {

// Per-environment data: the class constructor, so that no environment deletes another's, and
// the teardown that stops the environment's objects when it ends.
struct AddonData {
  Napi::FunctionReference constructor;
  std::shared_ptr<addon_support::EnvironmentTeardown> teardown;
};

}  // namespace vocarin_addon
