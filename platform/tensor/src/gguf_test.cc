/*
 * Runs ParseGguf over files produced by GGML and over byte strings assembled in memory, each
 * wrapped in a SpanSource. Accepted files are then compared field by field with known values,
 * while the tables of bad input also pin the error text. Writer appends in call order, so a chain
 * of calls is the file's layout: header, metadata, tensor entries, padding, data. ValidFile and
 * F32Tensors are built on it, and some cases start from a good file and damage it.
 */
#include "tensor/gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testdata_reader.h"

namespace tensor {
namespace {

// Returns the first tensor with that name, or null when there is none. The pointer refers into
// f.tensors, so it holds only while f lives and its tensor list is unchanged.
const GgufTensorInfo* FindTensor(const GgufFile& f, const std::string& name) {
  for (const auto& t : f.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Both files were written by the GGML library's own GGUF writer (testdata/make_ggml_goldens.sh).
TEST(Gguf, ReadsFilesWrittenByGgml) {
  for (const char* path : {"testdata/gguf_ggml_writer.gguf", "testdata/gguf_ggml_align64.gguf"}) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = ReadTestFile(path);
    SpanSource source(bytes);
    auto file = ParseGguf(source);
    // A failed ASSERT returns from the whole test, not just from this pass, so the second file is
    // then not tried. It has to stop here because the lines below dereference the result.
    ASSERT_TRUE(file) << file.error().Display();
    EXPECT_EQ(file->version, 3u);
    EXPECT_EQ(file->data_offset % file->alignment, 0u);
    struct Expect {
      const char* name;
      GgmlType type;
      Dims dims;
    };
    // Dims are written outermost first, the reverse of the order in the file. The last one is the
    // row length, which for a quantized type must be a whole number of blocks: 64 is two q8_0
    // blocks of 32.
    const std::vector<Expect> expected = {
        {"flow_lm.transformer.layers.0.linear1.weight", GgmlType::kQ8_0, {3, 64}},
        {"flow_lm.transformer.layers.0.linear2.weight", GgmlType::kQ4K, {2, 256}},
        {"flow_lm.transformer.layers.0.norm1.weight", GgmlType::kF32, {5}},
        {"mimi.decoder.model.0.conv.weight", GgmlType::kF16, {2, 3, 7}},
        {"flow_lm.emb_std", GgmlType::kBF16, {4}},
        // The writer drops outer axes of length 1: a [1, 256] matrix is stored as [256].
        {"flow_lm.transformer.layers.0.self_attn.in_proj.weight", GgmlType::kQ6K, {256}},
    };
    // Equal counts, together with finding each distinct name below, also rule out tensors that are
    // not in the list.
    ASSERT_EQ(file->tensors.size(), expected.size());
    for (const Expect& e : expected) {
      const GgufTensorInfo* t = FindTensor(*file, e.name);
      ASSERT_NE(t, nullptr) << e.name;
      EXPECT_EQ(t->type, e.type) << e.name;
      EXPECT_EQ(t->dims, e.dims) << e.name;
      EXPECT_EQ(t->offset % 32, 0u) << e.name;
      EXPECT_LE(t->offset + t->bytes, bytes.size()) << e.name;
    }
    const auto& md = file->metadata;
    EXPECT_EQ(std::get<std::string>(md.at("general.architecture").value), "test");
    // Integers of any width are held as uint64_t or int64_t by signedness, and both float widths
    // as double; std::get throws if the parser chose another alternative. The values expose a
    // wrong sign: 200 read as a signed byte would be -56, and 60000 as a signed 16-bit value
    // -5536.
    EXPECT_EQ(std::get<uint64_t>(md.at("test.u8").value), 200u);
    EXPECT_EQ(std::get<int64_t>(md.at("test.i8").value), -100);
    EXPECT_EQ(std::get<uint64_t>(md.at("test.u16").value), 60000u);
    EXPECT_EQ(std::get<int64_t>(md.at("test.i16").value), -30000);
    EXPECT_EQ(std::get<uint64_t>(md.at("test.u32").value), 4000000000u);
    EXPECT_EQ(std::get<int64_t>(md.at("test.i32").value), -2000000000);
    EXPECT_EQ(std::get<double>(md.at("test.f32").value), 1.5);
    EXPECT_EQ(std::get<bool>(md.at("test.bool").value), true);
    // Above the int64_t range and not exactly representable as a double, so only a true unsigned
    // 64-bit path keeps the final 5.
    EXPECT_EQ(std::get<uint64_t>(md.at("test.u64").value), (1ull << 63) + 5);
    EXPECT_EQ(std::get<int64_t>(md.at("test.i64").value), -(1ll << 62));
    EXPECT_EQ(std::get<double>(md.at("test.f64").value), -2.25);
    EXPECT_EQ(std::get<std::string>(md.at("test.empty").value), "");
    // The reference points into an array owned by the parsed metadata, so `file` must outlive it.
    const auto& strs = *std::get<std::shared_ptr<GgufArray>>(md.at("test.arr_str").value);
    ASSERT_EQ(strs.items.size(), 2u);
    EXPECT_EQ(std::get<std::string>(strs.items[1].value), "b\xc3\xa9ta");
    const auto& ints = *std::get<std::shared_ptr<GgufArray>>(md.at("test.arr_i32").value);
    ASSERT_EQ(ints.items.size(), 3u);
    EXPECT_EQ(std::get<int64_t>(ints.items[1].value), -2);
    const auto& f64s = *std::get<std::shared_ptr<GgufArray>>(md.at("test.arr_f64").value);
    EXPECT_EQ(std::get<double>(f64s.items[1].value), -1.0);
  }
}

// The data section starts at the declared alignment. (The writer still pads the tensors
// inside it to 32 bytes, so tensor offsets are only bounded, not checked against it.)
TEST(Gguf, HonoursGeneralAlignment) {
  const std::vector<uint8_t> bytes = ReadTestFile("testdata/gguf_ggml_align64.gguf");
  SpanSource source(bytes);
  auto file = ParseGguf(source);
  ASSERT_TRUE(file) << file.error().Display();
  EXPECT_EQ(file->alignment, 64u);
  EXPECT_EQ(file->data_offset, 1024u);
}

// Builds small GGUF files field by field.
class Writer {
 public:
  // Integers are appended in the host's byte order, which is the little-endian order GGUF uses
  // only on a little-endian host.
  Writer& U32(uint32_t v) { return Raw(&v, 4); }
  Writer& U64(uint64_t v) { return Raw(&v, 8); }
  // A GGUF string is a 64-bit byte count followed by the bytes, without a terminator.
  Writer& Str(const std::string& s) {
    U64(s.size());
    return Raw(s.data(), s.size());
  }
  // Returns *this so that calls chain. On a temporary Writer the reference dies with the full
  // expression, so callers copy the Writer or its `bytes` before that.
  Writer& Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  // Pads the total size, counted from the start of the file, because the data section's alignment
  // is measured from there. It adds nothing when the size is already a multiple; `align` must not
  // be zero.
  Writer& Pad(size_t align) {
    while (bytes.size() % align) bytes.push_back(0);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// A valid file with one q8_0 tensor [2, 32] (innermost first: 32, 2) and one u32 key.
Writer ValidFile(uint64_t tensor_count = 1) {
  Writer w;
  // The header is 4 + 4 + 8 + 8 = 24 bytes: magic, version, tensor count, metadata count.
  w.Raw("GGUF", 4).U32(3).U64(tensor_count).U64(1);
  // Key, value type 4 (u32), value: 8 + 17 + 4 + 4 = 33 bytes, reaching byte 57.
  w.Str("general.alignment").U32(4).U32(32);
  // Name, dimension count, the dimensions, element type 8 (q8_0), data offset: 41 bytes, reaching
  // byte 98. The padding then moves the data section to byte 128.
  w.Str("w").U32(2).U64(32).U64(2).U32(8).U64(0);
  w.Pad(32);
  // A q8_0 block stores 32 values in 34 bytes, so two rows of 32 take 68 bytes and the file ends
  // at byte 196, exactly where its tensor does.
  w.bytes.resize(w.bytes.size() + 68);
  return w;
}

TEST(Gguf, AcceptsHandWrittenFile) {
  Writer w = ValidFile();
  SpanSource source(w.bytes);
  auto file = ParseGguf(source);
  ASSERT_TRUE(file) << file.error().Display();
  ASSERT_EQ(file->tensors.size(), 1u);
  // The file lists 32 before 2; the parser reverses them.
  EXPECT_EQ(file->tensors[0].dims, (Dims{2, 32}));
  EXPECT_EQ(file->tensors[0].bytes, 68u);
}

TEST(Gguf, RejectsMalformedFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message_part;
  };
  // Starts a file with the given counts; each case appends only as much as the parser needs to
  // reach the expected error.
  auto header = [](uint32_t version, uint64_t tensors, uint64_t kvs) {
    Writer w;
    w.Raw("GGUF", 4).U32(version).U64(tensors).U64(kvs);
    return w;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "no GGUF magic"});
  cases.push_back({"bad magic", Writer().Raw("GGUX", 4).U32(3).U64(0).U64(0).bytes, "magic"});
  // Versions 1 and 4 lie just outside the range these tests accept, 2 and 3.
  cases.push_back({"version 1", header(1, 0, 0).bytes, "version 1"});
  cases.push_back({"version 4", header(4, 0, 0).bytes, "version 4"});
  cases.push_back({"huge tensor count", header(3, 1ull << 60, 0).bytes, "tensor count"});
  cases.push_back({"huge kv count", header(3, 0, 1ull << 60).bytes, "metadata count"});
  // The key claims 100 bytes but only 12 follow.
  cases.push_back(
      {"truncated key", header(3, 0, 1).U64(100).Raw("abcdefghijkl", 12).bytes, "too long"});
  // GGUF value types end at 12, so 13 is the first unknown one.
  cases.push_back({"unknown value type", header(3, 0, 1).Str("k").U32(13).U32(0).bytes,
                   "unknown metadata value type"});
  // 2^61 elements of four bytes come to 2^63 bytes, which must be refused from the count alone,
  // before memory is reserved for them.
  cases.push_back({"huge array", header(3, 0, 1).Str("k").U32(9).U32(4).U64(1ull << 61).bytes,
                   "runs past the end"});
  cases.push_back({"nested arrays",
                   [&] {
                     Writer w = header(3, 0, 1).Str("k").U32(9);
                     // Each pass writes one array header: element type 9 (array) and a count of 1.
                     // With the u8 array below, that makes seven arrays, one inside the other.
                     for (int i = 0; i < 6; ++i) w.U32(9).U64(1);
                     w.U32(0).U64(1).Raw("x", 1);
                     return w.bytes;
                   }(),
                   "nest too deeply"});
  cases.push_back({"alignment not power of two",
                   header(3, 0, 1).Str("general.alignment").U32(4).U32(48).bytes, "power of two"});
  // The value 32 is a power of two; it is refused because it is stored as type 10 (u64) instead of
  // u32, under the same message.
  cases.push_back({"alignment of wrong type",
                   header(3, 0, 1).Str("general.alignment").U32(10).U64(32).bytes, "power of two"});
  cases.push_back({"duplicate key",
                   header(3, 0, 2).Str("k").U32(0).Raw("a", 1).Str("k").U32(0).Raw("b", 1).bytes,
                   "duplicate metadata key"});
  cases.push_back(
      {"too many dims",
       header(3, 1, 0).Str("t").U32(5).U64(1).U64(1).U64(1).U64(1).U64(1).U32(0).U64(0).bytes,
       "5 dimensions"});
  cases.push_back({"unknown tensor type",
                   header(3, 1, 0).Str("t").U32(1).U64(32).U32(10).U64(0).Pad(32).bytes,
                   "unsupported element type 10"});
  // Rows run along the innermost dimension, the first one written: 33 values leave one over after
  // a block of 32.
  cases.push_back(
      {"row not a block multiple",
       header(3, 1, 0).Str("attn.w").U32(2).U64(33).U64(2).U32(8).U64(0).Pad(32).bytes,
       "tensor 'attn.w' has rows of 33 values, not a multiple of the q8_0 block size 32"});
  // The product is 2^80, which does not fit in 64 bits.
  cases.push_back(
      {"element count overflow",
       header(3, 1, 0).Str("t").U32(2).U64(1ull << 40).U64(1ull << 40).U32(0).U64(0).bytes,
       "too many elements"});
  // The element count, 2^63, still fits in 64 bits, but at four bytes each the size is 2^65, so
  // the byte size needs an overflow check of its own.
  cases.push_back(
      {"size overflow",
       header(3, 1, 0).Str("t").U32(2).U64(1ull << 32).U64(1ull << 31).U32(0).U64(0).bytes,
       "too large"});
  // All bits set is -1 when read as a signed 64-bit number.
  cases.push_back({"negative dimension",
                   header(3, 1, 0).Str("t").U32(1).U64(~0ull).U32(0).U64(0).bytes,
                   "negative dimension"});
  cases.push_back({"data past end",
                   [&] {
                     Writer w = ValidFile();
                     // Leaves 67 of the 68 data bytes, the smallest possible shortfall.
                     w.bytes.resize(w.bytes.size() - 1);
                     return w.bytes;
                   }(),
                   "runs past the end of the file"});
  // 2^62 is a multiple of 32, so the offset is aligned and only its distance past the end is
  // wrong.
  cases.push_back({"offset past end",
                   header(3, 1, 0).Str("t").U32(1).U64(8).U32(0).U64(1ull << 62).Pad(32).bytes,
                   "runs past the end of the file"});
  // The offsets 0 and 32 keep the two tensors apart, so only the name clashes. No data follows the
  // padding either, so the duplicate has to be reported ahead of the missing bytes.
  cases.push_back({"duplicate tensor",
                   header(3, 2, 0)
                       .Str("t")
                       .U32(1)
                       .U64(1)
                       .U32(0)
                       .U64(0)
                       .Str("t")
                       .U32(1)
                       .U64(1)
                       .U32(0)
                       .U64(32)
                       .Pad(32)
                       .bytes,
                   "duplicate tensor 't'"});
  for (const Case& c : cases) {
    SpanSource source(c.bytes);
    auto r = ParseGguf(source);
    ASSERT_FALSE(r) << c.name;
    // Matches a fragment only, so the rest of the message may change freely.
    EXPECT_NE(r.error().Display().find(c.message_part), std::string::npos)
        << c.name << ": " << r.error().Display();
  }
}

// A file of f32 tensors, each {name, values, offset} with the offset relative to the data
// section, over `data_bytes` of data.
struct Entry {
  std::string name;
  uint64_t values, offset;
};
// Writes one-dimensional tensors of element type 0 (f32), four bytes a value: {"a", 16, 0} covers
// data bytes [0, 64). Offsets are written as given, so callers keep them multiples of 32 unless
// the tensor is empty.
std::vector<uint8_t> F32Tensors(const std::vector<Entry>& tensors, size_t data_bytes) {
  Writer w;
  w.Raw("GGUF", 4).U32(3).U64(tensors.size()).U64(0);
  for (const Entry& t : tensors) w.Str(t.name).U32(1).U64(t.values).U32(0).U64(t.offset);
  w.Pad(32);
  w.bytes.resize(w.bytes.size() + data_bytes);
  return w.bytes;
}

// Two tensors that share a byte of data are refused, naming both; aligned tensors with padding
// between them and after the last, and tensors without data anywhere, are read.
TEST(Gguf, RefusesTensorsWhoseDataOverlap) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;  // empty: the file is read
  };
  // The tensor that starts later is named first, whatever the listing order: 'late' at 64 comes
  // before 'early' at 0. Equal starts give 'b' against 'a'. The empty tensor at 16 has the range
  // [16, 16), which shares no byte with [0, 32).
  const std::vector<Case> cases = {
      {"overlap", F32Tensors({{"a", 16, 0}, {"b", 8, 32}}, 64),
       "invalid GGUF file: tensor 'b' data [32, 64) overlaps tensor 'a' data [0, 64)"},
      {"the same data", F32Tensors({{"b", 8, 0}, {"a", 8, 0}}, 32),
       "invalid GGUF file: tensor 'b' data [0, 32) overlaps tensor 'a' data [0, 32)"},
      {"listed out of order", F32Tensors({{"late", 8, 64}, {"early", 24, 0}}, 96),
       "invalid GGUF file: tensor 'late' data [64, 96) overlaps tensor 'early' data [0, 96)"},
      {"apart, with padding", F32Tensors({{"b", 8, 64}, {"a", 4, 0}}, 128), ""},
      {"an empty tensor inside another", F32Tensors({{"a", 8, 0}, {"z", 0, 16}}, 32), ""},
  };
  for (const Case& c : cases) {
    SpanSource source(c.bytes);
    auto r = ParseGguf(source);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Display();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Display(), c.message) << c.name;
    }
  }
}

TEST(Gguf, EveryTruncationBeforeTheLastTensorEndsIsAnError) {
  const std::vector<uint8_t> bytes = ReadTestFile("testdata/gguf_ggml_writer.gguf");
  SpanSource whole(bytes);
  auto file = ParseGguf(whole);
  ASSERT_TRUE(file) << file.error().Display();
  uint64_t end = 0;
  // Tensors need not be listed by offset, so the furthest end is searched for. Bytes after it can
  // only be trailing padding, whose loss this test does not judge.
  for (const auto& t : file->tensors) end = std::max(end, t.offset + t.bytes);
  // Tries each length from 0 to end - 1, so cuts fall inside the header, keys, values, tensor
  // entries and data alike.
  for (size_t n = 0; n < end; ++n) {
    SpanSource source(std::span<const uint8_t>(bytes.data(), n));
    EXPECT_FALSE(ParseGguf(source)) << "truncated to " << n;
  }
}

TEST(Gguf, SkipsLongArraysButKeepsTheirLength) {
  Writer w;
  w.Raw("GGUF", 4).U32(2).U64(0).U64(2);
  // An array (9) of u8 (0), one element longer than the parser keeps.
  w.Str("big").U32(9).U32(0).U64(kMaxGgufArrayKept + 1);
  w.bytes.resize(w.bytes.size() + kMaxGgufArrayKept + 1, 7);
  // A key behind the array shows that the parser moved past exactly its bytes; one byte off and
  // this entry would be misread.
  w.Str("after").U32(8).Str("ok");
  SpanSource source(w.bytes);
  auto file = ParseGguf(source);
  ASSERT_TRUE(file) << file.error().Display();
  const auto& big = *std::get<std::shared_ptr<GgufArray>>(file->metadata.at("big").value);
  EXPECT_TRUE(big.skipped);
  EXPECT_EQ(big.length, kMaxGgufArrayKept + 1);
  EXPECT_EQ(std::get<std::string>(file->metadata.at("after").value), "ok");
}

}  // namespace
}  // namespace tensor
