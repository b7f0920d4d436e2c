#include "base/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

// The refusal of a file whose type is not regular, or nullptr for a regular file.
const char* TypeRefusal(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "is a directory, not a regular file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

Unexpected<FileError> SystemError(int error) {
  return Unexpected(FileError{error, std::strerror(error)});
}

Unexpected<FileError> TooLarge(std::size_t limit) {
  return Unexpected(FileError{0, "is larger than " + std::to_string(limit) + " bytes", true});
}

}  // namespace

bool PathHasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Expected<RegularFile, FileError> RegularFile::Open(const std::string& path) {
  if (PathHasNul(path)) return Unexpected(FileError{0, std::string(kPathNulMessage)});
  // Non-blocking, so that opening a FIFO with no writer returns at once; the type is then read
  // from the descriptor itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    // A socket cannot be opened at all; say what it is rather than "No such device".
    struct stat st;
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && TypeRefusal(st.st_mode) != nullptr) {
      return Unexpected(FileError{0, TypeRefusal(st.st_mode)});
    }
    return SystemError(error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return SystemError(error);
  }
  if (const char* refusal = TypeRefusal(st.st_mode)) {
    ::close(fd);
    return Unexpected(FileError{S_ISDIR(st.st_mode) ? EISDIR : 0, refusal});
  }
  // Reads of a regular file never wait; the flag is dropped for callers that use the descriptor.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<std::string, FileError> RegularFile::ReadAll(std::size_t limit) {
  if (size_ > limit) return TooLarge(limit);
  // The size is a hint only: a file may grow or shrink while it is read, and kernel files
  // report 0. Reading stops one byte past the limit at most.
  std::string text;
  std::size_t used = 0;
  text.resize(std::min<std::uint64_t>(size_, limit) + 1);
  for (;;) {
    if (used == text.size()) {
      if (used > limit) return TooLarge(limit);
      text.resize(std::min(limit + 1, std::max<std::size_t>(used * 2, 4096)));
    }
    const ssize_t n =
        ::pread(fd_, text.data() + used, text.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return TooLarge(limit);
  text.resize(used);
  return text;
}

Expected<std::string, FileError> ReadRegularFile(const std::string& path, std::size_t limit) {
  auto file = RegularFile::Open(path);
  if (!file) return Unexpected(std::move(file).error());
  return file->ReadAll(limit);
}

}  // namespace base
