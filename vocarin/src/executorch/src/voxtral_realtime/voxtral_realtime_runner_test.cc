#include "voxtral_realtime/voxtral_realtime_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "etref/inspect.h"
#include "etref/log_capture.h"
#include "executorch/runtime/core/portable_type/bfloat16.h"
#include "voxtral_realtime/voxtral_test_util.h"

namespace voxtral_realtime {
namespace {

using executorch::aten::ScalarType;
using executorch::runtime::LogLevel;
using vocarin::testing::ScratchDir;
using namespace vocarin::testing::voxtral;

// A runner over scratch program files; its session collects every piece.
class Fixture {
 public:
  explicit Fixture(const ScratchDir& dir, const ModelOptions& o = {},
                   const std::string& preprocessor = PreprocessorText(), bool warmup = true)
      : model_(dir.Write("model.pte", ModelText(o))),
        preprocessor_(dir.Write("preprocessor.pte", preprocessor)) {
    runner_ = std::make_unique<VoxtralRealtimeRunner>(model_, kTekken.string(), preprocessor_, "",
                                                      warmup);
  }

  VoxtralRealtimeRunner& runner() { return *runner_; }
  const std::string& model() const { return model_; }

  std::unique_ptr<StreamingSession> Session() {
    return runner_->create_streaming_session(
        {}, [this](const std::string& piece) { pieces_.push_back(piece); });
  }
  std::vector<std::string>& pieces() { return pieces_; }

 private:
  std::string model_;
  std::string preprocessor_;
  std::unique_ptr<VoxtralRealtimeRunner> runner_;
  std::vector<std::string> pieces_;
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// The worked numbers of the step arithmetic: a step needs 1320 buffered samples (1280 plus
// 40 of look-ahead), the buffer keeps 320 samples of left context, and a flush appends
// (ceil(r / 1280) + 6) x 1280 + 40 - r zeros for r unprocessed samples.
TEST(VoxtralStreaming, StepArithmetic) {
  ScratchDir dir;
  Fixture f(dir);
  const std::vector<float> audio(20000, 0.0f);
  {
    auto session = f.Session();
    EXPECT_EQ(session->feed_audio(audio.data(), 1319), 0);
    EXPECT_EQ(session->buffered_samples(), 1319u);
    EXPECT_EQ(session->feed_audio(audio.data(), 1), 1);  // the 1320th sample completes a step
    EXPECT_EQ(session->buffered_samples(), 320u + 40u);
  }
  {
    auto session = f.Session();
    EXPECT_EQ(session->feed_audio(audio.data(), 2640), 2);
    EXPECT_EQ(session->buffered_samples(), 400u);  // 320 of context and 80 unprocessed
    EXPECT_EQ(session->flush(), 2 + 7);
    EXPECT_EQ(session->buffered_samples(), 400u + 8920u);
  }
  struct Row {
    int64_t fed;
    int64_t zeros;
    int32_t steps;
  };
  for (const Row& row : std::vector<Row>{{1, 8999, 7}, {1280, 7720, 7}, {1281, 8999, 8}}) {
    SCOPED_TRACE(row.fed);
    auto session = f.Session();
    EXPECT_EQ(session->feed_audio(audio.data(), row.fed), 0);
    EXPECT_EQ(session->flush(), row.steps);
    EXPECT_EQ(session->buffered_samples(), static_cast<size_t>(row.fed + row.zeros));
    EXPECT_EQ(session->flush(), row.steps);  // a second flush does nothing
  }
  auto empty = f.Session();
  EXPECT_EQ(empty->flush(), 0);
  EXPECT_EQ(empty->buffered_samples(), 0u);
}

// The model answers each step's symbol six steps late and checks the positions and fed-back
// tokens: the text is the same however the audio is cut, and only a flush delivers the end.
TEST(VoxtralStreaming, ChunkingNeverChangesTheText) {
  ScratchDir dir;
  Fixture f(dir);
  const std::vector<float> audio = Steps(Concat({{0, 0}, Spell("Hi \xc3\xa9!"), {0}}));
  std::mt19937 rng(7);
  std::vector<std::vector<std::string>> results;
  for (int64_t chunk : {int64_t{1}, int64_t{1319}, int64_t{1320}, int64_t{-1}}) {
    SCOPED_TRACE(chunk);
    f.pieces().clear();
    auto session = f.Session();
    int32_t decoded = 0;
    for (size_t at = 0; at < audio.size();) {
      const size_t n = std::min<size_t>(
          audio.size() - at, chunk > 0 ? static_cast<size_t>(chunk)
                                       : std::uniform_int_distribution<size_t>(1, 4000)(rng));
      decoded += session->feed_audio(audio.data() + at, static_cast<int64_t>(n));
      at += n;
    }
    // Every step but the last has its look-ahead; the last six symbols are still delayed.
    EXPECT_EQ(decoded, 8);
    EXPECT_EQ(Text(f.pieces()), "");
    EXPECT_EQ(session->flush(), 9 + kDelay);
    EXPECT_EQ(Text(f.pieces()), "Hi \xc3\xa9!");
    EXPECT_EQ(f.pieces().size(), 9u + kDelay);
    results.push_back(f.pieces());
  }
  for (const auto& pieces : results) EXPECT_EQ(pieces, results.front());
  // A byte piece can be half a character: "é" arrives as two pieces.
  EXPECT_EQ(results.front()[kDelay + 5], "\xc3");
  EXPECT_EQ(results.front()[kDelay + 6], "\xa9");
}

TEST(VoxtralStreaming, ModelAndLogitDtypesAndShapes) {
  const std::vector<float> audio = Steps(Concat({Spell("Hi \xc3\xa9"), {0}}));
  struct Shape {
    int rank, rows;
  };
  for (const char* model_dtype : {"Float", "BFloat16"}) {
    for (const char* logits_dtype : {"Float", "Half", "BFloat16"}) {
      for (const Shape shape : {Shape{2, 1}, Shape{3, 1}, Shape{3, 3}}) {
        SCOPED_TRACE(std::string(model_dtype) + " model, " + logits_dtype + " logits [" +
                     (shape.rank == 2 ? "1, V" : "1, " + std::to_string(shape.rows) + ", V") + "]");
        ScratchDir dir;
        Fixture f(dir, {.model_dtype = model_dtype,
                        .params = {{"logits_dtype", logits_dtype},
                                   {"logits_rank", shape.rank},
                                   {"logits_rows", shape.rows}}});
        EXPECT_EQ(f.runner().model_dtype(),
                  std::string(model_dtype) == "Float" ? ScalarType::Float : ScalarType::BFloat16);
        auto session = f.Session();
        session->feed_audio(audio.data(), static_cast<int64_t>(audio.size()));
        session->flush();
        EXPECT_EQ(Text(f.pieces()), "Hi \xc3\xa9");
      }
    }
  }
}

// Goldens from testdata/voxtral/make_voxtral_fixtures.sh, rounded by exact arithmetic.
TEST(VoxtralStreaming, BFloat16FeaturesRoundToNearestEven) {
  std::ifstream golden(kVoxtralTestdata / "bf16_golden.txt");
  ASSERT_TRUE(golden.is_open());
  std::vector<uint32_t> in;
  std::vector<uint16_t> expected;
  for (std::string line; std::getline(golden, line);) {
    if (line.empty() || line[0] == '#') continue;
    uint32_t f = 0, b = 0;
    std::istringstream(line) >> std::hex >> f >> b;
    in.push_back(f);
    expected.push_back(static_cast<uint16_t>(b));
  }
  ASSERT_GT(in.size(), 600u);
  ScratchDir dir;
  Fixture f(dir, {.model_dtype = "BFloat16"});
  auto tensor = executorch::extension::from_blob(
      in.data(), {static_cast<executorch::aten::SizesType>(in.size())}, ScalarType::Float);
  auto converted = f.runner().convert_to_model_dtype(tensor);
  ASSERT_EQ(converted->scalar_type(), ScalarType::BFloat16);
  const auto* out = converted->const_data_ptr<executorch::aten::BFloat16>();
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].x, expected[i]) << std::hex << "float bits " << in[i];
  }
  // A Float model takes Float features as they are; a BFloat16 model refuses others.
  EXPECT_EQ(f.runner().convert_to_model_dtype(converted).get(), converted.get());
  std::vector<int64_t> longs(4);
  etref::LogCapture logs;
  EXPECT_EQ(ErrorOf([&] {
              f.runner().convert_to_model_dtype(
                  executorch::extension::from_blob(longs.data(), {4}, ScalarType::Long));
            }),
            "Failed to convert tensor to BFloat16.");
  EXPECT_TRUE(
      logs.contains(LogLevel::Error, "BFloat16 conversion only supported from Float source data"));
}

// After the end token nothing steps again, and the audio that could never be processed is
// not kept.
TEST(VoxtralStreaming, EndTokenStopsTheStreamAndItsBuffering) {
  ScratchDir dir;
  Fixture f(dir);
  const std::vector<float> audio = Steps(Concat({Spell("Hi"), {kEnd}, Spell("lost words")}));
  auto session = f.Session();
  session->feed_audio(audio.data(), static_cast<int64_t>(audio.size()));
  ASSERT_EQ(f.pieces().size(), 3u + kDelay);
  EXPECT_EQ(Text(f.pieces()), "Hi</s>");  // the end token's own text comes through
  EXPECT_EQ(session->buffered_samples(), 0u);
  const std::vector<float> more(16000, 0.25f);
  EXPECT_EQ(session->feed_audio(more.data(), static_cast<int64_t>(more.size())), 0);
  EXPECT_EQ(session->buffered_samples(), 0u);
  EXPECT_EQ(session->flush(), 3 + kDelay);
  EXPECT_EQ(f.pieces().size(), 3u + kDelay);
}

// With sliding_window 0 the decoder stops at max_seq_len: text stops (logged once at Error
// level) and no audio is kept for it.
TEST(VoxtralStreaming, PositionLimitStopsTextLogsOnceAndKeepsNoAudio) {
  ScratchDir dir;
  Fixture f(dir, {.constants = {{"max_seq_len", 3}, {"delay_tokens", 0}}});
  etref::LogCapture logs;
  auto session = f.Session();
  const std::vector<float> audio = Steps(Spell("abcdef"));
  EXPECT_EQ(session->feed_audio(audio.data(), static_cast<int64_t>(audio.size())), 3);
  EXPECT_EQ(Text(f.pieces()), "abc");
  EXPECT_EQ(session->buffered_samples(), 0u);
  EXPECT_EQ(session->feed_audio(audio.data(), static_cast<int64_t>(audio.size())), 0);
  EXPECT_EQ(session->flush(), 3);
  EXPECT_EQ(session->buffered_samples(), 0u);
  EXPECT_EQ(Text(f.pieces()), "abc");
  int lines = 0;
  for (const auto& r : logs.records()) {
    if (r.level == LogLevel::Error &&
        r.message.find("reached max_seq_len=3") != std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
}

// Outputs are outside data: a short or mistyped one fails the step with a runtime error
// instead of a read past its buffer. Faults hit the first step after the warm-up's seven.
// A failure up to the encoder leaves the session where it was; a decoder failure consumes the
// step's audio but keeps the decoder's position (the program checks both).
TEST(VoxtralStreaming, DamagedOutputsFailTheStepCleanly) {
  struct Row {
    std::string name;
    nlohmann::json fault;
    bool preprocessor;
    std::string message;
  };
  auto fault = [](const char* method, nlohmann::json damage) {
    damage["method"] = method;
    damage["call"] = 8;
    return damage;
  };
  const std::vector<Row> rows = {
      {"preprocessor fails", fault("forward", {{"error", "Internal"}}), true,
       "Streaming preprocessor failed."},
      {"mel of rank 2", fault("forward", {{"output", "wrong_rank"}, {"rank", 2}}), true,
       "Dimension out of range (expected to be in range of [0, 1], but got 2"},
      {"mel not a tensor", fault("forward", {{"output", "non_tensor"}}), true,
       "EValue is not a Tensor."},
      {"mel of another dtype", fault("forward", {{"output", "wrong_dtype"}}), true,
       "Bad preprocessor output."},
      {"encoder fails", fault("encode_audio_chunk", {{"error", "Internal"}}), false,
       "encode_audio_chunk failed."},
      {"audio embedding short", fault("encode_audio_chunk", {{"output", "too_few_elements"}}),
       false, "encode_audio_chunk output has 15 values of Float; expected at least 16 of Float."},
      {"audio embedding mistyped", fault("encode_audio_chunk", {{"output", "wrong_dtype"}}), false,
       "encode_audio_chunk output has 16 values of Int; expected at least 16 of Float."},
      {"token embedding short", fault("token_embedding", {{"output", "too_few_elements"}}), false,
       "token_embedding output has 15 values of Float; expected at least 16 of Float."},
      {"token embedding missing", fault("token_embedding", {{"output", "none"}}), false,
       "EValue is not a Tensor."},
      {"decoder fails", fault("text_decoder", {{"error", "Internal"}}), false,
       "text_decoder failed."},
      {"logits short", fault("text_decoder", {{"output", "too_few_elements"}}), false,
       "text_decoder output has 265 logits; expected at least 266."},
      {"logits of an integer type", fault("text_decoder", {{"output", "wrong_dtype"}}), false,
       "Unsupported logits dtype for sampling."},
  };
  const std::vector<float> audio = Steps(Spell("abcdefghij"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    nlohmann::json faults = nlohmann::json::array({row.fault});
    Fixture f(dir, {.faults = row.preprocessor ? nlohmann::json::array() : faults},
              PreprocessorText({{"bins", 16}, {"hop", 160}},
                               row.preprocessor ? faults : nlohmann::json::array()));
    auto session = f.Session();
    EXPECT_EQ(ErrorOf([&] { session->feed_audio(audio.data(), 1320); }), row.message);
    const bool before_decoder = row.preprocessor || row.fault["method"] == "encode_audio_chunk";
    // A retry continues at the right positions (the program checks them).
    // The appended samples stay (a failed decode's audio, consumed, goes with the trim).
    EXPECT_EQ(session->buffered_samples(), before_decoder ? 1320u : 360u);
    EXPECT_EQ(session->feed_audio(audio.data() + 1320, 2560), before_decoder ? 3 : 2);
    session->flush();
    // The flush's first step holds 40 samples of "d" and zeros: silence to the model.
    EXPECT_EQ(Text(f.pieces()), before_decoder ? "abc" : "bc");
  }
}

// A program without `streaming` 1 is warmed up the non-streaming way, then has no sessions;
// a constant that is not an integer fails construction.
TEST(VoxtralRunner, NonStreamingProgramsAndBadConstants) {
  ScratchDir dir;
  etref::reset_records();
  {
    Fixture f(dir, {.constants = {{"streaming", 2}}});
    EXPECT_FALSE(f.runner().is_streaming());
    EXPECT_EQ(etref::call_count(f.model(), "audio_encoder"), 1);
    EXPECT_EQ(etref::call_count(f.model(), "text_decoder"), 1);
    EXPECT_EQ(ErrorOf([&] { f.Session(); }), "Model was not exported with --streaming.");
  }
  EXPECT_EQ(ErrorOf([&] {
              Fixture f(dir, {.constants = {{"max_seq_len", 4096.0}}});
            }),
            "EValue is not an int.");
  EXPECT_EQ(ErrorOf([&] {
              Fixture f(dir, {.constants = {{"max_seq_len", 0}}});
            }),
            "Model constant max_seq_len is out of range: 0");
  EXPECT_EQ(ErrorOf([&] {
              Fixture f(dir, {}, PreprocessorText({{"bins", 16}, {"hop", 170}}));
            }),
            "Preprocessor produced fewer mel frames than expected.");
  EXPECT_EQ(ErrorOf([&] {
              VoxtralRealtimeRunner runner(dir.Write("m.pte", ModelText()), kTekken.string(), "",
                                           "", true);
              EXPECT_TRUE(runner.is_streaming());
              runner.create_streaming_session({}, [](const std::string&) {});
            }),
            "No preprocessor loaded. Provide --preprocessor_path.");
  EXPECT_EQ(ErrorOf([&] {
              VoxtralRealtimeRunner runner(dir.Write("m.pte", ModelText()),
                                           dir.Write("bad.json", "{"), "", "", false);
            }),
            "Failed to load tokenizer.");
}

// The offline operation decodes at most one token per audio position when no tail is allowed.
TEST(VoxtralRunner, OfflineTranscriptionStopsAtTheAudioPositions) {
  ScratchDir dir;
  Fixture f(dir);
  const std::vector<float> audio(16000, 0.0f);  // 100 mel frames: 50 positions
  std::vector<std::string> pieces;
  const int32_t steps = f.runner().transcribe(audio.data(), 16000, {},
                                              [&](const std::string& p) { pieces.push_back(p); });
  EXPECT_EQ(steps, 50);
  EXPECT_EQ(pieces.size(), 50u);
}

}  // namespace
}  // namespace voxtral_realtime
