// The Silero voice-activity engine over the scripted program: loading and its refusals,
// framing, event order, finishing, and the kept audio against the stream it came from.
#include "executorch_streaming_vad_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "silero_test_util.h"

namespace vocarin {
namespace {

using testing::SileroOptions;
using testing::SileroProgramFile;

// Collects the events an engine emits.
struct Events {
  // Holds the events by value in arrival order, so a test can inspect them after the call that
  // emitted them has returned.
  std::vector<StreamingVadEvent> all;
  StreamingVadEventCallback Callback() {
    // The lambda keeps a pointer to this object, so the Events must stay at the same address for
    // as long as the engine may call back.
    return [this](std::unique_ptr<StreamingVadEvent> e) { all.push_back(std::move(*e)); };
  }
  // Writes each event as kind@position, audio with +count, and a space after every one, the last
  // included: 300 samples at 1024 closed at 1324 give "audio@1024+300 end@1324 ". Expected strings
  // must carry that trailing space when compared whole.
  std::string Describe() const {
    std::string out;
    for (const StreamingVadEvent& e : all) {
      if (const auto* a = std::get_if<SpeechAudioEvent>(&e)) {
        out += "audio@" + std::to_string(a->stream_start_sample) + "+" +
               std::to_string(a->samples.size()) + " ";
      } else if (const auto* s = std::get_if<SpeechStartEvent>(&e)) {
        out += "start@" + std::to_string(s->stream_sample) + " ";
      } else {
        out += "end@" + std::to_string(std::get<SpeechEndEvent>(e).stream_sample) + " ";
      }
    }
    return out;
  }
};

// An engine with a scripted model loaded, a stream initialised and its events collected. The
// parameters are taken by value because the path of the generated program is written into them
// before load and initStream both read them.
struct Started {
  SileroProgramFile file;
  ExecuTorchStreamingVadEngine engine;
  Events events;
  explicit Started(StreamingVadParams params = {}, const SileroOptions& o = {}) : file(o) {
    params.model_path = file.path();
    EXPECT_EQ(engine.load(params).code, 0);
    EXPECT_EQ(engine.initStream(params).code, 0);
    engine.setOutputEventCallback(events.Callback());
  }
  // Returns the engine's result unchecked so that refusals can be tested too. The caller gives the
  // position itself, which lets a test leave a gap on purpose.
  Result Push(std::vector<float> samples, int64_t start, int32_t rate = 16000) {
    auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
    chunk->samples = std::move(samples);
    chunk->sample_rate = rate;
    chunk->stream_start_sample = start;
    return engine.addAudioChunk(std::move(chunk));
  }
};

StreamingVadParams AtPath(const std::string& path) {
  StreamingVadParams params;
  params.model_path = path;
  return params;
}

// The scripted program answers with the rms of a frame, and the rms of a constant is its
// magnitude, so the level chosen here is also the speech probability of a full frame.
std::vector<float> Level(float value, size_t n) { return std::vector<float>(n, value); }

TEST(ExecuTorchStreamingVadEngine, TakesTuningFromParamsOrDefaults) {
  struct Case {
    StreamingVadParams params;
    StreamingVadSegmenterParams expected;
  };
  StreamingVadParams low;
  low.speech_threshold = 0.1f;
  StreamingVadParams explicit_values;
  explicit_values.negative_threshold = 0.7f;
  explicit_values.min_speech_duration_ms = 0;
  explicit_values.min_silence_duration_ms = -5;
  explicit_values.speech_pad_ms = 1;
  // Durations become samples at 16 per millisecond, so a pad of 1 ms gives 16 and a negative
  // silence of -5 ms is raised to 0. An unset negative threshold is the speech threshold less
  // 0.15, but at least 0.01: 0.1 would give -0.05 and becomes 0.01. An explicit one is kept even
  // above the speech threshold, as 0.7 over 0.5 shows.
  const std::vector<Case> cases = {
      {{}, {0.5f, 0.5f - 0.15f, 4000, 3200, 1280, 512}},
      {low, {0.1f, 0.01f, 4000, 3200, 1280, 512}},
      {explicit_values, {0.5f, 0.7f, 0, 0, 16, 512}},
  };
  for (const Case& c : cases) {
    Started s(c.params);
    const auto& p = s.engine.segmenterParams();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->speech_threshold, c.expected.speech_threshold);
    EXPECT_EQ(p->negative_threshold, c.expected.negative_threshold);
    EXPECT_EQ(p->min_speech_samples, c.expected.min_speech_samples);
    EXPECT_EQ(p->min_silence_samples, c.expected.min_silence_samples);
    EXPECT_EQ(p->speech_pad_samples, c.expected.speech_pad_samples);
    EXPECT_EQ(p->max_step_samples, c.expected.max_step_samples);
  }
}

TEST(ExecuTorchStreamingVadEngine, RefusesProgramsOutsideTheContract) {
  const std::string window =
      "ExecuTorchStreamingVadEngine only supports Silero VAD models with (window_size=512, "
      "context_size=64)";
  struct Case {
    std::string name;
    nlohmann::json constants;
    std::string message;  // empty: loads
  };
  // A constant that is absent or whose method fails does not stop the load; one that answers with
  // another value does. The type counts as well: 512.0 is refused although it equals the supported
  // window.
  const std::vector<Case> cases = {
      {"all present", {{"sample_rate", 16000}, {"window_size", 512}, {"context_size", 64}}, ""},
      {"all absent", nlohmann::json::object(), ""},
      {"failing constant", {{"window_size", {{"error", "InvalidState"}}}}, ""},
      {"8 kHz",
       {{"sample_rate", 8000}},
       "ExecuTorchStreamingVadEngine only supports 16kHz Silero VAD models"},
      {"window 256", {{"window_size", 256}}, window},
      {"context 32", {{"context_size", 32}}, window},
      {"not an integer",
       {{"window_size", 512.0}},
       "ExecuTorchStreamingVadEngine requires integer Silero VAD model constants"},
  };
  for (const Case& c : cases) {
    SileroOptions o;
    o.constants = c.constants;
    SileroProgramFile file(o);
    ExecuTorchStreamingVadEngine engine;
    const Result r = engine.load(AtPath(file.path()));
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.code, c.message.empty() ? 0 : 1) << c.name;
    // A refused program must not stay behind as a usable model, so starting a stream afterwards
    // has to report that nothing is loaded.
    if (!c.message.empty()) {
      EXPECT_EQ(engine.initStream({}).message, "VAD model not loaded") << c.name;
    }
  }
  ExecuTorchStreamingVadEngine engine;
  EXPECT_EQ(engine.load(AtPath("")).message, "VAD model_path must not be empty");
  EXPECT_EQ(engine.load(AtPath("/nonexistent/vad.pte")).message,
            "ExecuTorch VAD model load failed: Error::AccessFailed");
  // Both loads above failed, so finish reports the missing model rather than the missing stream.
  EXPECT_EQ(engine.finish(FinishMode::Flush).message, "VAD model not loaded");
}

TEST(SileroExecuTorchVadModel, RefusesFramesItCannotScore) {
  SileroExecuTorchVadModel model;
  std::vector<float> frame(512, 0.5f);
  // Before a load, even a valid frame is refused with the not-loaded message.
  EXPECT_EQ(model.reset().message, "VAD engine not loaded");
  EXPECT_EQ(model.scoreFrame(frame.data(), 512).first.message, "VAD engine not loaded");
  SileroProgramFile file;
  ASSERT_EQ(model.load(file.path()).code, 0);
  // The size is right here and the pointer is right in the next check, so each refusal can come
  // from one cause only.
  EXPECT_EQ(model.scoreFrame(nullptr, 512).first.message,
            "Silero VAD frame_samples_padded is null");
  EXPECT_EQ(model.scoreFrame(frame.data(), 511).first.message,
            "Silero VAD frame has unexpected size");
  const auto [scored, probability] = model.scoreFrame(frame.data(), 512);
  EXPECT_EQ(scored.code, 0);
  EXPECT_FLOAT_EQ(probability, 0.5f);  // the program's rms
}

TEST(ExecuTorchStreamingVadEngine, RefusesBadChunks) {
  Started s;
  EXPECT_EQ(s.engine.addAudioChunk(nullptr).message, "Null audio chunk");
  // An empty chunk is accepted and leaves the stream where it was; the push of 100 samples at 0
  // further down still succeeds.
  EXPECT_EQ(s.Push({}, 0).code, 0);
  EXPECT_EQ(s.Push(Level(0.0f, 100), 0, 8000).message,
            "ExecuTorchStreamingVadEngine requires 16000Hz PCM audio");
  EXPECT_EQ(s.Push(Level(0.0f, 100), 0).code, 0);
  // The 100 samples accepted at 0 make 100 the next valid position, so 110 would leave a gap of 10
  // samples.
  EXPECT_EQ(s.Push(Level(0.0f, 100), 110).message,
            "Non-contiguous stream_start_sample in VAD stream");
  EXPECT_EQ(s.engine.finish(FinishMode::HardStop).code, 0);
  // HardStop ended the stream, so further audio and a second finish are both refused until
  // initStream is called again.
  EXPECT_EQ(s.Push(Level(0.0f, 100), 200).message, "VAD stream not initialized");
  EXPECT_EQ(s.engine.finish(FinishMode::Flush).message, "VAD stream not initialized");

  SileroProgramFile file;
  // Built by hand because Started also initialises the stream, and this case needs a model that is
  // loaded with no stream.
  ExecuTorchStreamingVadEngine fresh;
  ASSERT_EQ(fresh.load(AtPath(file.path())).code, 0);
  auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
  chunk->samples = Level(0.0f, 10);
  chunk->sample_rate = 16000;
  EXPECT_EQ(fresh.addAudioChunk(std::move(chunk)).message, "VAD stream not initialized");
}

TEST(ExecuTorchStreamingVadEngine, CutsFramesOf512) {
  Started s;
  ASSERT_EQ(s.Push(Level(0.0f, 1000), 0).code, 0);
  // One frame is taken from the 1000 samples, leaving 1000 - 512 = 488. The next 24 fill that
  // remainder to exactly 512, so nothing is left waiting.
  EXPECT_EQ(s.engine.pendingSampleCount(), 488u);
  ASSERT_EQ(s.Push(Level(0.0f, 24), 1000).code, 0);
  EXPECT_EQ(s.engine.pendingSampleCount(), 0u);
}

// Outputs the engine must not read past, and the program's own failures.
TEST(ExecuTorchStreamingVadEngine, RefusesOutputsOutsideTheContract) {
  struct Case {
    nlohmann::json fault;
    std::string message;
  };
  const std::string unexpected = "ExecuTorch VAD forward returned unexpected outputs";
  const std::vector<Case> cases = {
      {{{"method", "forward"}, {"error", "Internal"}},
       "ExecuTorch VAD forward failed: Error::Internal"},
      {{{"method", "forward"}, {"output", "none"}}, unexpected},
      {{{"method", "forward"}, {"output", "non_tensor"}, {"index", 1}}, unexpected},
      {{{"method", "forward"}, {"output", "too_few_elements"}, {"index", 0}, {"elements", 0}},
       unexpected},
      {{{"method", "forward"}, {"output", "wrong_dtype"}, {"index", 0}, {"dtype", "Byte"}},
       unexpected},
      {{{"method", "forward"}, {"output", "wrong_dtype"}, {"index", 1}, {"dtype", "Half"}},
       unexpected},
      {{{"method", "forward"}, {"output", "too_few_elements"}, {"index", 1}},
       "ExecuTorch VAD state buffer has unexpected size"},
  };
  for (const Case& c : cases) {
    SileroOptions o;
    o.faults = nlohmann::json::array({c.fault});
    // The faults concern forward alone, so load and initStream still succeed and the error first
    // shows in the push.
    Started s({}, o);
    // Exactly one frame, so forward runs once within this call. The failure must come back as its
    // result, with no event emitted.
    const Result r = s.Push(Level(0.5f, 512), 0);
    EXPECT_EQ(r.code, 1) << c.fault.dump();
    EXPECT_EQ(r.message, c.message) << c.fault.dump();
    EXPECT_TRUE(s.events.all.empty());
  }
}

// Speech from 5120 to 20480 then silence, in chunks of 1000: the program's probability follows
// the level, so the segment is the segmenter's worked one.
TEST(ExecuTorchStreamingVadEngine, EmitsMarkersAndAudioInStreamOrder) {
  Started s;
  // The speech begins and ends on frame boundaries, 10 x 512 = 5120 and 40 x 512 = 20480, so no
  // frame mixes the two levels. The chunks of 1000 do not line up with frames, which makes frames
  // span chunks.
  std::vector<float> stream = Level(0.0f, 5120);
  const std::vector<float> speech = Level(0.9f, 15360);
  stream.insert(stream.end(), speech.begin(), speech.end());
  stream.resize(30000, 0.0f);
  for (size_t i = 0; i < stream.size(); i += 1000) {
    ASSERT_EQ(s.Push({stream.begin() + i, stream.begin() + std::min(i + 1000, stream.size())},
                     static_cast<int64_t>(i))
                  .code,
              0);
  }
  ASSERT_EQ(s.engine.finish(FinishMode::Flush).code, 0);
  // With the default pad of 1280 samples the segment runs from 5120 - 1280 = 3840 to 20480 + 1280
  // = 21760.
  const std::string d = s.events.Describe();
  // The start comes before the segment's first audio at the same position.
  EXPECT_EQ(d.find("start@3840 audio@3840"), 0u) << d;
  EXPECT_NE(d.find("end@21760"), std::string::npos) << d;
  int64_t kept = 0;
  for (const StreamingVadEvent& e : s.events.all) {
    if (const auto* a = std::get_if<SpeechAudioEvent>(&e)) kept += a->samples.size();
  }
  // The total equals the segment's length, 17920 samples, so a piece lost or emitted twice would
  // change it.
  EXPECT_EQ(kept, 21760 - 3840);
}

TEST(ExecuTorchStreamingVadEngine, FinishingScoresThePartialFrameOrDiscards) {
  StreamingVadParams quick;
  // With no minimum duration the first loud frame is enough to open a segment, so one is already
  // open when finish is called.
  quick.min_speech_duration_ms = 0;
  for (FinishMode mode : {FinishMode::Flush, FinishMode::HardStop}) {
    Started s(quick);
    ASSERT_EQ(s.Push(Level(0.9f, 1024 + 300), 0).code, 0);
    // The push has already scored the two whole frames and emitted their events; clearing them
    // leaves just what finish itself emits.
    s.events.all.clear();
    ASSERT_EQ(s.engine.finish(mode).code, 0);
    if (mode == FinishMode::HardStop) {
      EXPECT_TRUE(s.events.all.empty());
    } else {
      // The last 300 samples are kept and the segment ends where the audio ends.
      EXPECT_EQ(s.events.Describe(), "audio@1024+300 end@1324 ");
    }
    // A new stream on the same model starts from a zeroed state and context.
    ASSERT_EQ(s.engine.initStream(quick).code, 0);
    // Position 5000 does not follow 1324; the first chunk of a new stream may start anywhere.
    EXPECT_EQ(s.Push(Level(0.9f, 1024), 5000).code, 0);
  }
}

// Every audio event holds exactly the stream's samples at its position.
TEST(ExecuTorchStreamingVadEngine, KeptAudioIsTheStreamsOwn) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::vector<float> stream;
    while (stream.size() < 120000) {
      const bool speech = rng() % 2;
      // Runs last from 256 to 12255 samples, so some are shorter than a frame or than the
      // 4000-sample minimum for speech and others are well beyond both.
      const size_t n = 256 + rng() % 12000;
      for (size_t i = 0; i < n; ++i) {
        const float noise = static_cast<float>(rng() % 1000) / 1000.0f;
        // Loud samples lie from 0.6 up to 0.9 and quiet ones below 0.05, on either side of both
        // default thresholds.
        stream.push_back(speech ? 0.6f + 0.3f * noise : 0.05f * noise);
      }
    }
    Started s;
    size_t offset = 0;
    while (offset < stream.size()) {
      // At least one sample is taken each time, so the loop advances, and the last chunk is cut to
      // what remains.
      const size_t n = std::min<size_t>(1 + rng() % 3000, stream.size() - offset);
      ASSERT_EQ(s.Push({stream.begin() + offset, stream.begin() + offset + n},
                       static_cast<int64_t>(offset))
                    .code,
                0);
      offset += n;
    }
    ASSERT_EQ(s.engine.finish(FinishMode::Flush).code, 0);
    int64_t previous_end = -1, audio_events = 0;
    for (const StreamingVadEvent& e : s.events.all) {
      const auto* a = std::get_if<SpeechAudioEvent>(&e);
      if (a == nullptr) continue;
      ++audio_events;
      // Events may touch but not overlap or go backwards; starting from -1 admits a first event at
      // 0.
      ASSERT_GE(a->stream_start_sample, previous_end);
      // Checked before the comparison below, which uses the event's positions as indices into the
      // stream.
      ASSERT_LE(a->stream_start_sample + static_cast<int64_t>(a->samples.size()),
                static_cast<int64_t>(stream.size()));
      for (size_t i = 0; i < a->samples.size(); ++i) {
        ASSERT_EQ(a->samples[i], stream[static_cast<size_t>(a->stream_start_sample) + i])
            << "round " << round << " event at " << a->stream_start_sample << " sample " << i;
      }
      previous_end = a->stream_start_sample + static_cast<int64_t>(a->samples.size());
    }
    // Without any audio event the checks above would pass without having compared a sample.
    EXPECT_GT(audio_events, 0);
  }
}

}  // namespace
}  // namespace vocarin
