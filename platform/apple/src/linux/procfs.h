#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apple/power_sources.h"

// Readers of the kernel's text files (/proc, /sys, /etc) behind the Linux layer. Every reader
// is bounded: files are read up to a limit and fields parsed with overflow checks.
namespace apple::linux_fs {

// The whole file, at most `limit` bytes of it, or nullopt (errno set) when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path, std::size_t limit = 1 << 20);

// The number that follows "`key`:" at the start of a line of /proc/meminfo or
// /proc/<pid>/status (a figure in kB there), or nullopt when the key is missing or malformed.
std::optional<std::uint64_t> FieldValue(std::string_view text, std::string_view key);

// The numbers of several keys in one pass: out[i] for keys[i], nullopt where missing or
// malformed (the first line of a key counts).
void FieldValues(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::uint64_t>> out);

// The figures of /proc/meminfo, in bytes.
struct Meminfo {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_free = 0;
  std::uint64_t mem_available = 0;
  std::uint64_t active = 0;
  std::uint64_t unevictable = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

// nullopt when MemTotal, MemFree or MemAvailable is missing; other fields default to 0.
std::optional<Meminfo> ParseMeminfo(std::string_view text);

// The first "model name" of /proc/cpuinfo, as written after its colon.
std::optional<std::string> CpuinfoModelName(std::string_view text);

// The value of `key` in an os-release file (quotes removed), e.g. VERSION_ID.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);

// The power sources listed in a power-supply class directory (/sys/class/power_supply): a
// battery that powers the system is an "InternalBattery", a UPS a "UPS"; mains and USB
// supplies are adapters, not sources. A missing directory lists none.
iokit::PowerSourcesInfo PowerSourcesIn(const std::string& directory);

}  // namespace apple::linux_fs
