#include "voxtral_realtime/voxtral_realtime_streaming_transcription_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "etref/inspect.h"
#include "etref/log_capture.h"
#include "executorch_engine.h"
#include "voxtral_realtime/voxtral_test_util.h"

namespace vocarin {
namespace {

using executorch::runtime::LogLevel;
using testing::ScratchDir;
using namespace testing::voxtral;

constexpr const char* kHardFinishWarning =
    "Warning: Voxtral direct streaming hard finish requested; closing session without flush. "
    "True hard-stop semantics are not available.";

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// An engine with a Voxtral model loaded and one session whose pieces it collects.
struct Stream {
  explicit Stream(ExecuTorchEngine& engine) {
    session = engine.createStreamingTranscriptionSession(
        {}, [this](const StreamingTranscriptionCallbackData& data) {
          EXPECT_EQ(data.data.index(), 0u);
          pieces.push_back(std::get<0>(data.data));
        });
  }
  void Add(const std::vector<float>& audio, size_t chunk = 3000) {
    for (size_t at = 0; at < audio.size(); at += chunk) {
      session->addAudioChunk({audio.data() + at, std::min(chunk, audio.size() - at), 16000});
    }
  }
  std::string text() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }

  std::unique_ptr<StreamingTranscriptionSession> session;
  std::vector<std::string> pieces;
};

// The committed bundle (testdata/voxtral/make_voxtral_fixtures.sh) loads through the engine,
// and its session turns audio into text; offline use and Parakeet entry points are refused.
TEST(VoxtralSession, FixtureBundleLoadsAndStreamsText) {
  etref::LogCapture logs;
  ExecuTorchEngine engine;
  const Result r = engine.load({(kVoxtralTestdata / "bundle").string(), ""});
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_TRUE(logs.contains(LogLevel::Info, "Loaded Voxtral Realtime runner from bundle"));
  EXPECT_TRUE(logs.contains(LogLevel::Info, "Model load complete"));
  EXPECT_FALSE(logs.contains(LogLevel::Info, "Running warmup transcription"));

  const auto [meta_result, meta] = engine.getParakeetModelMetadata();
  EXPECT_EQ(meta_result.message, "Parakeet getModelMetadata failed: loaded model is not Parakeet");
  EXPECT_EQ(meta.vocab_size, 0);
  const std::vector<float> audio = Steps(Concat({{0}, Spell("Hello, caf\xc3\xa9."), {0}}));
  const Result offline = engine.transcribe(
      NonOwningPCMAudioData{audio.data(), audio.size(), 16000}, {},
      [](InternalTranscribedSegment) {}, nullptr);
  EXPECT_EQ(offline.code, -1);
  EXPECT_EQ(offline.message,
            "ExecuTorch transcription does not currently support Voxtral Realtime offline "
            "transcription");
  EXPECT_EQ(engine.parakeetTranscribeStep({}).result.message,
            "Parakeet transcribe step failed: loaded model is not Parakeet");

  Stream stream(engine);
  stream.Add(audio);
  EXPECT_EQ(stream.text(), "Hello, ");  // six steps of delay still held back
  stream.session->finish({FinishMode::Flush});
  EXPECT_EQ(stream.text(), "Hello, caf\xc3\xa9.");
  for (const std::string& piece : stream.pieces) EXPECT_NE(piece, "[INST]");
}

// Pieces that are empty, bracketed or exactly "</s>" are dropped; everything else is passed
// as the tokenizer produced it.
TEST(VoxtralSession, ReportsOnlyPiecesThatCarryText) {
  ScratchDir dir;
  const auto bundle = VoxtralBundle(dir, "b");
  // A vocabulary whose special pieces are the table below (ids 3 to 12).
  const std::vector<std::pair<std::string, bool>> table = {
      {"[INST]", false}, {"[x]", false}, {"[]", false},   {"", false}, {"[", true},
      {"x]", true},      {" [x]", true}, {"</s>x", true}, {"]", true}, {"a[b]", true}};
  nlohmann::json specials = nlohmann::json::array({{{"rank", 0}, {"token_str", "<unk>"}},
                                                   {{"rank", 1}, {"token_str", "<s>"}},
                                                   {{"rank", 2}, {"token_str", "</s>"}}});
  for (size_t i = 0; i < table.size(); ++i) {
    specials.push_back({{"rank", 3 + i}, {"token_str", table[i].first}});
  }
  nlohmann::json vocab = nlohmann::json::array();
  for (int b = 0; b < 256; ++b) vocab.push_back({{"rank", b}, {"token_bytes", "AA=="}});
  const size_t num_special = 3 + table.size();
  std::ofstream(bundle / "tekken.json") << nlohmann::json{
      {"config",
       {{"default_vocab_size", num_special + 256}, {"default_num_special_tokens", num_special}}},
      {"special_tokens", specials},
      {"vocab", vocab}}.dump();
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({bundle.string(), ""}).code, 0);
  Stream stream(engine);
  std::vector<int64_t> symbols;
  for (size_t i = 0; i < table.size(); ++i) symbols.push_back(static_cast<int64_t>(3 + i));
  stream.Add(Steps(symbols));
  stream.session->finish({FinishMode::Flush});
  std::vector<std::string> expected;
  for (const auto& [piece, reported] : table) {
    if (reported) expected.push_back(piece);
  }
  EXPECT_EQ(stream.pieces, expected);
}

// Only mode 1 flushes; any other mode drops what is pending, logs the warning once, and the
// session is closed either way.
TEST(VoxtralSession, FinishModes) {
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(kVoxtralTestdata / "bundle").string(), ""}).code, 0);
  const std::vector<float> audio = Steps(Concat({Spell("abcdefgh"), {0}}));
  for (const int mode : {1, 0, 7}) {
    SCOPED_TRACE(mode);
    Stream stream(engine);
    stream.Add(audio);
    EXPECT_EQ(stream.text(), "ab");
    etref::LogCapture logs;
    stream.session->finish({static_cast<FinishMode>(mode)});
    EXPECT_EQ(stream.text(), mode == 1 ? "abcdefgh" : "ab");
    EXPECT_EQ(logs.contains(LogLevel::Info, kHardFinishWarning, "finish"), mode != 1);
    logs.clear();
    stream.session->finish({FinishMode::HardStop});  // a second finish does nothing
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(ErrorOf([&] { stream.Add(audio); }),
              "Voxtral direct streaming session failed: cannot add audio after finish()");
  }
}

// A rejected chunk changes nothing; the emptiness test comes before the rate test.
TEST(VoxtralSession, RefusedChunksLeaveTheSessionUnchanged) {
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(kVoxtralTestdata / "bundle").string(), ""}).code, 0);
  Stream stream(engine);
  const std::vector<float> audio = Steps(Concat({Spell("ok"), {0}}));
  const std::string prefix = "Voxtral direct streaming session failed: ";
  struct Row {
    StreamingTranscriptionAudioChunk chunk;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{audio.data(), 2000, 48000}, prefix + "expected sample_rate_hz=16000 Hz, got 48000 Hz"},
      {{nullptr, 2000, 48000}, prefix + "empty audio chunk received"},
      {{audio.data(), 0, 16000}, prefix + "empty audio chunk received"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ErrorOf([&] { stream.session->addAudioChunk(row.chunk); }), row.message);
  }
  stream.Add(audio);
  stream.session->finish({FinishMode::Flush});
  EXPECT_EQ(stream.text(), "ok");

  ScratchDir dir;
  EXPECT_EQ(ErrorOf([&] {
              VoxtralRealtimeLoadedModel{}.createStreamingTranscriptionSession({},
                                                                               [](const auto&) {});
            }),
            "Voxtral Realtime direct streaming session creation failed: runner is null");
  ASSERT_EQ(engine.load({VoxtralBundle(dir, "b").string(), ""}).code, 0);
  EXPECT_EQ(ErrorOf([&] { engine.createStreamingTranscriptionSession({}, nullptr); }),
            "Voxtral Realtime direct streaming session creation failed: callback is null");
}

// A session shares the runner: it keeps working after the engine loads another model or
// fails to load one.
TEST(VoxtralSession, KeepsWorkingAcrossAReloadOfTheEngine) {
  ScratchDir dir;
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(kVoxtralTestdata / "bundle").string(), ""}).code, 0);
  Stream stream(engine);
  const std::vector<float> audio = Steps(Concat({Spell("still here"), {0}}));
  stream.Add({audio.begin(), audio.begin() + 4 * kStep});
  ASSERT_EQ(engine.load({dir.LegacyModel("parakeet").string(), ""}).code, 0);
  stream.Add({audio.begin() + 4 * kStep, audio.begin() + 8 * kStep});
  EXPECT_EQ(engine.load({(dir.path() / "missing").string(), ""}).code, 1);
  stream.Add({audio.begin() + 8 * kStep, audio.end()});
  stream.session->finish({FinishMode::Flush});
  EXPECT_EQ(stream.text(), "still here");
}

// Loading failures leave no model: a program exported without streaming is refused after its
// (non-streaming) warm-up has run; one that cannot pass the warm-up fails with its message.
TEST(VoxtralSession, LoadFailuresLeaveNoModel) {
  ScratchDir dir;
  const std::string prefix = "ExecuTorch model load failed: ";
  struct Row {
    std::string name;
    std::filesystem::path bundle;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"not streaming", VoxtralBundle(dir, "offline", {.constants = {{"streaming", 0}}}),
       "Voxtral Realtime bundle load failed: model was not exported with streaming support"},
      {"warm-up fails",
       VoxtralBundle(dir, "bad_decoder",
                     {.faults = {{{"method", "text_decoder"}, {"error", "Internal"}}}}),
       "text_decoder failed."},
      {"preprocessor does not load",
       VoxtralBundle(dir, "bad_pre", {}, "ETREF-PROGRAM 1\n{\"kind\": \"nothing\"}"),
       "Failed to load preprocessor."},
  };
  ExecuTorchEngine engine;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(engine.load({(kVoxtralTestdata / "bundle").string(), ""}).code, 0);
    etref::reset_records();
    const Result r = engine.load({row.bundle.string(), ""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, prefix + row.message);
    EXPECT_EQ(ErrorOf([&] { engine.createStreamingTranscriptionSession({}, [](const auto&) {}); }),
              "ExecuTorchEngine streaming transcription failed: model not loaded");
  }
  EXPECT_EQ(etref::call_count((dir.path() / "offline/model.pte").string(), "audio_encoder"), 0);
  ASSERT_EQ(engine.load({(dir.path() / "offline").string(), ""}).code, 1);
  EXPECT_EQ(etref::call_count((dir.path() / "offline/model.pte").string(), "audio_encoder"), 1);
}

// A flush that fails leaves the session open (its owner may still close it).
TEST(VoxtralSession, AFailedFlushLeavesTheSessionOpen) {
  ScratchDir dir;
  // The warm-up's seven steps, then two while streaming; the flush's first step fails.
  const auto bundle = VoxtralBundle(
      dir, "b", {.faults = {{{"method", "text_decoder"}, {"call", 10}, {"error", "Internal"}}}});
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({bundle.string(), ""}).code, 0);
  Stream stream(engine);
  stream.Add(Steps(Spell("abc")));
  EXPECT_EQ(ErrorOf([&] { stream.session->finish({FinishMode::Flush}); }), "text_decoder failed.");
  etref::LogCapture logs;
  stream.session->finish({FinishMode::HardStop});
  EXPECT_TRUE(logs.contains(LogLevel::Info, kHardFinishWarning));
}

// Without a sliding window the decoder's positions run out: the call that uses the last one
// delivers its pieces, then fails (the model answers a step six steps late, so the audio of
// the last six goes unanswered), and so does every later call, the flushing finish included:
// the stream's owner learns that its text stops there. Only a flush whose last step takes the
// last position has lost nothing, and succeeds.
TEST(VoxtralSession, RunningOutOfPositionsFailsTheCallThatLosesAudio) {
  ScratchDir dir;
  // Ten positions: six for the model's delay, then the first four letters.
  const auto bundle = VoxtralBundle(dir, "b", {.constants = {{"max_seq_len", 10}}});
  const std::string error =
      "Voxtral direct streaming session failed: the decoder reached its limit of 10 positions; "
      "later audio cannot be transcribed";
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({bundle.string(), ""}).code, 0);
  struct Row {
    std::string name;
    std::string letters;
    size_t chunk;
    std::string added, finished;
  };
  const size_t ten_steps = static_cast<size_t>(kStep) * 10 + 40;
  const std::vector<Row> rows = {
      {"within a chunk", "abcdefghijkl", 3000, error, error},
      {"at the last step of a chunk", "abcdefghijk", ten_steps, error, error},
      {"in the flush", "abcde", 3000, "no exception", error},
      {"at the flush's last step", "abcd", 3000, "no exception", "no exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stream stream(engine);
    const std::vector<float> audio = Steps(Spell(row.letters));
    EXPECT_EQ(ErrorOf([&] { stream.Add(audio, row.chunk); }), row.added);
    EXPECT_EQ(ErrorOf([&] { stream.session->finish({FinishMode::Flush}); }), row.finished);
    EXPECT_EQ(stream.text(), "abcd");
  }
}

}  // namespace
}  // namespace vocarin
