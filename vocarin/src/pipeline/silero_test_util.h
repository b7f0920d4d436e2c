#pragma once

// Program files of the scripted Silero voice-activity program for the tests, in scratch
// folders that go away with the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace vocarin::testing {

struct SileroOptions {
  nlohmann::json constants = {{"sample_rate", 16000}, {"window_size", 512}, {"context_size", 64}};
  nlohmann::json faults = nlohmann::json::array();
  nlohmann::json params = nlohmann::json::object();
};

inline std::string SileroProgramText(const SileroOptions& o = {}) {
  auto tensor = [](std::vector<int64_t> sizes) {
    return nlohmann::json{{"dtype", "Float"}, {"sizes", sizes}};
  };
  const nlohmann::json program = {
      {"kind", "silero_vad"},
      {"methods", {{"forward", {{"inputs", {tensor({1, 576}), tensor({2, 1, 128})}}}}}},
      {"constants", o.constants},
      {"params", o.params},
      {"faults", o.faults}};
  return "ETREF-PROGRAM 1\n" + program.dump() + "\n";
}

// Writes a program file into a scratch folder named after the running test.
class SileroProgramFile {
 public:
  explicit SileroProgramFile(const SileroOptions& o = {}, const std::string& name = "vad.pte")
      : dir_(std::filesystem::path(::testing::TempDir()) /
             ("vocarin_vad_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / name).string();
    std::ofstream(path_, std::ios::binary) << SileroProgramText(o);
  }
  ~SileroProgramFile() { std::filesystem::remove_all(dir_); }
  SileroProgramFile(const SileroProgramFile&) = delete;
  SileroProgramFile& operator=(const SileroProgramFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace vocarin::testing
