/*
 * Builds the add-on's self-description from constants alone, so it can be called before any model
 * is loaded.
 */
#include "inspect.h"

#include "source_revision.h"

namespace cantrel_addon {

AddonInfo inspect_addon() {
  return AddonInfo{
      .api_version = 2,
      .engine_version = "0.1.5",
      .source_revision = kSourceRevision,
      .bundle_schema_versions = {1},
      .devices = {"cpu", "metal"},
      .tokenizers = {"huggingface"},
  };
}

}  // namespace cantrel_addon
