#pragma once

// Shared by the runtime's fuzz targets: reading a fuzz input byte by byte and failing loudly.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace vocarin::fuzzing {

// The input's bytes in order; zeros once they run out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// An invariant the target checks: a violation is a crash the fuzzer reports.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A folder of this process under the temporary directory, holding a copy of `file`; removed
// when the target exits.
class ScratchFolder {
 public:
  ScratchFolder(const std::string& prefix, const std::filesystem::path& file)
      : dir_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(file, dir_ / file.filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vocarin::fuzzing
