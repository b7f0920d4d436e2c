#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "etref/program_spec.h"

namespace etref::testing {

// A scratch folder for one test's program and data files, removed when the test ends.
class ProgramDir {
 public:
  ProgramDir()
      : path_(std::filesystem::path(::testing::TempDir()) /
              ("etref_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~ProgramDir() { std::filesystem::remove_all(path_); }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  // A program file: the magic line, then `json`.
  std::string WriteProgram(const std::string& json, const std::string& name = "model.pte") const {
    return Write(name, std::string(kProgramMagic) + "\n" + json);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace etref::testing
