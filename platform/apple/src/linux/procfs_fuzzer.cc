// Feeds arbitrary text to the readers of kernel text files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)apple::linux_fs::ParseMeminfo(text);
  (void)apple::linux_fs::FieldValue(text, "VmRSS");
  (void)apple::linux_fs::CpuinfoModelName(text);
  (void)apple::linux_fs::OsReleaseValue(text, "VERSION_ID");
  return 0;
}
