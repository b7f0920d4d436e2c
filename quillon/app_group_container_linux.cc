// The container lookup on Linux: App Group containers live under the user's data directory,
// $XDG_DATA_HOME/group-containers/<identifier> (XDG_DATA_HOME defaulting to
// $HOME/.local/share). The directory is named, not created.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quillon.h"
#include "base/utf8.h"

namespace {

// An identifier names one directory entry: valid UTF-8, no separator, no control character,
// not a dot entry, and no longer than a file name may be. Anything else could point the host
// outside the containers directory, or at a path no file system can hold.
bool IsSafeIdentifier(std::string_view id) {
  if (id.empty() || id.size() > NAME_MAX || id == "." || id == ".." || !base::IsValidUtf8(id)) {
    return false;
  }
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
    // C1 controls U+0080-U+009F are encoded C2 80 - C2 9F.
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

// A base directory from the environment counts only when set, non-empty and absolute.
const char* AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

extern "C" char* resolve_app_group_container(const char* identifier) {
  if (identifier == nullptr || !IsSafeIdentifier(identifier)) return nullptr;
  std::string base;
  if (const char* data_home = AbsoluteEnv("XDG_DATA_HOME")) {
    base = data_home;
  } else if (const char* home = AbsoluteEnv("HOME")) {
    base = std::string(home) + "/.local/share";
  } else {
    return nullptr;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  const std::string path = base + "/group-containers/" + identifier;
  return strdup(path.c_str());
}
