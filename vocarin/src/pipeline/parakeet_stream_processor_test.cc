// The chunked-transducer processor: the sequence of step inputs for a table of parameters
// and pushes (with a double that records every step), its refusals and failure latching, and
// a stream over the real runtime that reads the same text as an offline transcription.
#include "parakeet_stream_processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "executorch_engine.h"
#include "pipeline_test_util.h"
#include "wav_file.h"

namespace vocarin {
namespace {

// What the processor asked of one step.
struct Step {
  // Taken from the value of the window's first sample, so it is a position only when the audio
  // came from Positions.
  int64_t first = 0;  // stream position of the window's first sample
  int64_t count = 0;
  int64_t left = 0, decode = 0, lookahead = 0;
  bool has_state = false;
  bool operator==(const Step&) const = default;
};

// GoogleTest prints a Step through this operator when a comparison fails, so a mismatch shows the
// fields instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{first " << s.first << ", count " << s.count << ", left " << s.left << ", decode "
            << s.decode << ", lookahead " << s.lookahead << (s.has_state ? ", state}" : "}");
}

// Answers metadata (stride 0.01 s, subsampling 8 unless changed) and steps: each committed
// step's text is "<n>" for its step number, its speculative text "~" when it looked ahead.
class RecordingSteps : public testing::FakeOfflineEngine, public ParakeetStepEngine {
 public:
  std::pair<Result, ParakeetModelMetadata> getParakeetModelMetadata() const override {
    ++metadata_calls;
    return {metadata_result, metadata};
  }
  ParakeetStepResult parakeetTranscribeStep(const ParakeetStepInput& in) override {
    // Recorded before the failure check below, so a step that fails still counts in `steps` and
    // still uses up its entry in `texts`.
    steps.push_back({static_cast<int64_t>(in.data[0]), static_cast<int64_t>(in.sample_count),
                     in.left_context_frames, in.decode_frames, in.lookahead_frames,
                     in.state_in.has_value()});
    ParakeetStepResult r;
    if (!fail_with.empty()) {
      r.result = Result(1, fail_with);
      return r;
    }
    r.result = Result(0, "");
    ParakeetStreamState state = in.state_in.value_or(ParakeetStreamState{});
    // One encoder frame is 1280 samples: 0.01 s at 16000 Hz is 160 samples, times subsampling 8.
    // The constant fits the default metadata only. A flush over 84000 samples with 25 frames of
    // left context gives 65 - 25 = 40 frames.
    const int64_t frames = static_cast<int64_t>(in.sample_count) / 1280 - in.left_context_frames;
    // A negative decode count means decoding to the end of the window, so the frames after the
    // left context are counted instead.
    state.decoded_frames += in.decode_frames < 0 ? frames : in.decode_frames;
    r.state_out = state;
    // `steps` already holds the current step, hence the - 1. A test that sets `texts` must give
    // one entry for every step it causes, because a further step would read past the end.
    r.text = texts.empty() ? "<" + std::to_string(steps.size()) + ">" : texts[steps.size() - 1];
    if (in.lookahead_frames > 0) r.speculative_text = "~";
    return r;
  }

  ParakeetModelMetadata metadata{120, 120, 2, 8, 16000, 0.01, 8};
  Result metadata_result{0, ""};
  // Mutable because the metadata getter is const; tests use the count to see when the processor
  // queries the model.
  mutable int metadata_calls = 0;
  std::vector<Step> steps;
  std::vector<std::string> texts;  // per step, when given
  std::string fail_with;
};

// Audio whose every sample holds its stream position, so a step shows where its window starts.
std::unique_ptr<OwnedProcessorAudioChunk> Positions(int64_t from, int64_t n, int32_t rate = 16000) {
  auto chunk = std::make_unique<OwnedProcessorAudioChunk>();
  chunk->sample_rate = rate;
  // A float holds whole numbers exactly up to 16777216, far above the 320000 samples of the
  // longest stream here, so the positions read back unchanged.
  for (int64_t i = 0; i < n; ++i) chunk->samples.push_back(static_cast<float>(from + i));
  return chunk;
}

// A processor wired to the recording engine, with its outputs collected in order. The engine is
// declared first so that it is built before the processor that uses it and destroyed after it.
struct Rig {
  RecordingSteps engine;
  std::unique_ptr<ParakeetStreamProcessor> processor;
  std::vector<InternalIncrementalStreamResult> outputs;
  int64_t pushed = 0;

  // The defaults are 10 s of left context, 2 s chunks and 2 s of right context, with neither a
  // look-ahead cap nor a prefill cadence.
  explicit Rig(ParakeetProcessorParams params = {10000, 2000, 2000, 10, {}, {}}) {
    processor = std::make_unique<ParakeetStreamProcessor>(engine, params);
    processor->setOutputCallback([this](std::unique_ptr<ProcessorOutput> out) {
      // std::get throws on any other kind of output, so an unexpected one cannot pass unnoticed.
      outputs.push_back(std::get<InternalIncrementalStreamResult>(std::move(*out)));
    });
  }
  Result Push(int64_t n) {
    Result r = processor->addAudioChunk(Positions(pushed, n));
    // Advances even when the chunk was refused or its step failed, so a test that begins a new
    // stream on the same rig must set `pushed` back to 0.
    pushed += n;
    return r;
  }
};

// At 1280 samples a frame, 2 s is 32000 samples or 25 frames. The first step waits for chunk plus
// right context, 64000 samples, and each further 32000 allow one more. The left context grows by
// 25 frames a step up to 125 (10 s); from then on the window stays at 175 frames, 224000 samples,
// and its start moves instead.
TEST(ParakeetStreamProcessor, StepsThroughASlidingWindow) {
  struct Case {
    std::string name;
    ParakeetProcessorParams params;
    std::vector<int64_t> pushes;
    std::vector<Step> steps;
  };
  const ParakeetProcessorParams defaults{10000, 2000, 2000, 10, {}, {}};
  ParakeetProcessorParams capped = defaults;
  // 1000 ms is 16000 samples, or 12.5 frames, which is cut to the 12 frames expected below.
  capped.max_speculative_lookahead_ms = 1000;
  ParakeetProcessorParams no_speculation = defaults;
  no_speculation.max_speculative_lookahead_ms = 0;
  // 100 ms of left context is 1600 samples, which rounds down to one frame. The second window
  // therefore starts at 32000 - 1280 = 30720 and holds 1280 + 32000 = 33280 samples.
  const ParakeetProcessorParams no_right{100, 2000, 0, 10, {}, {}};
  const std::vector<Case> cases = {
      {"nothing before the first window", defaults, {63999}, {}},
      {"the first window, then one step per chunk",
       defaults,
       std::vector<int64_t>(16, 16000),
       {{0, 64000, 0, 25, 25, false},
        {0, 96000, 25, 25, 25, true},
        {0, 128000, 50, 25, 25, true},
        {0, 160000, 75, 25, 25, true},
        {0, 192000, 100, 25, 25, true},
        {0, 224000, 125, 25, 25, true},  // 14 s: full
        {32000, 224000, 125, 25, 25, true}}},
      {"a large push looks ahead on its last step only",
       defaults,
       {64000, 96000},
       {{0, 64000, 0, 25, 25, false},
        {0, 96000, 25, 25, 0, true},
        {0, 128000, 50, 25, 0, true},
        {0, 160000, 75, 25, 25, true}}},
      {"look-ahead capped at 1 s", capped, {64000}, {{0, 64000, 0, 25, 12, false}}},
      {"look-ahead off", no_speculation, {64000}, {{0, 64000, 0, 25, 0, false}}},
      {"no right context: one chunk suffices",
       no_right,
       {32000, 32000},
       {{0, 32000, 0, 25, 0, false}, {30720, 33280, 1, 25, 0, true}}},
  };
  for (const Case& c : cases) {
    Rig rig(c.params);
    for (int64_t n : c.pushes) ASSERT_EQ(rig.Push(n).code, 0) << c.name;
    EXPECT_EQ(rig.engine.steps, c.steps) << c.name;
    // Each step must give exactly one output; the loop below relies on this when it indexes both
    // lists together.
    ASSERT_EQ(rig.outputs.size(), c.steps.size()) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(rig.outputs[i].incremental_transcript, "<" + std::to_string(i + 1) + ">");
      EXPECT_EQ(rig.outputs[i].speculative_transcript, c.steps[i].lookahead > 0 ? "~" : "");
    }
  }
}

TEST(ParakeetStreamProcessor, ReportsTimesAtOrAfterTheRetainedStart) {
  Rig rig;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(rig.Push(16000).code, 0);
  ASSERT_FALSE(rig.outputs.empty());
  // Carries the previous output's start through the loop, so the retained start is also checked
  // never to move backwards.
  int64_t retained = 0;
  for (const auto& out : rig.outputs) {
    const FlatTimelineLiveMetrics& m = out.live_metrics;
    // The metrics are optional, so the test stops here rather than dereference one that is not
    // set.
    ASSERT_TRUE(m.retained_audio_start_timestamp_ms && m.last_committed_timestamp_ms &&
                m.last_processed_timestamp_ms && m.asr_model_call_latency_ms);
    EXPECT_GE(*m.retained_audio_start_timestamp_ms, retained);
    retained = *m.retained_audio_start_timestamp_ms;
    EXPECT_GE(*m.last_committed_timestamp_ms, retained);
    EXPECT_GE(*m.last_processed_timestamp_ms, *m.last_committed_timestamp_ms);
  }
  // 320000 samples: 9 steps committed 225 frames (18 s); 20 s were taken into the window.
  const FlatTimelineLiveMetrics& last = rig.outputs.back().live_metrics;
  EXPECT_EQ(last.last_committed_timestamp_ms, 18000);
  EXPECT_EQ(last.last_processed_timestamp_ms, 20000);
  EXPECT_EQ(last.audio_buffer_length_ms, 14000);
  EXPECT_GT(retained, 0);  // the audio before the window was let go
}

TEST(ParakeetStreamProcessor, FinishFlushesOrDiscards) {
  {
    Rig rig;
    // The first 64000 samples run one step; the other 20000 fall short of the 32000 that a second
    // one needs and stay pending.
    ASSERT_EQ(rig.Push(64000 + 20000).code, 0);
    ASSERT_EQ(rig.processor->finish({FinishMode::Flush}).code, 0);
    // The old right context and all pending audio, decoded to the end without look-ahead.
    ASSERT_EQ(rig.engine.steps.size(), 2u);
    // The first step committed 25 frames, which now serve as left context. The window still starts
    // at 0 because the left context is far from its 125-frame limit.
    EXPECT_EQ(rig.engine.steps[1], (Step{0, 84000, 25, -1, 0, true}));
    EXPECT_EQ(rig.outputs[1].speculative_transcript, "");
  }
  {
    Rig rig;
    ASSERT_EQ(rig.Push(40000).code, 0);  // shorter than the first window
    ASSERT_EQ(rig.processor->finish({FinishMode::Flush}).code, 0);
    // A stream too short for a regular step is still transcribed on flush, as a first step without
    // any state.
    EXPECT_EQ(rig.engine.steps, (std::vector<Step>{{0, 40000, 0, -1, 0, false}}));
  }
  {
    Rig rig;
    ASSERT_EQ(rig.Push(40000).code, 0);
    // A hard stop drops the same 40000 samples without a model call and still reports success.
    ASSERT_EQ(rig.processor->finish({FinishMode::HardStop}).code, 0);
    EXPECT_TRUE(rig.engine.steps.empty());
  }
  {
    Rig rig;  // never given audio: checks, no model call
    EXPECT_EQ(rig.processor->finish({FinishMode::Flush}).code, 0);
    EXPECT_EQ(rig.engine.metadata_calls, 1);
    EXPECT_TRUE(rig.engine.steps.empty());
  }
}

// Each case breaks a single rule, so the table does not depend on the order of the checks. The
// refusal comes from the first chunk and not from the constructor, which is why 1600 samples are
// enough to provoke it.
TEST(ParakeetStreamProcessor, RefusesBadParametersAndModels) {
  struct Case {
    ParakeetProcessorParams params;
    ParakeetModelMetadata metadata;
    std::string message;
  };
  const ParakeetModelMetadata usual{120, 120, 2, 8, 16000, 0.01, 8};
  ParakeetModelMetadata at8k = usual, no_stride = usual, no_sub = usual, tiny = usual;
  at8k.sample_rate = 8000;
  no_stride.window_stride = 0.0;
  no_sub.encoder_subsampling_factor = 0;
  // The hop would be 0.00001 * 16000 = 0.16 samples, less than one whole sample.
  tiny.window_stride = 0.00001;  // a hop below one subsampling step
  const std::vector<Case> cases = {
      {{-1, 2000, 2000, 10, {}, {}}, usual, "left_context_ms must be >= 0"},
      {{0, 0, 2000, 10, {}, {}}, usual, "chunk_ms must be > 0"},
      {{0, 2000, -1, 10, {}, {}}, usual, "right_context_ms must be >= 0"},
      {{0, 2000, 0, 0, {}, {}}, usual, "max_symbols_per_step must be > 0"},
      {{0, 2000, 0, 10, -1, {}}, usual, "max_speculative_lookahead_ms must be >= 0"},
      {{0, 2000, 0, 10, {}, 0}, usual, "window_prefill_speculative_cadence_ms must be > 0"},
      {{0, 50, 0, 10, {}, {}},
       usual,
       "chunk_ms is too small after correction for model stride/subsampling"},
      {{0, 2000, 0, 10, {}, {}}, at8k, "Parakeet model sample_rate must be 16000 Hz, got 8000 Hz"},
      {{0, 2000, 0, 10, {}, {}}, no_stride, "Parakeet model window_stride must be > 0"},
      {{0, 2000, 0, 10, {}, {}}, no_sub, "Parakeet model encoder_subsampling_factor must be > 0"},
      {{0, 2000, 0, 10, {}, {}},
       tiny,
       "Invalid feature frame size computed from Parakeet metadata"},
  };
  for (const Case& c : cases) {
    Rig rig(c.params);
    // Replacing the metadata after construction works because the processor does not query it
    // before the first chunk or finish.
    rig.engine.metadata = c.metadata;
    const Result r = rig.Push(1600);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, c.message);
  }
  Rig unloaded;
  unloaded.engine.metadata_result = Result(1, "Parakeet getModelMetadata failed: model not loaded");
  EXPECT_EQ(unloaded.Push(16).message,
            "Failed to query Parakeet model metadata: Parakeet getModelMetadata failed: model not "
            "loaded");

  // This engine lacks the ParakeetStepEngine base that RecordingSteps has, and the constructor
  // throws for it at once instead of leaving the error to the first chunk.
  testing::FakeOfflineEngine not_parakeet;
  try {
    ParakeetStreamProcessor p(not_parakeet, {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ParakeetStreamProcessor requires a ExecuTorchEngine engine");
  }
}

TEST(ParakeetStreamProcessor, LatchesFailuresUntilFinish) {
  Rig rig;
  // Called directly rather than through Push, so the refused samples do not move the rig's stream
  // position.
  EXPECT_EQ(rig.processor->addAudioChunk(Positions(0, 100, 44100)).message,
            "PCM sample rate must be 16000 Hz, got 44100 Hz");
  EXPECT_EQ(rig.processor->addAudioChunk(nullptr).message, "Empty audio chunk received");
  ASSERT_EQ(rig.Push(1600).code, 0);  // still accepted after the refusals
  rig.engine.fail_with = "Parakeet transcribe step failed: encoder execution failed";
  EXPECT_EQ(rig.Push(64000).message, "Parakeet transcribe step failed: encoder execution failed");
  rig.engine.fail_with.clear();
  // The engine would succeed again by now, but the stored failure is answered without another
  // step, as the count of one below shows.
  EXPECT_EQ(rig.Push(64000).message, "Parakeet transcribe step failed: encoder execution failed");
  EXPECT_EQ(rig.engine.steps.size(), 1u);
  EXPECT_EQ(rig.processor->finish({FinishMode::Flush}).message,
            "Parakeet transcribe step failed: encoder execution failed");
  // Reset: the next stream reads the metadata again and starts from an empty window.
  rig.pushed = 0;
  // finish returned the stored failure and also cleared it. The 1600 samples of the old stream are
  // gone too: the new window holds exactly 64000 samples from position 0 and carries no state.
  ASSERT_EQ(rig.Push(64000).code, 0);
  EXPECT_EQ(rig.engine.metadata_calls, 2);
  EXPECT_EQ(rig.engine.steps.back(), (Step{0, 64000, 0, 25, 25, false}));
}

// A cadence of 500 ms is 8000 samples. Only 32000 samples arrive in all, half of what the first
// regular step needs, so every step here is a prefill.
TEST(ParakeetStreamProcessor, PrefillsTheFirstWindowAtItsCadence) {
  ParakeetProcessorParams params{10000, 2000, 2000, 10, {}, 500};
  Rig rig(params);
  // One text for each of the four expected steps. The empty ones cover both cases: nothing to show
  // yet, and an earlier text to repeat.
  rig.engine.texts = {"", "a", "", "b"};
  ASSERT_EQ(rig.Push(1000).code, 0);  // 1000 received, below the cadence
  ASSERT_EQ(rig.Push(7000).code, 0);  // 8000: first prefill, empty text: nothing emitted
  ASSERT_EQ(rig.Push(4000).code, 0);  // 12000: 4000 since the last, no call
  ASSERT_EQ(rig.Push(4000).code, 0);  // 16000: "a"
  ASSERT_EQ(rig.Push(8000).code, 0);  // 24000: empty again: "a" once more
  ASSERT_EQ(rig.Push(8000).code, 0);  // 32000: "b"
  const std::vector<Step> prefill = {{0, 8000, 0, -1, 0, false},
                                     {0, 16000, 0, -1, 0, false},
                                     {0, 24000, 0, -1, 0, false},
                                     {0, 32000, 0, -1, 0, false}};
  // Every prefill decodes all audio from the start of the stream without state, so none builds on
  // the one before.
  EXPECT_EQ(rig.engine.steps, prefill);
  std::vector<std::string> speculative;
  for (const auto& out : rig.outputs) {
    EXPECT_EQ(out.incremental_transcript, "");
    // Prefill text is speculative only; nothing is committed, so there is no committed time to
    // report.
    EXPECT_FALSE(out.live_metrics.last_committed_timestamp_ms.has_value());
    speculative.push_back(out.speculative_transcript);
  }
  EXPECT_EQ(speculative, (std::vector<std::string>{"a", "a", "b"}));
}

// A stream of the fixture recording over the real runtime and the scripted program, in small
// windows, reads what an offline transcription of the same audio reads.
TEST(ParakeetStreamProcessor, ReadsLikeOfflineTranscriptionOverTheRealRuntime) {
  const std::filesystem::path testdata = std::filesystem::path(VOCARIN_TESTDATA) / "parakeet";
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(testdata / "bundle").string(), ""}).code, 0);
  const ParsedWavFile wav = parseWavFile((testdata / "speech.wav").string());
  ASSERT_EQ(wav.code, 0);
  std::string offline;
  ASSERT_EQ(engine
                .transcribe(NonOwningPCMAudioData{wav.samples.data(), wav.samples.size(), 16000},
                            {}, [&](InternalTranscribedSegment s) { offline += s.text; }, {})
                .code,
            0);

  // Chunks of 320 ms are 5120 samples, which the pushes of 1000 below do not divide evenly, so
  // steps fall due in the middle of a push.
  ParakeetStreamProcessor processor(engine, {1000, 320, 320, 10, {}, {}});
  std::string committed;
  processor.setOutputCallback([&](std::unique_ptr<ProcessorOutput> out) {
    // Speculative text is left out, since later steps may replace it and adding it up would repeat
    // words.
    committed += std::get<InternalIncrementalStreamResult>(*out).incremental_transcript;
  });
  for (size_t offset = 0; offset < wav.samples.size(); offset += 1000) {
    const size_t n = std::min<size_t>(1000, wav.samples.size() - offset);
    auto chunk = std::make_unique<OwnedProcessorAudioChunk>();
    chunk->samples.assign(wav.samples.begin() + offset, wav.samples.begin() + offset + n);
    chunk->sample_rate = 16000;
    ASSERT_EQ(processor.addAudioChunk(std::move(chunk)).code, 0);
  }
  // The flush commits the audio still held as right context or pending; without it the end of the
  // text would be absent from the comparison.
  ASSERT_EQ(processor.finish({FinishMode::Flush}).code, 0);
  EXPECT_EQ(committed, offline);
}

}  // namespace
}  // namespace vocarin
