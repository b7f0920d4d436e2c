// Management-information values answered from Linux's own sources: sysconf, /proc, /sys,
// /etc/os-release, uname and the CPU's feature bits. Names with no Linux counterpart (the
// wired-memory limit among them) fail with ENOENT as unknown names do.
#include "apple/sysctl.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "procfs.h"
#include "sysctl_copy.h"

namespace apple::sysctl {
namespace {

constexpr std::int32_t kCpuTypeX86_64 = 0x1000007;
constexpr std::int32_t kCpuTypeArm64 = 0x100000C;

using Value = base::Expected<std::string, int>;

// Copies the object's memory as it stands, so the result has the host's byte order and exactly
// sizeof(T) bytes: 4 for an int32_t, 8 for a uint64_t. T must be trivially copyable.
template <typename T>
Value BytesOf(const T& value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Text values carry their terminating NUL, as the system's strings do.
Value TextOf(std::optional<std::string> text) {
  // An absent text becomes ENOENT, so callers can pass a lookup's result straight in. A present
  // one grows by a byte: "22.04" comes back as 6 bytes.
  if (!text) return base::Unexpected(ENOENT);
  text->push_back('\0');
  return std::move(*text);
}

Value PhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge unsigned number,
  // so the signed values are checked first.
  if (pages <= 0 || page_size <= 0) return base::Unexpected(EINVAL);
  // Both factors are widened before multiplying, so the product doesn't overflow where long has 32
  // bits: 4194304 pages of 4096 bytes give 17179869184.
  return BytesOf(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
}

Value CpuType() {
  utsname name{};
  if (::uname(&name) != 0) return base::Unexpected(errno);
  std::string_view machine = name.machine;
  if (machine == "x86_64") return BytesOf(kCpuTypeX86_64);
  if (machine == "aarch64" || machine == "arm64") return BytesOf(kCpuTypeArm64);
  return base::Unexpected(ENOENT);
}

Value Avx2() {
#if defined(__x86_64__)
  // Fills the feature data that __builtin_cpu_supports reads; it matters when this runs before the
  // program's constructors have.
  __builtin_cpu_init();
  // The builtin promises only a nonzero result for a supported feature, so it is reduced to 1 or
  // 0. An x86-64 CPU without AVX2 therefore answers 0, while other architectures fail with ENOENT.
  return BytesOf(std::int32_t{__builtin_cpu_supports("avx2") ? 1 : 0});
#else
  return base::Unexpected(ENOENT);
#endif
}

Value CpuBrand() {
  auto cpuinfo = linux_fs::ReadFile("/proc/cpuinfo");
  if (!cpuinfo) return base::Unexpected(errno);
  return TextOf(linux_fs::CpuinfoModelName(*cpuinfo));
}

Value OsProductVersion() {
  auto release = linux_fs::ReadFile("/etc/os-release", 64 * 1024);
  // The fallback is for an unreadable first file only: one that can be read but has no VERSION_ID
  // ends in ENOENT without the second being tried.
  if (!release) release = linux_fs::ReadFile("/usr/lib/os-release", 64 * 1024);
  if (!release) return base::Unexpected(ENOENT);
  return TextOf(linux_fs::OsReleaseValue(*release, "VERSION_ID"));
}

// The machine's model: the firmware's product name, else the device tree's model.
Value Model() {
  for (const char* path :
       {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
    auto text = linux_fs::ReadFile(path, 4096);
    if (!text) continue;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) text->pop_back();
    // Trailing newlines and NULs are gone by now, so TextOf adds the only terminator. A file that
    // held nothing else counts as absent and the next path is tried.
    if (!text->empty()) return TextOf(std::move(text));
  }
  return base::Unexpected(ENOENT);
}

Value SwapUsageRecord() {
  auto text = linux_fs::ReadFile("/proc/meminfo");
  if (!text) return base::Unexpected(errno);
  auto info = linux_fs::ParseMeminfo(*text);
  if (!info) return base::Unexpected(EIO);
  SwapUsage usage;
  usage.xsu_total = info->swap_total;
  usage.xsu_avail = info->swap_free;
  // Free swap above the total gives 0 used instead of a wrapped or negative difference; a total of
  // 8 with 3 free gives 5.
  usage.xsu_used = info->swap_total > info->swap_free ? info->swap_total - info->swap_free : 0;
  usage.xsu_pagesize = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  return BytesOf(usage);
}

// The last step for both lookups: an error passes through with `out` untouched, and only a value
// reaches CopyOut.
base::Expected<std::size_t, int> Answer(const Value& value, std::span<std::byte> out) {
  if (!value) return base::Unexpected(value.error());
  return CopyOut(*value, out);
}

}  // namespace

base::Expected<std::size_t, int> ByName(std::string_view name, std::span<std::byte> out) {
  if (name == "hw.memsize") return Answer(PhysicalMemory(), out);
  if (name == "hw.cputype") return Answer(CpuType(), out);
  if (name == "hw.optional.avx2_0") return Answer(Avx2(), out);
  if (name == "machdep.cpu.brand_string") return Answer(CpuBrand(), out);
  if (name == "kern.osproductversion") return Answer(OsProductVersion(), out);
  if (name == "hw.model") return Answer(Model(), out);
  return base::Unexpected(ENOENT);
}

base::Expected<std::size_t, int> ByMib(std::span<const int> mib, std::span<std::byte> out) {
  // The size is tested first, so a shorter mib is never indexed past its end. Both routes to the
  // memory size share PhysicalMemory and so agree.
  if (mib.size() == 2 && mib[0] == kCtlHw && mib[1] == kHwMemsize) {
    return Answer(PhysicalMemory(), out);
  }
  if (mib.size() == 2 && mib[0] == kCtlVm && mib[1] == kVmSwapusage) {
    return Answer(SwapUsageRecord(), out);
  }
  return base::Unexpected(ENOENT);
}

}  // namespace apple::sysctl
