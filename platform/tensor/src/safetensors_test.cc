#include "tensor/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tensor/mmap.h"

namespace tensor {
namespace {

// A safetensors file from a header text and a data section.
std::vector<uint8_t> File(const std::string& header, size_t data_bytes) {
  std::vector<uint8_t> out(8);
  const uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + data_bytes, 0);
  return out;
}

TEST(Safetensors, ReadsHeaderOfFixture) {
  auto file = MappedFile::Open("testdata/safetensors_mixed.safetensors");
  ASSERT_TRUE(file) << file.error().Display();
  auto header = ParseSafetensors((*file)->bytes());
  ASSERT_TRUE(header) << header.error().Display();
  EXPECT_EQ(header->metadata.at("model_ext"), "tts-v1");
  EXPECT_EQ(header->metadata.at("format"), "pt");
  ASSERT_EQ(header->tensors.size(), 5u);
  std::map<std::string, SafetensorsEntry> by_name;
  for (const auto& t : header->tensors) by_name[t.name] = t;
  EXPECT_EQ(by_name["model.bf16"].shape, (Dims{4, 1, 3}));
  EXPECT_EQ(by_name["model.bf16"].dtype, SafetensorsDType::kBF16);
  EXPECT_EQ(by_name["model.empty"].shape, (Dims{0, 4}));
  EXPECT_EQ(by_name["model.empty"].begin, by_name["model.empty"].end);
  EXPECT_EQ(by_name["model.ids"].dtype, SafetensorsDType::kOther);
  EXPECT_EQ(by_name["model.f32"].end - by_name["model.f32"].begin, 24u);
}

TEST(Safetensors, RejectsMalformedHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* message_part;
  };
  const std::string ok_tensor = R"("t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  std::vector<uint8_t> huge_len = File("{}", 0);
  huge_len[7] = 0x7f;
  std::vector<Case> cases = {
      {"too short", {1, 2, 3}, "shorter"},
      {"header past end", huge_len, "runs past the end"},
      {"not json", File("{nope", 0), "not valid JSON"},
      {"not an object", File("[1,2]", 0), "not a JSON object"},
      {"deep nesting", File(std::string(100, '[') + std::string(100, ']'), 0), "nests too deeply"},
      {"unknown dtype", File(R"({"t":{"dtype":"Q9","shape":[1],"data_offsets":[0,1]}})", 1),
       "unknown dtype"},
      {"missing shape", File(R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", 4), "no shape"},
      {"negative dim", File(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       "bad dimension"},
      {"offsets reversed", File(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", 4),
       "bad data_offsets"},
      {"data past end", File("{" + ok_tensor + "}", 4), "runs past the end"},
      {"size mismatch", File(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "needs 12"},
      {"element count overflow",
       File(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8),
       "too many elements"},
      {"bits overflow",
       File(R"({"t":{"dtype":"F64","shape":[2305843009213693952,4],"data_offsets":[0,8]}})", 8),
       "too many elements"},
      {"metadata not strings", File(R"({"__metadata__":{"a":1}})", 0), "not a string"},
      {"metadata not object", File(R"({"__metadata__":[]})", 0), "not an object"},
  };
  for (const Case& c : cases) {
    auto r = ParseSafetensors(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Display().find(c.message_part), std::string::npos)
        << c.name << ": " << r.error().Display();
  }
}

TEST(Safetensors, AcceptsEmptyHeaderAndZeroSizedTensor) {
  auto r = ParseSafetensors(File("{}", 0));
  ASSERT_TRUE(r) << r.error().Display();
  EXPECT_TRUE(r->tensors.empty());
  auto z =
      ParseSafetensors(File(R"({"z":{"dtype":"BF16","shape":[3,0],"data_offsets":[0,0]}})", 0));
  ASSERT_TRUE(z) << z.error().Display();
  EXPECT_EQ(z->tensors[0].shape, (Dims{3, 0}));
}

}  // namespace
}  // namespace tensor
