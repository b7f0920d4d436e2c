/*
 * Checks which headers ParseSafetensors accepts and which message it gives for the others. One
 * test reads a fixture from disk; the rest build files in memory, with File joining a length, a
 * header text and zero bytes, and Layout writing the header for a list of byte ranges. Malformed
 * single entries are matched by part of the message, while forbidden layouts and repeated keys are
 * matched by the full text, offsets included. A change of wording in the parser therefore shows up
 * here.
 */
#include "tensor/safetensors.h"

#include <gtest/gtest.h>

#include <chrono>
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
  // Writes the length lowest byte first, the order in which the parser reads it back.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + data_bytes, 0);
  return out;
}

TEST(Safetensors, ReadsHeaderOfFixture) {
  // The path is relative, so the test has to run from the directory that holds testdata.
  auto file = MappedFile::Open("testdata/safetensors_mixed.safetensors");
  ASSERT_TRUE(file) << file.error().Display();
  auto header = ParseSafetensors((*file)->bytes());
  ASSERT_TRUE(header) << header.error().Display();
  EXPECT_EQ(header->metadata.at("model_ext"), "tts-v1");
  EXPECT_EQ(header->metadata.at("format"), "pt");
  ASSERT_EQ(header->tensors.size(), 5u);
  // Looked up by name, so the test does not depend on the order in which the parser lists the
  // tensors.
  std::map<std::string, SafetensorsEntry> by_name;
  for (const auto& t : header->tensors) by_name[t.name] = t;
  EXPECT_EQ(by_name["model.bf16"].shape, (Dims{4, 1, 3}));
  EXPECT_EQ(by_name["model.bf16"].dtype, SafetensorsDType::kBF16);
  EXPECT_EQ(by_name["model.empty"].shape, (Dims{0, 4}));
  // A shape with a zero dimension owns no bytes, yet the tensor is still listed.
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
  // Sets the highest byte of the length, which makes it vastly larger than the file. The parser
  // compares with the file size before its own header limit, hence the message about running past
  // the end.
  huge_len[7] = 0x7f;
  // The parser returns at the first fault it meets, so each file has to get past the checks that
  // come before the one it aims at. The two overflow cases differ: 2^32 * 2^32 already overflows
  // the element count, while 2^61 * 4 = 2^63 fits and overflows only when multiplied by the 64
  // bits of F64.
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
    // Looks for a fragment only, so the prefix and the tensor's name are not pinned down here.
    EXPECT_NE(r.error().Display().find(c.message_part), std::string::npos)
        << c.name << ": " << r.error().Display();
  }
}

// A header of U8 tensors, each {name, begin, end} (relative to the data section), in the order
// given, over a data section of `data_bytes`.
struct Span {
  std::string name;
  uint64_t begin, end;
};
std::vector<uint8_t> Layout(const std::vector<Span>& tensors, size_t data_bytes,
                            const std::string& extra = "") {
  std::string header = "{";
  for (const Span& t : tensors) {
    if (header.size() > 1) header += ",";
    // The shape is derived from the range, so each entry is consistent by itself and only the
    // layout as a whole can be refused. Needs begin <= end, and a name that requires no JSON
    // escaping.
    header += "\"" + t.name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(t.end - t.begin) +
              "],\"data_offsets\":[" + std::to_string(t.begin) + "," + std::to_string(t.end) + "]}";
  }
  if (!extra.empty()) header += (header.size() > 1 ? "," : "") + extra;
  return File(header + "}", data_bytes);
}

// What the format forbids beyond a single entry: data that two tensors share, bytes that belong
// to no tensor (before, between or after the tensors), and a key given twice in any object, which
// a JSON parser would silently settle by keeping one of the two values.
TEST(Safetensors, RefusesLayoutsAndKeysTheFormatForbids) {
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    std::string message;
  };
  // A valid entry that fills 4 bytes, so that in the case using it twice the repeated key is the
  // only fault.
  const std::string t = R"({"dtype":"U8","shape":[4],"data_offsets":[0,4]})";
  // Messages name the tensors in sorted order, not in listed order: with 'b' and 'a' both at [0,
  // 8), 'a' sorts first and 'b' is reported as the one overlapping. The empty 'z' at [4, 4) is
  // refused too, because it begins before 'a' ends at 8.
  const std::vector<Case> cases = {
      {"overlap", Layout({{"a", 0, 8}, {"b", 4, 12}}, 12),
       "tensor 'b' data [4, 12) overlaps tensor 'a' data [0, 8)"},
      {"the same range twice", Layout({{"b", 0, 8}, {"a", 0, 8}}, 8),
       "tensor 'b' data [0, 8) overlaps tensor 'a' data [0, 8)"},
      {"one inside another", Layout({{"outer", 0, 12}, {"inner", 4, 8}}, 12),
       "tensor 'inner' data [4, 8) overlaps tensor 'outer' data [0, 12)"},
      {"an empty tensor inside another", Layout({{"a", 0, 8}, {"z", 4, 4}}, 8),
       "tensor 'z' data [4, 4) overlaps tensor 'a' data [0, 8)"},
      {"a gap", Layout({{"a", 0, 8}, {"b", 12, 20}}, 20),
       "data bytes [8, 12) before tensor 'b' belong to no tensor"},
      {"bytes before the first", Layout({{"a", 4, 12}}, 12),
       "data bytes [0, 4) before tensor 'a' belong to no tensor"},
      {"bytes after the last", Layout({{"a", 0, 8}, {"b", 8, 12}}, 13),
       "data bytes [12, 13) after tensor 'b' belong to no tensor"},
      {"data without tensors", Layout({}, 4), "data bytes [0, 4) belong to no tensor"},
      {"a tensor given twice", File(R"({"t":)" + t + R"(,"t":)" + t + "}", 4),
       "tensor 't' is given twice"},
      {"a field given twice",
       File(R"({"t":{"dtype":"U8","dtype":"F32","shape":[4],"data_offsets":[0,4]}})", 4),
       "tensor 't' gives 'dtype' twice"},
      {"metadata given twice", File(R"({"__metadata__":{},"__metadata__":{}})", 0),
       "__metadata__ is given twice"},
      {"a metadata key given twice", File(R"({"__metadata__":{"k":"1","k":"2"}})", 0),
       "__metadata__ gives 'k' twice"},
  };
  for (const Case& c : cases) {
    auto r = ParseSafetensors(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Display(), "invalid safetensors file: " + c.message) << c.name;
  }
}

// Tensors may be listed in any order, and empty ones may sit where one ends and the next begins;
// a header padded with blanks is still one JSON object.
TEST(Safetensors, AcceptsEveryLayoutThatCoversTheDataExactly) {
  // In the second layout e0 at [0, 0) sorts before 'a', and e4 at [4, 4) falls between 'a' and
  // 'b', so neither opens a gap nor overlaps. The third has no data at all.
  for (const auto& file : {Layout({{"c", 8, 12}, {"a", 0, 4}, {"b", 4, 8}}, 12),
                           Layout({{"e0", 0, 0}, {"a", 0, 4}, {"e4", 4, 4}, {"b", 4, 8}}, 8),
                           Layout({{"e", 0, 0}}, 0)}) {
    auto r = ParseSafetensors(file);
    EXPECT_TRUE(r) << r.error().Display();
  }
  // The blanks count towards the header length, so the data section begins after them.
  std::vector<uint8_t> padded =
      File(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}}   )", 2);
  EXPECT_TRUE(ParseSafetensors(padded));
}

// A header listing many tensors over the same bytes is refused quickly: the check sorts once.
TEST(Safetensors, RefusesManyTensorsOverOneRangeQuickly) {
  std::vector<Span> many;
  // Names compare as text, so t0 and t1 come first in the sorted order and the message names that
  // pair.
  for (int i = 0; i < 20000; ++i) many.push_back({"t" + std::to_string(i), 0, 4});
  const std::vector<uint8_t> file = Layout(many, 4);
  // The clock starts after the file is built, so only parsing is timed. The limit is wide, to
  // leave room for slow machines.
  const auto start = std::chrono::steady_clock::now();
  auto r = ParseSafetensors(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Display(),
            "invalid safetensors file: tensor 't1' data [0, 4) overlaps tensor 't0' data [0, 4)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Safetensors, AcceptsEmptyHeaderAndZeroSizedTensor) {
  auto r = ParseSafetensors(File("{}", 0));
  ASSERT_TRUE(r) << r.error().Display();
  EXPECT_TRUE(r->tensors.empty());
  // Shape [3, 0] needs 0 bytes, which the pair [0, 0] in an empty data section provides.
  auto z =
      ParseSafetensors(File(R"({"z":{"dtype":"BF16","shape":[3,0],"data_offsets":[0,0]}})", 0));
  ASSERT_TRUE(z) << z.error().Display();
  EXPECT_EQ(z->tensors[0].shape, (Dims{3, 0}));
}

}  // namespace
}  // namespace tensor
