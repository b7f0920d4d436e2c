#include "procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace apple::linux_fs {
namespace {

// Calls `visit(line)` for each line of `text`; stops when it answers true.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> FieldValue(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  ForEachLine(text, [&](std::string_view line) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      return false;
    }
    std::string_view rest = TrimBlanks(line.substr(key.size() + 1));
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error == std::errc() && end != rest.data()) found = value;
    return true;
  });
  return found;
}

std::optional<Meminfo> ParseMeminfo(std::string_view text) {
  // Figures are in kB; a figure too large for bytes is refused rather than wrapped.
  auto bytes = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto kb = FieldValue(text, key);
    std::uint64_t out = 0;
    if (!kb || __builtin_mul_overflow(*kb, std::uint64_t{1024}, &out)) return std::nullopt;
    return out;
  };
  auto total = bytes("MemTotal");
  auto free = bytes("MemFree");
  auto available = bytes("MemAvailable");
  if (!total || !free || !available) return std::nullopt;
  Meminfo info;
  info.mem_total = *total;
  info.mem_free = *free;
  info.mem_available = *available;
  info.active = bytes("Active").value_or(0);
  info.unevictable = bytes("Unevictable").value_or(0);
  info.swap_total = bytes("SwapTotal").value_or(0);
  info.swap_free = bytes("SwapFree").value_or(0);
  return info;
}

std::optional<std::string> CpuinfoModelName(std::string_view text) {
  std::optional<std::string> name;
  ForEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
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
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      return false;
    }
    std::string_view value = TrimBlanks(line.substr(key.size() + 1));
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
