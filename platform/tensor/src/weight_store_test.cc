/*
 * Exercises the weight store end to end on fixture files and on small files written at run time. A
 * typical test opens a store, asks it for tensors by name and shape, and compares the floats or
 * quantized blocks with values obtained independently. Requests leave a trace in the store, which
 * check_unread reports on, so the order of reads and checks within a test matters. Failures are
 * compared by error kind or by message text, so rewording a message in the store can break a test
 * here.
 */
#include "tensor/weight_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testdata_reader.h"

namespace tensor {
namespace {

// Relative paths: the tests find their fixtures only when the working directory holds testdata.
const std::string kSafetensors = "testdata/safetensors_mixed.safetensors";
const std::string kGguf = "testdata/gguf_ggml_writer.gguf";

// A failed conversion is recorded without stopping the test and yields an empty vector, so a
// comparison with non-empty expected values fails as well.
std::vector<float> Values(const Tensor& t) {
  auto v = t.to_vec();
  EXPECT_TRUE(v) << v.error().Display();
  return v ? *v : std::vector<float>{};
}

// Compares bit patterns rather than numbers: 0.0 and -0.0 differ, while NaNs with equal bits
// match. The empty check comes first because data() of an empty vector may be null, which memcmp
// must not receive.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// Returns null after recording a failure, so callers assert on the result before using it. With
// the default null map the tensors keep the names they have in the file.
std::shared_ptr<WeightStore> OpenFixture(const WeightStore::NameMap& map = nullptr) {
  const std::vector<std::string> paths = {kSafetensors};
  auto store = WeightStore::OpenSafetensors(paths, map);
  EXPECT_TRUE(store) << store.error().Display();
  return store ? *store : nullptr;
}

// Expected values were decoded by Python from the bytes it wrote.
TEST(WeightStore, ReadsSafetensorsFloatsAsF32) {
  auto store = OpenFixture();
  ASSERT_TRUE(store);
  std::ifstream in("testdata/safetensors_mixed.expected.json");
  const nlohmann::json expected = nlohmann::json::parse(in);
  struct Case {
    const char* name;
    Dims dims;
  };
  // The shapes cover ranks two and three, plus a tensor with a zero dimension. For model.empty
  // both value lists are empty, so the dims check is what tells {0, 4} from other empty shapes.
  for (const Case& c : std::vector<Case>{{"model.f32", {2, 3}},
                                         {"model.f16", {3, 4}},
                                         {"model.bf16", {4, 1, 3}},
                                         {"model.empty", {0, 4}}}) {
    auto t = store->get(c.name, c.dims);
    ASSERT_TRUE(t) << c.name << ": " << t.error().Display();
    EXPECT_EQ(t->dims(), c.dims) << c.name;
    const std::vector<float> want = expected.at(c.name).get<std::vector<float>>();
    EXPECT_TRUE(SameBits(Values(*t), want)) << c.name;
  }
  EXPECT_FALSE(store->contains("model.ids")) << "I64 tensors are passed over";
  EXPECT_EQ(store->metadata().at("model_ext"), "tts-v1");
  // The names come back sorted, and the passed-over model.ids is absent from them.
  EXPECT_EQ(store->names(),
            (std::vector<std::string>{"model.bf16", "model.empty", "model.f16", "model.f32"}));
  EXPECT_EQ(store->shape("model.f16"), (Dims{3, 4}));
  EXPECT_FALSE(store->shape("model.nope").has_value());
}

TEST(WeightStore, AppliesNameMappingAndPrefixedViews) {
  // Returning nullopt drops a tensor, and any other result becomes its name in the store.
  // Searching for "bf16" spares model.f16, which a search for "f16" would drop too.
  auto store = OpenFixture([](std::string_view name) -> std::optional<std::string> {
    if (name.find("bf16") != std::string_view::npos) return std::nullopt;
    return "root." + std::string(name);
  });
  ASSERT_TRUE(store);
  EXPECT_EQ(store->names(),
            (std::vector<std::string>{"root.model.empty", "root.model.f16", "root.model.f32"}));
  // Pushed parts are joined with dots, so asking this view for "f32" looks up "root.model.f32" in
  // the store.
  const WeightView view = WeightView(store).push("root").push("model");
  EXPECT_EQ(view.prefix(), "root.model");
  EXPECT_TRUE(view.contains("f32"));
  EXPECT_FALSE(view.contains("bf16"));
  EXPECT_EQ(view.shape("f16"), (Dims{3, 4}));
  auto t = view.get({2, 3}, "f32");
  ASSERT_TRUE(t) << t.error().Display();

  // The error must carry the full name, prefix included, not the short name passed to the view.
  auto missing = view.get({1}, "bf16");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Display(), "tensor 'root.model.bf16' not found");
  EXPECT_EQ(missing.error().kind(), Error::Kind::kNotFound);

  // {3, 2} has the same six elements as the stored {2, 3}, so this passes only if dimensions are
  // compared one by one and not by element count.
  auto wrong = view.get({3, 2}, "f32");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::kShapeMismatch);
  EXPECT_NE(wrong.error().Display().find("root.model.f32"), std::string::npos);
}

TEST(WeightStore, ReportsUnreadTensorsInByteOrder) {
  auto store = OpenFixture([](std::string_view name) -> std::optional<std::string> {
    if (name == "model.f32") return std::nullopt;  // dropped tensors never count as unread
    return std::string(name);
  });
  ASSERT_TRUE(store);
  // Nothing has been read yet, so the three tensors that the mapping kept are reported. A null
  // predicate excuses none of them.
  auto all = store->check_unread(nullptr);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Display(),
            "3 unused tensors [\"model.bf16\", \"model.empty\", \"model.f16\"]");
  ASSERT_TRUE(store->get("model.f16", {3, 4}));
  // A failed read (wrong shape) still counts as asked for.
  ASSERT_FALSE(store->get("model.empty", {4, 0}));
  // The predicate names tensors that may stay unread. This one matches nothing, and model.f16 and
  // model.empty were asked for above, which leaves model.bf16.
  auto one = store->check_unread([](std::string_view n) { return n == "model.nothing"; });
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Display(), "1 unused tensors [\"model.bf16\"]");
  // model.bf16 is still unread, but the predicate now excuses it, so the check succeeds.
  EXPECT_TRUE(store->check_unread([](std::string_view n) { return n.starts_with("model.bf"); }));
}

// Writes a safetensors file of one f32 tensor into a temporary directory.
class TempSafetensors {
 public:
  // Lays the file out as an eight-byte header length, the JSON header, then the raw floats. The
  // length and the floats are written in host byte order, which matches the format on
  // little-endian machines.
  TempSafetensors(const std::string& name, const Dims& dims, const std::vector<float>& values) {
    // The process id keeps parallel test processes apart. Within one process the path is the same
    // for each object, so two must not be alive at once.
    path_ = (std::filesystem::temp_directory_path() /
             ("weight_store_test_" + std::to_string(::getpid()) + ".safetensors"))
                .string();
    std::string shape;
    for (size_t d : dims) shape += (shape.empty() ? "" : ",") + std::to_string(d);
    // The offsets count bytes from the end of the header: 256 floats give [0,1024]. The caller
    // must pass as many values as the dims multiply to, since nothing here compares them.
    const std::string header = "{\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + shape +
                               "],\"data_offsets\":[0," + std::to_string(values.size() * 4) + "]}}";
    // The stream is local, so it is flushed and closed when the constructor returns, before a test
    // opens the file.
    std::ofstream out(path_, std::ios::binary);
    const uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * 4));
  }
  ~TempSafetensors() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A deterministic wave between -3 and 3, which gives the quantizer varied values of both signs.
std::vector<float> Ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
  return v;
}

TEST(WeightStore, QuantizesFloatWeightsOnLoad) {
  const std::vector<float> values = Ramp(4 * 64);
  TempSafetensors file("lin.weight", {4, 64}, values);
  const std::vector<std::string> paths = {file.path()};
  auto store = WeightStore::OpenSafetensors(paths, nullptr);
  ASSERT_TRUE(store) << store.error().Display();
  // The file stores F32, so the store has to quantize here. Rows of 64 values fill two Q8_0 blocks
  // of 32.
  auto q = (*store)->get_quantized("lin.weight", 4, 64, GgmlType::kQ8_0);
  ASSERT_TRUE(q) << q.error().Display();
  EXPECT_EQ(q->type(), GgmlType::kQ8_0);
  auto direct = QMatrix::Quantize(GgmlType::kQ8_0, values, 4, 64);
  ASSERT_TRUE(direct);
  // Compares the four rows in one go, which relies on rows lying back to back from row(0).
  EXPECT_EQ(0, std::memcmp(q->row(0), direct->row(0), q->row_bytes() * 4));
  // A quantized read counts as a read, so nothing is left to report.
  EXPECT_TRUE((*store)->check_unread(nullptr));

  auto k = (*store)->get_quantized("lin.weight", 4, 64, GgmlType::kQ4K);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Display(),
            "tensor 'lin.weight' has rows of 64 values, not a multiple of the q4_K block size 256");
  // 8 x 32 also makes 256 values, but the stored shape is 4 x 64, and reshaping is refused.
  auto shape = (*store)->get_quantized("lin.weight", 8, 32, GgmlType::kQ8_0);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), Error::Kind::kShapeMismatch);
}

// The GGUF file was written by the GGML library's writer from the golden input, cycled.
std::vector<float> GgufValues(size_t count) {
  // Rebuilds the values the tensors were written from: indices 5, 12, 19 and so on, wrapped at the
  // input's length. The input must hold at least one value because of the modulo. Counting
  // restarts at 5 for each call, so shorter results are prefixes of longer ones.
  const std::vector<float> xs = ReadTestFloats("testdata/ggml_input.f32");
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = xs[(i * 7 + 5) % xs.size()];
  return out;
}

TEST(WeightStore, ReadsGgufWrittenByGgml) {
  auto opened = WeightStore::OpenGguf(kGguf, [](std::string_view n) -> std::optional<std::string> {
    // The substr(5) cuts exactly the length of "mimi.", so the prefix and the number must change
    // together.
    if (n.starts_with("mimi.")) return "codec." + std::string(n.substr(5));
    return std::string(n);
  });
  ASSERT_TRUE(opened) << opened.error().Display();
  auto& store = **opened;
  EXPECT_TRUE(store.contains("codec.decoder.model.0.conv.weight"));
  EXPECT_EQ(store.stored_type("flow_lm.transformer.layers.0.linear2.weight"), GgmlType::kQ4K);

  // Quantized tensors keep their blocks, which equal the reference quantization.
  struct QCase {
    const char* name;
    GgmlType type;
    size_t rows, cols;
  };
  for (const QCase& c : std::vector<QCase>{
           {"flow_lm.transformer.layers.0.linear1.weight", GgmlType::kQ8_0, 3, 64},
           {"flow_lm.transformer.layers.0.linear2.weight", GgmlType::kQ4K, 2, 256},
           {"flow_lm.transformer.layers.0.self_attn.in_proj.weight", GgmlType::kQ6K, 1, 256}}) {
    // kQ8_0 is requested in each case, yet the stored type is expected back: the argument does not
    // convert blocks that are already quantized.
    auto q = store.get_quantized(c.name, c.rows, c.cols, GgmlType::kQ8_0);
    ASSERT_TRUE(q) << c.name << ": " << q.error().Display();
    EXPECT_EQ(q->type(), c.type) << c.name;
    auto ref = QMatrix::Quantize(c.type, GgufValues(c.rows * c.cols), c.rows, c.cols);
    ASSERT_TRUE(ref);
    EXPECT_EQ(0, std::memcmp(q->row(0), ref->row(0), ref->row_bytes() * c.rows)) << c.name;
    // Read as floats, the same tensor is its dequantization.
    auto f = store.get(c.name, {c.rows, c.cols});
    ASSERT_TRUE(f) << c.name << ": " << f.error().Display();
    auto deq = ref->Dequantize();
    ASSERT_TRUE(deq);
    EXPECT_TRUE(SameBits(Values(*f), *deq)) << c.name;
  }

  // Rows and columns are swapped, so the element count still fits. The message lists the stored
  // shape first.
  auto wrong =
      store.get_quantized("flow_lm.transformer.layers.0.linear1.weight", 64, 3, GgmlType::kQ8_0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Display(),
            "quantized weight tensor has wrong shape [3, 64], expected [64, 3]");

  // Float tensors: f32, f16 and bf16 as written.
  auto conv = store.get("codec.decoder.model.0.conv.weight", {2, 3, 7});
  ASSERT_TRUE(conv) << conv.error().Display();
  std::vector<float> want = GgufValues(42);
  // The file holds this tensor as f16, so the expected values take the same round trip to pick up
  // the same rounding. The bf16 tensor below gets the matching treatment.
  for (float& v : want) v = Fp16ToFp32(Fp32ToFp16(v));
  EXPECT_TRUE(SameBits(Values(*conv), want));
  auto norm = store.get("flow_lm.transformer.layers.0.norm1.weight", {5});
  ASSERT_TRUE(norm);
  EXPECT_TRUE(SameBits(Values(*norm), GgufValues(5)));
  auto std_ = store.get("flow_lm.emb_std", {4});
  ASSERT_TRUE(std_);
  want = GgufValues(4);
  for (float& v : want) v = bf16_to_f32(f32_to_bf16(v));
  EXPECT_TRUE(SameBits(Values(*std_), want));

  // After mapping, a tensor answers to its new name only.
  auto missing = store.get("mimi.decoder.model.0.conv.weight", {2, 3, 7});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Display(), "tensor 'mimi.decoder.model.0.conv.weight' not found");
  // Passes only if the reads above asked for whatever the file holds, so a tensor added to the
  // fixture also needs a read in this test.
  EXPECT_TRUE(store.check_unread(nullptr));
}

TEST(WeightStore, LaterFilesWinForTheSameName) {
  // Has the name of a fixture tensor but another shape, so both the shape and the values show
  // which file won. Its place after the fixture in paths decides that.
  TempSafetensors later("model.f32", {1, 2}, {7.0f, 8.0f});
  const std::vector<std::string> paths = {kSafetensors, later.path()};
  auto store = WeightStore::OpenSafetensors(paths, nullptr);
  ASSERT_TRUE(store) << store.error().Display();
  EXPECT_EQ((*store)->shape("model.f32"), (Dims{1, 2}));
  auto t = (*store)->get("model.f32", {1, 2});
  ASSERT_TRUE(t);
  EXPECT_EQ(Values(*t), (std::vector<float>{7.0f, 8.0f}));
  EXPECT_TRUE((*store)->contains("model.f16"));  // the first file's other tensors stay
}

TEST(WeightStore, OpenFailuresAreErrors) {
  auto none = WeightStore::OpenGguf("testdata/does-not-exist.gguf", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::kIo);
  EXPECT_EQ(none.error().io().kind, IoKind::kNotFound);
  // A GGUF file is not a safetensors file, and the reverse.
  const std::vector<std::string> gguf = {kGguf};
  auto as_st = WeightStore::OpenSafetensors(gguf, nullptr);
  ASSERT_FALSE(as_st);
  EXPECT_NE(as_st.error().Display().find("invalid safetensors file"), std::string::npos);
  auto as_gguf = WeightStore::OpenGguf(kSafetensors, nullptr);
  ASSERT_FALSE(as_gguf);
  EXPECT_NE(as_gguf.error().Display().find("invalid GGUF file"), std::string::npos);
  // A directory exists but cannot be loaded as a file. Just the failure is checked, not its kind.
  auto dir = WeightStore::OpenGguf("testdata", nullptr);
  EXPECT_FALSE(dir);
}

}  // namespace
}  // namespace tensor
