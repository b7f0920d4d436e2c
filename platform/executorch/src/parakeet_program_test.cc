/*
 * Writes small "parakeet_tdt" programs from JSON text, loads them through Module and checks the
 * exact numbers their methods return. Audio is synthetic: a run of equal frames stands for one
 * symbol, so the right encoder frames can be worked out by hand. The fixture's Encode passes the
 * preprocessor's features and length on to the encoder, while the decoder_step and joint tests
 * call those methods directly with hand-made tensors. Later tests cover parameters that alter the
 * output and programs that must fail to load.
 */
#include "etref/parakeet_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etref/log_capture.h"
#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "test_program_dir.h"

namespace {

using executorch::aten::BFloat16;
using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::extension::TensorPtr;
using executorch::runtime::Error;
using executorch::runtime::EValue;
namespace parakeet = etref::parakeet;

constexpr int kFrameSamples = 1280;  // hop 160 (0.01 s at 16 kHz) x subsampling 8
// Equals blank_id in ProgramJson and is the last index of its vocab_size of 1025. In a frame it
// appears as 0 and 4, since 1024 = 0 + 4 * 256.
constexpr int64_t kBlank = 1024;

// joint_dtype goes into both joint inputs and nowhere else, so the other methods keep declaring
// Float and Long whatever the test asks for. params must be the text of a JSON object, because it
// is pasted in unquoted. The state shape [2, 1, 3] follows num_rnn_layers and pred_hidden.
std::string ProgramJson(const std::string& joint_dtype, const std::string& params = "{}") {
  return R"({"kind": "parakeet_tdt",
    "constants": {"num_rnn_layers": 2, "pred_hidden": 3, "vocab_size": 1025, "blank_id": 1024,
                  "sample_rate": 16000, "window_stride": 0.01, "encoder_subsampling_factor": 8},
    "methods": {
      "preprocessor": {"inputs": [{"dtype": "Float", "sizes": [480000]}, {"dtype": "Long", "sizes": [1]}]},
      "encoder": {"inputs": [{"dtype": "Float", "sizes": [1, 1, 3000]}, {"dtype": "Long", "sizes": [1]}]},
      "decoder_step": {"inputs": [{"dtype": "Long", "sizes": [1, 1]}, {"dtype": "Float", "sizes": [2, 1, 3]},
                                  {"dtype": "Float", "sizes": [2, 1, 3]}]},
      "joint": {"inputs": [{"dtype": ")" +
         joint_dtype + R"(", "sizes": [1, 1, 4]},
                           {"dtype": ")" +
         joint_dtype + R"(", "sizes": [1, 1, 4]}]}},
    "params": )" +
         params + "}";
}

// Audio whose encoder frames carry the given symbols (level = symbol / 1000), plus `tail`
// samples that do not fill a frame.
std::vector<float> AudioOf(const std::vector<int64_t>& symbols, int tail = 0) {
  std::vector<float> audio;
  // Symbol 7 becomes 1280 samples of 0.007. Equal neighbours merge into one longer run, as nothing
  // marks the border between two frames.
  for (int64_t symbol : symbols) audio.insert(audio.end(), kFrameSamples, symbol / 1000.0f);
  // A tail of 1279 is the longest that still adds no frame.
  audio.insert(audio.end(), tail, 0.0f);
  return audio;
}

class ParakeetProgramTest : public ::testing::Test {
 protected:
  // The counter gives each program of a test its own file name, so a later Load does not write
  // over the file an earlier module was loaded from.
  std::unique_ptr<Module> Load(const std::string& json) {
    const std::string path =
        files_.WriteProgram(json, "model" + std::to_string(counter_++) + ".pte");
    auto module = std::make_unique<Module>(path, Module::LoadMode::Mmap);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // The module is returned even when loading failed.
    EXPECT_EQ(module->load(), Error::Ok);
    return module;
  }

  // Runs preprocessor and encoder; returns the f_proj frames as {mode, token, duration} and
  // the reported length.
  struct Encoded {
    // Holds the first four values of each frame, widened to float whatever the encoder's element
    // type is.
    std::vector<std::vector<float>> frames;
    // What the encoder reports, which may differ from frames.size(); EncoderCanReportAWrongLength
    // depends on keeping the two apart.
    int64_t length = 0;
    // Stays Undefined when either call fails and an empty result is returned.
    ScalarType dtype = ScalarType::Undefined;
  };
  // audio is taken by value because from_blob wraps the caller's memory without copying it: the
  // buffer must be writable and must live until the calls are done.
  Encoded Encode(Module& module, std::vector<float> audio) {
    int64_t n = static_cast<int64_t>(audio.size());
    auto pre = module.execute("preprocessor", {from_blob(audio.data(), {static_cast<int32_t>(n)}),
                                               from_blob(&n, {1}, ScalarType::Long)});
    EXPECT_TRUE(pre.ok());
    if (!pre.ok()) return {};
    int64_t feature_len = pre->at(1).toTensor().const_data_ptr<int64_t>()[0];
    // One feature frame per whole hop of 160 samples. Thirteen frames plus a tail of 1279 are
    // 17919 samples, which give 111 feature frames and, at 8 to an encoder frame, 13 encoder
    // frames.
    EXPECT_EQ(feature_len, n / 160);
    auto enc =
        module.execute("encoder", {pre->at(0), from_blob(&feature_len, {1}, ScalarType::Long)});
    EXPECT_TRUE(enc.ok());
    if (!enc.ok()) return {};
    const Tensor f = enc->at(0).toTensor();
    Encoded out;
    out.length = enc->at(1).toTensor().const_data_ptr<int64_t>()[0];
    out.dtype = f.scalar_type();
    EXPECT_EQ(f.dim(), 3);
    // The four values read below must exist; a wider projection, such as the 640 of the example
    // program, is fine and its remaining values are ignored.
    EXPECT_GE(f.size(2), 4);
    // Distance between frames in the flat buffer: value k of frame t sits at t * width + k, so at
    // width 640 frame 1 starts at element 640.
    const ssize_t width = f.size(2);
    for (ssize_t t = 0; t < f.size(1); ++t) {
      std::vector<float> frame;
      for (int k = 0; k < 4; ++k) {
        // The data pointer must be read as the type the tensor really has. Splitting the token by
        // 256 keeps both parts exact even in BFloat16, which holds whole numbers up to 256 without
        // rounding.
        frame.push_back(f.scalar_type() == ScalarType::BFloat16
                            ? static_cast<float>(f.const_data_ptr<BFloat16>()[t * width + k])
                            : f.const_data_ptr<float>()[t * width + k]);
      }
      out.frames.push_back(frame);
    }
    return out;
  }

  etref::testing::ProgramDir files_;
  int counter_ = 0;
};

// Checks the rule for runs: the first frame of a run carries the token, later ones are blanks, and
// each duration is the number of frames left in the run, capped at 4.
TEST_F(ParakeetProgramTest, EncoderFramesFollowTheAudioRuns) {
  auto module = Load(ProgramJson("Float"));
  const std::vector<int64_t> symbols = {
      0, 0, 5, 7, 7, 7, 7, 7, 7, parakeet::kRepeatSymbol, parakeet::kLimitSymbol, 2000, 0};
  Encoded encoded = Encode(*module, AudioOf(symbols, /*tail=*/1279));
  EXPECT_EQ(encoded.length, 13);  // the tail does not make a frame
  // {mode, token % 256, token / 256, duration}, worked out by hand from the runs.
  const std::vector<std::vector<float>> expected = {
      {0, 0, 4, 2},                  // silence run of 2: blank (token 1024 = 0 + 4 * 256), 2 frames
      {0, 0, 4, 1},   {1, 5, 0, 1},  // token 5, run of 1
      {1, 7, 0, 4},                  // token 7, run of 6 capped at 4
      {0, 0, 4, 4},                  // rest of the run: blanks over what remains (5, 4, 3, 2, 1)
      {0, 0, 4, 4},   {0, 0, 4, 3}, {0, 0, 4, 2},
      {0, 0, 4, 1},   {2, 0, 0, 1},  // repeat the last token
      {3, 1, 0, 0},                  // limit token 1, duration 0
      {1, 208, 7, 1},                // 2000 = 208 + 7 * 256: out of vocabulary, emitted as is
      {0, 0, 4, 1},
  };
  // ASSERT stops the test on a size mismatch, before the loop could index past the end of
  // encoded.frames.
  ASSERT_EQ(encoded.frames.size(), expected.size());
  // Exact float comparison works here because the expected values are all small whole numbers.
  for (size_t t = 0; t < expected.size(); ++t) EXPECT_EQ(encoded.frames[t], expected[t]) << t;
}

// testdata/parakeet_tdt.pte declares the shapes of a real model (five minutes of audio,
// 640-wide state and projections); it is the pattern for fixture bundles.
TEST_F(ParakeetProgramTest, ExampleProgramRunsWithRealModelShapes) {
  // Built directly instead of through Load, since this program already exists on disk.
  Module module(std::string(EXECUTORCH_TESTDATA) + "/parakeet_tdt.pte", Module::LoadMode::Mmap);
  ASSERT_EQ(module.load(), Error::Ok);
  const std::vector<const char*> constants = {"num_rnn_layers", "pred_hidden",
                                              "vocab_size",     "blank_id",
                                              "sample_rate",    "encoder_subsampling_factor"};
  // A constant is read by executing a method of its name without inputs. window_stride is left out
  // of this list because it answers a Double, not an Int.
  for (const char* name : constants) {
    auto value = module.execute(name);
    ASSERT_TRUE(value.ok()) << name;
    EXPECT_TRUE(value->at(0).isInt()) << name;
  }
  EXPECT_EQ(module.execute("window_stride")->at(0).toDouble(), 0.01);
  const Encoded encoded = Encode(module, AudioOf({0, 12, 12}));
  ASSERT_EQ(encoded.frames.size(), 3u);
  // Frame 1 starts the run of two 12s, hence token 12 with duration 2.
  EXPECT_EQ(encoded.frames[1], (std::vector<float>{1, 12, 0, 2}));
  auto meta = module.method_meta("joint");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->input_tensor_meta(0)->sizes()[2], 640);
}

// Shows that no run state is carried from one encoder call to the next, which matters to a caller
// that cuts audio into windows.
TEST_F(ParakeetProgramTest, RunsAreJudgedWithinOneCall) {
  auto module = Load(ProgramJson("Float"));
  const Encoded whole = Encode(*module, AudioOf({7, 7, 7, 7, 7, 7}));
  ASSERT_EQ(whole.frames.size(), 6u);
  EXPECT_EQ(whole.frames[0], (std::vector<float>{1, 7, 0, 4}));
  // The fifth of six frames has two left in its run, so it is a blank of duration 2.
  EXPECT_EQ(whole.frames[4], (std::vector<float>{0, 0, 4, 2}));
  // The same run seen from its third frame: the call's first frame starts it again.
  const Encoded tail = Encode(*module, AudioOf({7, 7, 7, 7}));
  ASSERT_EQ(tail.frames.size(), 4u);
  // In the whole run this position is a blank with 4 frames left; as the first frame of its own
  // call it emits token 7 again.
  EXPECT_EQ(tail.frames[0], (std::vector<float>{1, 7, 0, 4}));
  EXPECT_EQ(tail.frames[1], (std::vector<float>{0, 0, 4, 3}));
}

TEST_F(ParakeetProgramTest, JointDecidesFromTheFrameAndTheLastToken) {
  auto module = Load(ProgramJson("Float"));
  // The state stays zero and is not fed back, so the projection that step returns depends on the
  // token alone.
  std::vector<float> h(6, 0.0f), c(6, 0.0f);
  auto step = [&](int64_t token) {
    auto out = module->execute("decoder_step",
                               {from_blob(&token, {1, 1}, ScalarType::Long),
                                from_blob(h.data(), {2, 1, 3}), from_blob(c.data(), {2, 1, 3})});
    EXPECT_TRUE(out.ok());
    const float* g = out->at(0).toTensor().const_data_ptr<float>();
    // Copies the four values out while `out` still holds the tensor.
    return std::vector<float>(g, g + 4);
  };
  auto joint = [&](std::vector<float> f, std::vector<float> g) {
    auto out =
        module->execute("joint", {from_blob(f.data(), {1, 1, 4}), from_blob(g.data(), {1, 1, 4})});
    EXPECT_TRUE(out.ok());
    return std::make_pair(out->at(0).toTensor().const_data_ptr<int64_t>()[0],
                          out->at(1).toTensor().const_data_ptr<int64_t>()[0]);
  };
  // The projection is {token % 256, token / 256, flag, 0}. For blank that is 0 and 4, with flag 0.
  const std::vector<float> sos = step(kBlank);
  EXPECT_EQ(sos, (std::vector<float>{0, 4, 0, 0}));  // no token yet
  // 300 = 44 + 1 * 256, and the flag is now 1. The joint needs this to repeat the last token.
  const std::vector<float> after_300 = step(300);
  EXPECT_EQ(after_300, (std::vector<float>{44, 1, 1, 0}));

  struct Row {
    const char* name;
    std::vector<float> f;
    std::vector<float> g;
    int64_t token;
    // Compared as the joint returns it, so the rows can also expect 5 and -1.
    int64_t duration_index;
  };
  // The first value of f picks the case: 0 and 1 take token and duration from f, 2 takes the token
  // from g, and 3 gives token 1 with duration 0. Modes 4 and 5 answer blank with durations 5 and
  // -1, although their duration value is 0.
  const std::vector<Row> rows = {
      {"blank", {0, 0, 4, 3}, after_300, kBlank, 3},
      {"token", {1, 7, 0, 4}, sos, 7, 4},
      {"repeat after a token", {2, 0, 0, 2}, after_300, 300, 2},
      {"repeat before any token", {2, 0, 0, 1}, sos, kBlank, 1},
      {"limit", {3, 1, 0, 0}, after_300, 1, 0},
      {"bad duration 5", {4, 0, 4, 0}, sos, kBlank, 5},
      {"bad duration -1", {5, 0, 4, 0}, sos, kBlank, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(joint(row.f, row.g), std::make_pair(row.token, row.duration_index)) << row.name;
  }
}

// Pins the state update: h becomes 0.5 * h + token + i / 16 and c goes from 10 to 11. For i = 5
// that is 2.5 + 3 + 0.3125 = 5.8125, exact in float, so EXPECT_EQ is enough.
TEST_F(ParakeetProgramTest, DecoderStepStateFollowsItsFormula) {
  auto module = Load(ProgramJson("Float"));
  std::vector<float> h = {0, 1, 2, 3, 4, 5}, c = {10, 10, 10, 10, 10, 10};
  int64_t token = 3;
  auto out = module->execute(
      "decoder_step", {from_blob(&token, {1, 1}, ScalarType::Long), from_blob(h.data(), {2, 1, 3}),
                       from_blob(c.data(), {2, 1, 3})});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 3u);
  const Tensor h_out = out->at(1).toTensor();
  const Tensor c_out = out->at(2).toTensor();
  // Same shape as the state passed in, so an output can serve as the next step's input.
  EXPECT_EQ(h_out.sizes().vec(), (std::vector<int32_t>{2, 1, 3}));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(h_out.const_data_ptr<float>()[i], 0.5f * h[i] + 3.0f + i / 16.0f) << i;
    EXPECT_EQ(c_out.const_data_ptr<float>()[i], 11.0f) << i;
  }
}

TEST_F(ParakeetProgramTest, BFloat16JointGetsBFloat16FramesAndDecoderOutput) {
  auto module = Load(ProgramJson("BFloat16"));
  Encoded encoded = Encode(*module, AudioOf({9, 9, 0}));
  EXPECT_EQ(encoded.dtype, ScalarType::BFloat16);
  ASSERT_EQ(encoded.frames.size(), 3u);
  EXPECT_EQ(encoded.frames[0], (std::vector<float>{1, 9, 0, 2}));
  std::vector<float> h(6), c(6);
  int64_t token = 9;
  auto out = module->execute(
      "decoder_step", {from_blob(&token, {1, 1}, ScalarType::Long), from_blob(h.data(), {2, 1, 3}),
                       from_blob(c.data(), {2, 1, 3})});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->at(0).toTensor().scalar_type(), ScalarType::BFloat16);
  // The projection follows the joint's element type, but the recurrent state stays Float.
  EXPECT_EQ(out->at(1).toTensor().scalar_type(), ScalarType::Float);
  // A Float frame is refused by the BFloat16 joint.
  std::vector<float> f = {1, 9, 0, 2}, g = {9, 0, 1, 0};
  etref::LogCapture quiet;
  // The mismatch shows up when the method is executed; the program itself loads without error.
  EXPECT_EQ(
      module->execute("joint", {from_blob(f.data(), {1, 1, 4}), from_blob(g.data(), {1, 1, 4})})
          .error(),
      Error::InvalidArgument);
}

// The offset changes just the reported length, 2 + 3 = 5, while the tensor still has two frames.
// It imitates an encoder whose length cannot be relied on.
TEST_F(ParakeetProgramTest, EncoderCanReportAWrongLength) {
  auto module = Load(ProgramJson("Float", R"({"encoder_len_offset": 3})"));
  Encoded encoded = Encode(*module, AudioOf({1, 2}));
  EXPECT_EQ(encoded.frames.size(), 2u);
  EXPECT_EQ(encoded.length, 5);
}

// Covers the encoder half of the bad-duration path: these symbols give modes 4 and 5, which the
// joint test above turns into durations 5 and -1.
TEST_F(ParakeetProgramTest, ReservedSymbolsGiveBadDurationFrames) {
  auto module = Load(ProgramJson("Float"));
  Encoded encoded =
      Encode(*module, AudioOf({parakeet::kBadDuration5Symbol, 0, parakeet::kBadDurationNegSymbol}));
  ASSERT_EQ(encoded.frames.size(), 3u);
  EXPECT_EQ(encoded.frames[0][0], 4.0f);
  EXPECT_EQ(encoded.frames[2][0], 5.0f);
}

// The general parser in program_spec.cc accepts all of these files, so the rows test the checks
// specific to this kind of program, and that they run at load time rather than on the first call.
TEST_F(ParakeetProgramTest, RefusesParamsAndDeclarationsItCannotServe) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"unknown param", ProgramJson("Float", R"({"gain": 1})")},
      {"proj_dim below 4", ProgramJson("Float", R"({"proj_dim": 3})")},
      {"hop zero", ProgramJson("Float", R"({"hop_samples": 0})")},
      {"Half joint", ProgramJson("Half")},
      {"unknown method", R"({"kind": "parakeet_tdt", "methods": {"forward": {}}})"},
      {"encoder takes a Long feature", R"({"kind": "parakeet_tdt", "methods": {"encoder": {"inputs":
          [{"dtype": "Long", "sizes": [1, 1, 8]}, {"dtype": "Long", "sizes": [1]}]}}})"},
  };
  for (const auto& [name, json] : rows) {
    // The file name can be reused, since each module is destroyed at the end of its iteration,
    // before the next file is written.
    Module module(files_.WriteProgram(json, "bad.pte"), Module::LoadMode::Mmap);
    etref::LogCapture quiet;
    EXPECT_EQ(module.load(), Error::InvalidProgram) << name;
  }
}

}  // namespace
