/*
 * Provides file bytes in two ways, as a memory mapping or through positioned reads on an open
 * descriptor, and the same checked read over bytes already in memory. Both file routes go through
 * OpenRegular for a descriptor and size; the mapping closes the descriptor at once, while
 * FileSource keeps it until destruction. ReadAt checks the requested range against the size before
 * copying, and failures return as Error values.
 */
#include "tensor/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_reader.h"

namespace tensor {

namespace {

Error EofError(uint64_t offset, size_t len, uint64_t size) {
  return Error::Io(IoError{IoKind::kUnexpectedEof, "read of " + std::to_string(len) + " bytes at " +
                                                       std::to_string(offset) +
                                                       " runs past the end (" +
                                                       std::to_string(size) + " bytes)"});
}

// Compares by subtraction because offset + len could wrap around. With size 100, offset 90 and len
// 20 fail, since 20 > 10; offset 100 with len 0 passes.
bool PastEnd(uint64_t offset, size_t len, uint64_t size) {
  return offset > size || len > size - offset;
}

// Opens `path` read-only and returns the descriptor (the caller's to close) and its size,
// refusing non-regular files before anything can block on them.
Result<std::pair<int, uint64_t>> OpenRegular(const std::string& path) {
  auto file = base::RegularFile::Open(path);
  if (!file) {
    const base::FileError& e = file.error();
    // A directory, or a refusal without a system error, is reported below as invalid data instead
    // of as an errno failure.
    if (e.os_error != 0 && e.os_error != EISDIR) {
      return base::Unexpected(Error::Io(IoError::FromErrno(e.os_error, path)));
    }
    return base::Unexpected(Error::Io(IoError{IoKind::kInvalidData, path + " " + e.message}));
  }
  const uint64_t size = file->size();
  return std::make_pair(file->Release(), size);
}

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::Open(const std::string& path) {
  auto opened = OpenRegular(path);
  if (!opened) return base::Unexpected(opened.error());
  const auto [fd, size] = *opened;
  const uint8_t* data = nullptr;
  // mmap rejects a length of zero, so an empty file gets null data and size 0, and the destructor
  // then unmaps nothing.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Unexpected(Error::Io(IoError::FromErrno(err, path)));
    }
    data = static_cast<const uint8_t*>(p);
  }
  ::close(fd);  // the mapping keeps the file
  return std::shared_ptr<const MappedFile>(new MappedFile(path, data, size));
}

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  auto opened = OpenRegular(path);
  if (!opened) return base::Unexpected(opened.error());
  return std::unique_ptr<FileSource>(new FileSource(path, opened->first, opened->second));
}

FileSource::~FileSource() { ::close(fd_); }

Result<void> FileSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (PastEnd(offset, out.size(), size_)) {
    return base::Unexpected(EofError(offset, out.size(), size_));
  }
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from `done`. It does not move
  // the descriptor's file position, so reads do not disturb one another. After an error `out` may
  // be partly filled.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(Error::Io(IoError::FromErrno(errno, path_)));
    // Zero here means the file became shorter after it was opened; the error gives the end
    // actually reached.
    if (n == 0) return base::Unexpected(EofError(offset, out.size(), offset + done));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> SpanSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (PastEnd(offset, out.size(), bytes_.size())) {
    return base::Unexpected(EofError(offset, out.size(), bytes_.size()));
  }
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

}  // namespace tensor
