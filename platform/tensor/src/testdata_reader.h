/*
 * Loads a whole file as bytes, then reinterprets those as floats in the host's byte order.
 */
#pragma once

// Reading committed golden files in tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tensor {

inline std::vector<uint8_t> ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Non-fatal: an unopened file fails the test, but the caller still gets an empty vector.
  EXPECT_TRUE(in.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A file of little-endian floats.
inline std::vector<float> ReadTestFloats(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadTestFile(path);
  // Drops a trailing partial float: 10 bytes give 2 floats.
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace tensor
