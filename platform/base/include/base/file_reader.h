#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

namespace base {

// Why an outside file was not opened or read. `os_error` is the errno value of a system call
// that failed (open, read), EISDIR for a directory (what reading one fails with), or 0 for the
// reader's other refusals; `message` says what is wrong without naming the file, so that each
// caller names it in its own message form.
struct FileError {
  int os_error = 0;
  std::string message;
  // The file is regular but larger than the bound it was read with.
  bool too_large = false;
};

// Bounds on what is read whole into memory, one per kind of outside file.
// Manifests and model or codec configurations: small JSON records.
inline constexpr std::size_t kConfigFileLimit = std::size_t{4} << 20;
// Tokenizer files (vocabularies with their merges or scores).
inline constexpr std::size_t kTokenizerFileLimit = std::size_t{512} << 20;
// WAV recordings: about nine hours of 16-bit mono audio at 16 kHz.
inline constexpr std::size_t kWavFileLimit = std::size_t{1} << 30;

// The text of the refusal of a path that holds a NUL byte.
inline constexpr std::string_view kPathNulMessage = "path contains a NUL character";

// True when `path` holds a NUL byte. The system reads a path up to its first NUL, so such a
// path (from JavaScript or from a manifest) names another file than the one written; every
// path taken from outside is refused when this holds.
bool PathHasNul(std::string_view path);

// A file opened for reading that is known to be a regular file. Owns its descriptor.
class RegularFile {
 public:
  // Opens `path` without ever blocking (a FIFO is opened non-blocking and refused) and checks
  // the type on the opened descriptor, so nothing can swap the file between check and read.
  // Refuses a path holding a NUL, a FIFO, a device, a directory and a socket, each with its
  // own message; a failed open carries its errno. Symbolic links are followed.
  static Expected<RegularFile, FileError> Open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it; this object then holds none.
  int Release() { return std::exchange(fd_, -1); }
  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads the whole file from its start when it holds at most `limit` bytes; a larger one is
  // refused without being read (and one that grows past `limit` while read is refused too).
  Expected<std::string, FileError> ReadAll(std::size_t limit);

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` as a RegularFile and reads it whole within `limit` bytes.
Expected<std::string, FileError> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace base
