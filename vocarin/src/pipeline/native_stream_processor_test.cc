// The native processor over a scripted session, and a live native stream through the facade
// over the real runtime and the scripted Voxtral program.
#include "native_stream_processor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "etref/log_capture.h"
#include "pipeline_test_util.h"
#include "voxtral_realtime/voxtral_test_util.h"

namespace vocarin {
namespace {

using testing::ResultLog;
using testing::ScratchDir;
using namespace testing::voxtral;

// Records what reaches it; each call may decode pieces or throw, as the test scripts.
struct SessionScript {
  struct Chunk {
    const float* data;
    uint64_t count;
    int32_t rate;
  };
  std::vector<Chunk> chunks;
  std::vector<int32_t> finishes;
  std::vector<std::string> pieces_per_chunk;  // one piece for each chunk, in order
  std::vector<std::string> pieces_on_finish;
  std::string throw_on_chunk;   // non-empty: the next chunk throws this
  std::string throw_on_finish;  // non-empty: the next finish throws this
  StreamingTranscriptionCallback callback;
};

class ScriptedSession : public StreamingTranscriptionSession {
 public:
  explicit ScriptedSession(SessionScript& script) : script_(script) {}

  void addAudioChunk(const StreamingTranscriptionAudioChunk& chunk) override {
    script_.chunks.push_back({chunk.data, chunk.sample_count, chunk.sample_rate_hz});
    if (!script_.throw_on_chunk.empty()) {
      throw std::runtime_error(std::exchange(script_.throw_on_chunk, ""));
    }
    const size_t i = script_.chunks.size() - 1;
    if (i < script_.pieces_per_chunk.size()) script_.callback({script_.pieces_per_chunk[i]});
  }

  void finish(const StreamFinishParams& params) override {
    script_.finishes.push_back(static_cast<int32_t>(params.mode));
    if (!script_.throw_on_finish.empty()) {
      throw std::runtime_error(std::exchange(script_.throw_on_finish, ""));
    }
    for (const std::string& piece : script_.pieces_on_finish) script_.callback({piece});
  }

 private:
  SessionScript& script_;
};

// Hands out one scripted session, or none, or refuses.
class ScriptedStreamingEngine : public StreamingTranscriptionEngine {
 public:
  explicit ScriptedStreamingEngine(SessionScript& script) : script_(script) {}

  std::unique_ptr<StreamingTranscriptionSession> createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig, StreamingTranscriptionCallback callback) override {
    if (!refusal.empty()) throw std::runtime_error(refusal);
    script_.callback = std::move(callback);
    if (no_session) return nullptr;
    return std::make_unique<ScriptedSession>(script_);
  }

  std::string refusal;
  bool no_session = false;

 private:
  SessionScript& script_;
};

std::unique_ptr<OwnedProcessorAudioChunk> Chunk(size_t n, int32_t rate = 16000) {
  auto chunk = std::make_unique<OwnedProcessorAudioChunk>();
  chunk->samples.assign(n, 0.25f);
  chunk->sample_rate = rate;
  return chunk;
}

// A processor over a scripted session whose outputs are collected.
struct Harness {
  Harness() : engine(script), processor(engine, {}) {
    processor.setOutputCallback([this](std::unique_ptr<ProcessorOutput> output) {
      outputs.push_back(std::get<InternalIncrementalStreamResult>(std::move(*output)));
    });
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const auto& o : outputs) all.push_back(o.incremental_transcript);
    return all;
  }

  SessionScript script;
  ScriptedStreamingEngine engine;
  NativeStreamProcessor processor;
  std::vector<InternalIncrementalStreamResult> outputs;
};

// Each chunk reaches the session as a view of its own samples; each decoded piece becomes an
// incremental result of its own, final, without speculative text or any time.
TEST(NativeStreamProcessor, PassesChunksAndPiecesThrough) {
  Harness h;
  h.script.pieces_per_chunk = {"Hel", "lo", " w"};
  h.script.pieces_on_finish = {"or", "ld"};
  std::vector<const float*> sent;
  for (size_t n : {1600u, 3u, 800u}) {
    auto chunk = Chunk(n);
    sent.push_back(chunk->samples.data());
    EXPECT_EQ(h.processor.addAudioChunk(std::move(chunk)).code, 0);
  }
  ASSERT_EQ(h.script.chunks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h.script.chunks[i].data, sent[i]);
    EXPECT_EQ(h.script.chunks[i].rate, 16000);
  }
  EXPECT_EQ(h.script.chunks[1].count, 3u);
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"Hel", "lo", " w"}));
  const Result r = h.processor.finish({FinishMode::Flush});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"Hel", "lo", " w", "or", "ld"}));
  for (const auto& o : h.outputs) {
    EXPECT_EQ(o.speculative_transcript, "");
    const FlatTimelineLiveMetrics& m = o.live_metrics;
    EXPECT_FALSE(m.last_committed_timestamp_ms || m.last_processed_timestamp_ms ||
                 m.retained_audio_start_timestamp_ms || m.asr_model_call_latency_ms ||
                 m.audio_buffer_length_ms);
  }
}

// Refusals in their order; none of them reaches the session.
TEST(NativeStreamProcessor, RefusesChunksItCannotPass) {
  struct Row {
    std::string name;
    std::unique_ptr<OwnedProcessorAudioChunk> chunk;
    bool after_finish;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"null", nullptr, false, "Empty audio chunk received"});
  rows.push_back({"no samples", Chunk(0), false, "Empty audio chunk received"});
  rows.push_back({"no samples, no rate", Chunk(0, 0), false, "Empty audio chunk received"});
  rows.push_back({"zero rate", Chunk(16, 0), false, "Audio chunk sample rate must be positive"});
  rows.push_back(
      {"negative rate", Chunk(16, -16000), false, "Audio chunk sample rate must be positive"});
  rows.push_back({"after finish", Chunk(16), true, "Cannot add audio chunk after finish"});
  rows.push_back({"null after finish", nullptr, true, "Cannot add audio chunk after finish"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    if (row.after_finish) {
      ASSERT_EQ(h.processor.finish({FinishMode::HardStop}).code, 0);
    }
    const Result r = h.processor.addAudioChunk(std::move(row.chunk));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, row.message);
    EXPECT_TRUE(h.script.chunks.empty());
  }
}

// The mode reaches the session unchanged, once: a second finish answers 0 and does nothing.
TEST(NativeStreamProcessor, FinishesTheSessionOnce) {
  for (const int32_t mode : {1, 0, 7}) {
    SCOPED_TRACE(mode);
    Harness h;
    ASSERT_EQ(h.processor.finish({static_cast<FinishMode>(mode)}).code, 0);
    ASSERT_EQ(h.processor.finish({FinishMode::Flush}).code, 0);
    EXPECT_EQ(h.script.finishes, std::vector<int32_t>{mode});
  }
}

// The session's and the output callback's exceptions pass through unchanged; a finish that
// threw leaves the processor open, so a later finish reaches the session again.
TEST(NativeStreamProcessor, FailuresPassThroughUnchanged) {
  Harness h;
  h.script.throw_on_chunk = "Voxtral direct streaming session failed: expected sample_rate_hz";
  EXPECT_THROW(
      {
        try {
          (void)h.processor.addAudioChunk(Chunk(16, 8000));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "Voxtral direct streaming session failed: expected sample_rate_hz");
          throw;
        }
      },
      std::runtime_error);

  h.script.throw_on_finish = "text_decoder failed.";
  EXPECT_THROW((void)h.processor.finish({FinishMode::Flush}), std::runtime_error);
  EXPECT_EQ(h.processor.finish({FinishMode::HardStop}).code, 0);
  EXPECT_EQ(h.script.finishes, (std::vector<int32_t>{1, 0}));

  Harness throwing;
  throwing.script.pieces_per_chunk = {"x"};
  throwing.processor.setOutputCallback(
      [](std::unique_ptr<ProcessorOutput>) { throw std::logic_error("callback refused"); });
  EXPECT_THROW((void)throwing.processor.addAudioChunk(Chunk(16)), std::logic_error);
}

// The runtime's refusal fails construction; an engine that hands out no session leaves a
// processor that refuses everything and never counts as finished.
TEST(NativeStreamProcessor, WithoutASession) {
  SessionScript script;
  ScriptedStreamingEngine refusing(script);
  refusing.refusal = "ExecuTorchEngine streaming transcription failed: model not loaded";
  try {
    NativeStreamProcessor p(refusing, {});
    ADD_FAILURE() << "built without a session";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ExecuTorchEngine streaming transcription failed: model not loaded");
  }

  ScriptedStreamingEngine empty(script);
  empty.no_session = true;
  NativeStreamProcessor p(empty, {});
  EXPECT_TRUE(script.callback);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.addAudioChunk(Chunk(16)).message,
              "NativeStreamProcessor session is not initialized");
    EXPECT_EQ(p.finish({FinishMode::Flush}).message,
              "NativeStreamProcessor session is not initialized");
  }
}

// Through the facade over the scripted Voxtral program.
struct LiveStream {
  explicit LiveStream(const std::filesystem::path& bundle = kVoxtralTestdata / "bundle") {
    const Result loaded = asr.load({bundle.string(), ""});
    EXPECT_EQ(loaded.code, 0) << loaded.message;
  }
  Result Start() { return asr.streamInit({NativeStreamProcessorParams{}, {}}, log.Callback()); }
  void Push(const std::vector<float>& audio, size_t chunk = 3000, int32_t rate = 16000) {
    for (size_t at = 0; at < audio.size(); at += chunk) {
      const size_t n = std::min(chunk, audio.size() - at);
      ASSERT_EQ(asr.streamAddAudioChunk({{audio.begin() + at, audio.begin() + at + n}, rate}).code,
                0);
    }
  }
  std::string Text() {
    std::string text;
    for (const StreamResult& r : log.Results()) {
      if (const auto* inc = std::get_if<IncrementalStreamResult>(&r)) {
        EXPECT_EQ(inc->speculative_transcript, "");
        const StreamingLiveMetrics& m = inc->live_metrics;
        EXPECT_FALSE(m.last_committed_timestamp_ms || m.last_processed_timestamp_ms ||
                     m.asr_model_call_latency_ms || m.audio_buffer_length_ms);
        text += inc->incremental_transcript;
      }
    }
    return text;
  }

  AsrEngine asr;
  ResultLog log;
};

// Pushed audio becomes text; only mode 1 decodes what the model still holds back, any other
// mode drops it with a warning.
TEST(NativeStream, LiveStreamEndToEnd) {
  constexpr const char* kWarning =
      "Warning: Voxtral direct streaming hard finish requested; closing session without flush. "
      "True hard-stop semantics are not available.";
  const std::vector<float> audio = Steps(Concat({{0}, Spell("Hello, caf\xc3\xa9."), {0}}));
  for (const int32_t mode : {1, 0, 7}) {
    SCOPED_TRACE(mode);
    LiveStream live;
    ASSERT_EQ(live.Start().code, 0);
    live.Push(audio);
    etref::LogCapture logs;
    ASSERT_EQ(live.asr.streamFinish({static_cast<FinishMode>(mode)}).code, 0);
    EXPECT_TRUE(live.log.Errors().empty());
    EXPECT_EQ(live.Text(), mode == 1 ? "Hello, caf\xc3\xa9." : "Hello, ");
    EXPECT_EQ(logs.contains(executorch::runtime::LogLevel::Info, kWarning), mode != 1);
  }
}

// The first failure reaches the user once; later pushes are accepted and ignored, and the
// finish decodes nothing more and answers with the failure.
TEST(NativeStream, AFailureIsLatched) {
  ScratchDir dir;
  // The warm-up takes seven decoder steps; the third step of the stream fails.
  const auto failing = VoxtralBundle(
      dir, "b", {.faults = {{{"method", "text_decoder"}, {"call", 10}, {"error", "Internal"}}}});
  struct Row {
    std::string name;
    std::filesystem::path bundle;
    int32_t rate;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"rate", kVoxtralTestdata / "bundle", 8000,
       "Voxtral direct streaming session failed: expected sample_rate_hz=16000 Hz, got 8000 Hz"},
      {"model step", failing, 16000, "text_decoder failed."},
  };
  const std::vector<float> audio = Steps(Spell("abcdefghijkl"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveStream live(row.bundle);
    ASSERT_EQ(live.Start().code, 0);
    live.Push(audio, 3000, row.rate);
    live.Push(audio, 3000, row.rate);
    const Result finished = live.asr.streamFinish({FinishMode::Flush});
    EXPECT_EQ(finished.code, 1);
    EXPECT_EQ(finished.message, row.error);
    EXPECT_EQ(live.log.Errors(), std::vector<std::string>{row.error});
    const std::vector<StreamResult> results = live.log.Results();
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(std::holds_alternative<StreamError>(results.back()));
  }
}

// Without a model that streams by itself no native stream opens.
TEST(NativeStream, OpensOnlyOverAStreamingModel) {
  ScratchDir dir;
  struct Row {
    std::string name;
    std::optional<std::filesystem::path> bundle;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"nothing loaded", std::nullopt,
       "ExecuTorchEngine streaming transcription failed: model not loaded"},
      {"Parakeet", dir.LegacyModel("parakeet"),
       "ExecuTorchEngine direct streaming transcription sessions are not supported for Parakeet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AsrEngine asr;
    if (row.bundle) {
      ASSERT_EQ(asr.load({row.bundle->string(), ""}).code, 0);
    }
    ResultLog log;
    const Result r = asr.streamInit({NativeStreamProcessorParams{}, {}}, log.Callback());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(asr.streamAddAudioChunk({std::vector<float>(16, 0.0f), 16000}).message,
              "Stream not initialized");
  }
}

}  // namespace
}  // namespace vocarin
