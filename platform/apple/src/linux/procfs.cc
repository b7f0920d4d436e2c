/*
 * Reads small text files into memory and picks single values out of them. ReadFile is the one
 * function here that touches the file system; the parsers take text already read, so they work on
 * any string. They all walk it through ForEachLine and stop as soon as they have their answer.
 * Numeric "key: value" lines go through FieldValues, on which FieldValue and ParseMeminfo are
 * built, while the CPU model and os-release lookups match their own line forms.
 */
#include "procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <vector>

namespace apple::linux_fs {
namespace {

// Calls `visit(line)` for each line of `text`; stops when it answers true.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // Empty text has no lines, and a final newline does not add an empty one. A last line without a
  // newline is still visited before the return below.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::size_t used = 0;
  // The buffer is at least 4096 bytes and otherwise twice what has been read, capped at the limit:
  // after 4096 bytes it grows to 8192. It therefore has room left on each pass, and a read of 0
  // can only mean the end of the file.
  while (used < limit) {
    // Kernel text files are read whole into one growing buffer, a page or more at a time.
    text.resize(std::min(limit, std::max<std::size_t>(4096, used * 2)));
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and callers such as PidRusage use it to tell why the read failed.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused tail of the buffer, which resize had filled with zeros.
  text.resize(used);
  return text;
}

void FieldValues(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::uint64_t>> out) {
  // Kept apart from `out` because a key whose first line is malformed is also done with: a later
  // line of the same key must not fill it.
  std::vector<bool> seen(keys.size(), false);
  std::size_t remaining = keys.size();
  ForEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, colon);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The key is compared whole, so "Active(anon)" does not pass for "Active".
      if (seen[i] || keys[i] != key) continue;
      seen[i] = true;
      --remaining;
      std::string_view rest = TrimBlanks(line.substr(colon + 1));
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      // Parsing stops at the first character that is no digit, so " kB" is ignored. A number
      // beyond 64 bits reports an error, and `out[i]` keeps the nullopt it came with.
      if (error == std::errc() && end != rest.data()) out[i] = value;
      break;
    }
    return remaining == 0;
  });
}

std::optional<std::uint64_t> FieldValue(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> value;
  FieldValues(text, std::span(&key, 1), std::span(&value, 1));
  return value;
}

std::optional<Meminfo> ParseMeminfo(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"MemTotal",    "MemFree",   "MemAvailable", "Active",
                                               "Unevictable", "SwapTotal", "SwapFree"};
  std::optional<std::uint64_t> kb[std::size(kKeys)];
  FieldValues(text, kKeys, kb);
  // Figures are in kB; a figure too large for bytes is refused rather than wrapped.
  auto bytes = [&](std::size_t i) -> std::optional<std::uint64_t> {
    std::uint64_t out = 0;
    // The product no longer fits from 2^54 kB on, which is 18014398509481984.
    if (!kb[i] || __builtin_mul_overflow(*kb[i], std::uint64_t{1024}, &out)) return std::nullopt;
    return out;
  };
  auto total = bytes(0);
  auto free = bytes(1);
  auto available = bytes(2);
  if (!total || !free || !available) return std::nullopt;
  Meminfo info;
  info.mem_total = *total;
  info.mem_free = *free;
  info.mem_available = *available;
  // Absent or overflowing figures from here on become 0 instead of failing the whole parse.
  info.active = bytes(3).value_or(0);
  info.unevictable = bytes(4).value_or(0);
  info.swap_total = bytes(5).value_or(0);
  info.swap_free = bytes(6).value_or(0);
  return info;
}

std::optional<std::string> CpuinfoModelName(std::string_view text) {
  std::optional<std::string> name;
  ForEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    // The name is padded with a tab before its colon, so it is trimmed before comparing.
    if (colon == std::string_view::npos || TrimBlanks(line.substr(0, colon)) != "model name") {
      return false;
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    name = std::string(value);
    return true;
  });
  return name;
}

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  ForEachLine(text, [&](std::string_view line) {
    // The length test comes first so that the character after the key exists. Requiring '=' there
    // keeps "VERSION" from matching "VERSION_ID=".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      return false;
    }
    std::string_view value = TrimBlanks(line.substr(key.size() + 1));
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
    return true;
  });
  return found;
}

}  // namespace apple::linux_fs
