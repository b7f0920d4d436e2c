#include "n_segment_stream_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "executorch_engine.h"
#include "pipeline_test_util.h"
#include "vocarin/asr_engine.h"
#include "wav_file.h"

namespace vocarin {
namespace {

// Answers each pass with the next scripted list of segments; records what every pass got.
class ScriptedPasses : public NonStreamingAsrEngine {
 public:
  Result load(const LoadParams&) override { return Result(0, ""); }
  Result transcribe(const InternalAudioData& audio, const InternalTranscribeParams& params,
                    InternalSegmentCallback on_segment, TranscriptionProgressCallback) override {
    const auto& pcm = std::get<NonOwningPCMAudioData>(audio);
    sample_counts.push_back(static_cast<int64_t>(pcm.sample_count));
    prompts.emplace_back(params.init_prompt->token_ids.begin(),
                         params.init_prompt->token_ids.end());
    EXPECT_EQ(params.extra_optional_int, 5);
    EXPECT_TRUE(params.extra_flag_1 && params.include_tokens && params.extra_flag_2);
    if (!fail_with.empty()) return Result(1, fail_with);
    std::vector<InternalTranscribedSegment> segments;
    if (!passes.empty()) {
      segments = std::move(passes.front());
      passes.pop_front();
    }
    for (InternalTranscribedSegment& s : segments) on_segment(std::move(s));
    return Result(0, "");
  }
  void cancelTranscription() override {}

  std::deque<std::vector<InternalTranscribedSegment>> passes;
  std::vector<int64_t> sample_counts;
  std::vector<std::vector<int32_t>> prompts;
  std::string fail_with;
};

// A segment with one token per id; ids of 1000 and above are special.
InternalTranscribedSegment Segment(const std::string& text, int64_t start, int64_t end,
                                   std::vector<int32_t> ids = {}) {
  InternalTranscribedSegment s{text, start, end, std::nullopt};
  if (!ids.empty()) {
    s.tokens.emplace();
    for (int32_t id : ids) s.tokens->push_back({id, start, end, "t", id >= 1000});
  }
  return s;
}

struct Rig {
  ScriptedPasses engine;
  NSegmentStreamProcessor processor;
  std::vector<InternalIncrementalStreamResult> outputs;
  explicit Rig(int32_t required, int32_t cadence_ms = 100)
      : processor(engine, {cadence_ms, required}) {
    processor.setOutputCallback([this](std::unique_ptr<ProcessorOutput> out) {
      outputs.push_back(std::get<InternalIncrementalStreamResult>(std::move(*out)));
    });
  }
  Result Push(size_t n) {
    return processor.addAudioChunk(std::make_unique<OwnedProcessorAudioChunk>(
        OwnedProcessorAudioChunk{std::vector<float>(n, 0.1f), 16000}));
  }
};

TEST(NSegmentStreamProcessor, CommitsAllButTheTrailingSegments) {
  Rig rig(1);
  rig.engine.passes = {{Segment("a", 0, 300), Segment("b", 300, 700), Segment("c", 700, 1000)}};
  ASSERT_EQ(rig.Push(16000).code, 0);
  ASSERT_EQ(rig.outputs.size(), 1u);
  EXPECT_EQ(rig.outputs[0].incremental_transcript, "ab");
  EXPECT_EQ(rig.outputs[0].speculative_transcript, "c");
  const FlatTimelineLiveMetrics& m = rig.outputs[0].live_metrics;
  EXPECT_EQ(m.last_committed_timestamp_ms, 700);
  EXPECT_EQ(m.retained_audio_start_timestamp_ms, 700);
  EXPECT_EQ(m.last_processed_timestamp_ms, 1000);
  EXPECT_EQ(m.audio_buffer_length_ms, 300);
  EXPECT_TRUE(m.asr_model_call_latency_ms.has_value());

  // The next pass hears the retained 300 ms and what came since; its times are relative.
  rig.engine.passes = {{Segment("c", 0, 300), Segment("d", 300, 400)}};
  ASSERT_EQ(rig.Push(1600).code, 0);
  EXPECT_EQ(rig.engine.sample_counts, (std::vector<int64_t>{16000, 4800 + 1600}));
  EXPECT_EQ(rig.outputs[1].incremental_transcript, "c");
  EXPECT_EQ(rig.outputs[1].live_metrics.retained_audio_start_timestamp_ms, 1000);
}

// The audio between the end the model gives the last committed segment and the start of the
// first unconfirmed one may still hold committed speech: it is cut with the committed segments.
// A start before that end (overlapping times) does not move the cut back.
TEST(NSegmentStreamProcessor, CutsAtTheStartOfTheFirstUnconfirmedSegment) {
  Rig rig(1);
  rig.engine.passes = {{Segment("a", 0, 300), Segment("b", 500, 800)},
                       {Segment("b", 0, 300), Segment("c", 250, 600)}};
  ASSERT_EQ(rig.Push(16000).code, 0);
  EXPECT_EQ(rig.outputs[0].incremental_transcript, "a");
  EXPECT_EQ(rig.outputs[0].live_metrics.retained_audio_start_timestamp_ms, 500);
  EXPECT_EQ(rig.outputs[0].live_metrics.audio_buffer_length_ms, 500);
  ASSERT_EQ(rig.Push(1600).code, 0);
  EXPECT_EQ(rig.engine.sample_counts, (std::vector<int64_t>{16000, 8000 + 1600}));
  EXPECT_EQ(rig.outputs[1].incremental_transcript, "b");
  EXPECT_EQ(rig.outputs[1].live_metrics.retained_audio_start_timestamp_ms, 800);
}

// Where two passes in a row hear nothing, the audio the first one heard holds nothing to
// commit and is cut; a pass that hears a segment between them keeps it.
TEST(NSegmentStreamProcessor, CutsAudioThatTwoPassesHeardNothingIn) {
  Rig rig(1);
  rig.engine.passes = {{}, {}, {Segment("a", 0, 50)}, {}, {}};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Push(1600).code, 0);
  EXPECT_EQ(rig.engine.sample_counts, (std::vector<int64_t>{1600, 3200, 3200, 4800, 6400}));
  const std::vector<int64_t> retained = {0, 100, 100, 100, 400};
  ASSERT_EQ(rig.outputs.size(), retained.size());
  for (size_t i = 0; i < retained.size(); ++i) {
    const FlatTimelineLiveMetrics& m = rig.outputs[i].live_metrics;
    EXPECT_EQ(m.retained_audio_start_timestamp_ms, retained[i]) << i;
    EXPECT_EQ(m.last_committed_timestamp_ms, retained[i]) << i;
  }
  EXPECT_EQ(rig.outputs[2].speculative_transcript, "a");
  EXPECT_EQ(rig.outputs[3].speculative_transcript, "");
}

// After speech, a pass whose segments are just those the pass before left unconfirmed
// confirms that pass; once the audio it heard runs on for more than a second past the last
// segment, they are final: committed, the audio cut where that pass's ended, and their tokens
// prompt the next pass. A pass that hears more or other text starts the wait again.
TEST(NSegmentStreamProcessor, CommitsUnconfirmedSegmentsOnceSilenceFollowsThem) {
  struct Case {
    std::string name;
    int32_t required;
    std::vector<std::vector<std::string>> passes;  // the segments' texts, each 100-900 ms
    size_t settling_pass;                          // every pass hears a second more
  };
  const std::vector<Case> cases = {
      {"one segment", 1, {{"a"}, {"a"}, {"a"}}, 2},
      {"two, both unconfirmed", 2, {{"a", "b"}, {"a", "b"}, {"a", "b"}}, 2},
      {"a changed guess", 1, {{"a"}, {"a"}, {"b"}, {"b"}}, 3},
      {"a segment more", 2, {{"a"}, {"a"}, {"a", "b"}, {"a", "b"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.required);
    for (const std::vector<std::string>& texts : c.passes) {
      std::vector<InternalTranscribedSegment> segments;
      for (const std::string& text : texts) segments.push_back(Segment(text, 100, 900, {7}));
      rig.engine.passes.push_back(std::move(segments));
    }
    for (size_t i = 0; i < c.passes.size() + 1; ++i) ASSERT_EQ(rig.Push(16000).code, 0);
    ASSERT_EQ(rig.outputs.size(), c.passes.size() + 1);
    std::string all;
    for (const std::string& text : c.passes.back()) all += text;
    const int64_t cut = static_cast<int64_t>(c.settling_pass) * 1000;
    for (size_t i = 0; i < c.passes.size(); ++i) {
      const InternalIncrementalStreamResult& out = rig.outputs[i];
      const bool settles = i == c.settling_pass;
      EXPECT_EQ(out.incremental_transcript, settles ? all : "") << i;
      EXPECT_EQ(out.live_metrics.retained_audio_start_timestamp_ms, settles ? cut : 0) << i;
    }
    // The pass after the cut hears the audio from it on.
    EXPECT_EQ(rig.engine.sample_counts.back(), 32000);
    EXPECT_EQ(rig.engine.prompts.back(), std::vector<int32_t>(c.passes.back().size(), 7));
  }
}

TEST(NSegmentStreamProcessor, KeepsShortPassesSpeculative) {
  Rig rig(2);
  rig.engine.passes = {{Segment("a", 0, 300), Segment("b", 300, 700)}, {}};
  ASSERT_EQ(rig.Push(16000).code, 0);
  EXPECT_EQ(rig.outputs[0].incremental_transcript, "");
  EXPECT_EQ(rig.outputs[0].speculative_transcript, "ab");
  EXPECT_EQ(rig.outputs[0].live_metrics.retained_audio_start_timestamp_ms, 0);
  ASSERT_EQ(rig.Push(1600).code, 0);  // no segments: the guess is cleared, nothing is cut
  EXPECT_EQ(rig.outputs[1].speculative_transcript, "");
  EXPECT_EQ(rig.outputs[1].live_metrics.audio_buffer_length_ms, 1100);
  ASSERT_EQ(rig.processor.finish({FinishMode::HardStop}).code, 0);
  EXPECT_EQ(rig.outputs.size(), 2u);  // nothing unconfirmed: finish emits nothing
}

TEST(NSegmentStreamProcessor, PromptsWithTheLatestCommittedTokens) {
  Rig rig(1, 0);
  std::vector<int32_t> many;
  for (int32_t i = 0; i < 230; ++i) many.push_back(i);
  rig.engine.passes = {
      {Segment("a", 0, 100, {7, 1001, 8}), Segment("b", 100, 200, {9})},
      {Segment("long", 0, 100, many), Segment("x", 100, 150)},
  };
  ASSERT_EQ(rig.Push(3200).code, 0);
  ASSERT_EQ(rig.Push(160).code, 0);
  ASSERT_EQ(rig.Push(160).code, 0);
  ASSERT_EQ(rig.engine.prompts.size(), 3u);
  EXPECT_TRUE(rig.engine.prompts[0].empty());
  EXPECT_EQ(rig.engine.prompts[1], (std::vector<int32_t>{7, 8}));  // no special ids
  std::vector<int32_t> latest(many.end() - 224, many.end());
  EXPECT_EQ(rig.engine.prompts[2], latest);
}

TEST(NSegmentStreamProcessor, FinishCommitsTheUnconfirmedTextOnce) {
  Rig rig(1);
  rig.engine.passes = {{Segment("a", 0, 300), Segment("b", 300, 700)}};
  ASSERT_EQ(rig.Push(16000).code, 0);
  ASSERT_EQ(rig.Push(800).code, 0);  // below the cadence: never transcribed
  ASSERT_EQ(rig.processor.finish({FinishMode::HardStop}).code, 0);
  ASSERT_EQ(rig.outputs.size(), 2u);
  EXPECT_EQ(rig.outputs[1].incremental_transcript, "b");
  EXPECT_EQ(rig.outputs[1].speculative_transcript, "");
  EXPECT_EQ(rig.outputs[1].live_metrics.last_committed_timestamp_ms, 1050);
  EXPECT_EQ(rig.outputs[1].live_metrics.retained_audio_start_timestamp_ms, 300);
  EXPECT_FALSE(rig.outputs[1].live_metrics.audio_buffer_length_ms.has_value());
  ASSERT_EQ(rig.processor.finish({FinishMode::Flush}).code, 0);
  EXPECT_EQ(rig.outputs.size(), 2u);
}

TEST(NSegmentStreamProcessor, RefusesAndFails) {
  Rig rig(1);
  EXPECT_EQ(rig.processor.addAudioChunk(nullptr).message, "Empty audio chunk received");
  EXPECT_EQ(rig.processor
                .addAudioChunk(std::make_unique<OwnedProcessorAudioChunk>(
                    OwnedProcessorAudioChunk{{0.1f}, 22050}))
                .message,
            "PCM sample rate must be 16000 Hz, got 22050 Hz");
  rig.engine.fail_with = "boom";
  EXPECT_EQ(rig.Push(1600).message, "Transcription failed: boom");
  rig.engine.fail_with.clear();
  rig.engine.passes = {{Segment("a", 0, 0), Segment("b", 0, 100)}};  // ends at the start
  try {
    (void)rig.Push(16);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot trim to 0ms because audio buffer already starts at 0ms");
  }

  EXPECT_EQ(concatSegmentText({Segment("a", 0, 1), Segment("b", 1, 2)}, 1), "a");
  EXPECT_THROW(concatSegmentText({Segment("a", 0, 1)}, 2), std::runtime_error);

  for (int32_t required : {0, -3}) {
    AsrEngine asr(std::make_unique<testing::FakeOfflineEngine>());
    testing::ResultLog log;
    EXPECT_EQ(asr.streamInit({NSegmentProcessorParams{100, required}, {}}, log.Callback()).message,
              "required_unconfirmed_segments must be > 0, got " + std::to_string(required));
  }
}

// Through the facade over the real runtime: what is committed, with the finish, reads as the
// offline transcription.
TEST(NSegmentStreamProcessor, ReadsLikeOfflineTranscriptionOverTheRealRuntime) {
  AsrEngine asr;
  const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);
  testing::ResultLog log;
  ASSERT_EQ(asr.streamInit({NSegmentProcessorParams{0, 1}, {}}, log.Callback()).code, 0);
  ASSERT_EQ(asr.streamAddAudioChunk({speech.samples, 16000}).code, 0);
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
  std::string committed;
  for (const StreamResult& r : log.Results()) {
    committed += std::get<IncrementalStreamResult>(r).incremental_transcript;
  }
  EXPECT_EQ(committed, speech.offline_text);
}

// Over the real runtime, one pass per chunk: after each cut the next pass starts at a word,
// and the committed text still reads as the offline transcription, spaces included.
TEST(NSegmentStreamProcessor, CommittedTextKeepsTheSpacesBetweenPasses) {
  auto owned = std::make_unique<ExecuTorchEngine>();
  ExecuTorchEngine& engine = *owned;
  AsrEngine asr(std::move(owned));
  const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);
  for (size_t chunk : {3200, 4800, 6400, 9600, 19200}) {
    ASSERT_EQ(speech.samples.size() % chunk, 0u) << "the last pass must see all of the audio";
    for (int32_t required : {1, 2}) {
      SCOPED_TRACE(std::to_string(chunk) + " samples, " + std::to_string(required));
      NSegmentStreamProcessor processor(engine,
                                        {static_cast<int32_t>(chunk * 1000 / 16000), required});
      EXPECT_EQ(testing::CommittedText(processor, speech.samples, chunk), speech.offline_text);
    }
  }
}

// Through the facade over the scripted Parakeet program, fed one cadence at a time and each piece
// transcribed before the next arrives. The program ends a word's token a few frames into the
// word and gives trailing punctuation that same time, so the end of a committed segment lies
// before the end of its audio: the cut must still remove all of it, or the next pass commits
// "world." again.
TEST(NSegmentStreamProcessor, CommitsEachSegmentOnceWhenPassesEndBetweenSegments) {
  constexpr size_t kCadence = 8000;
  AsrEngine asr;
  const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);
  testing::ResultLog log;
  ASSERT_EQ(
      asr.streamInit({NSegmentProcessorParams{kCadence * 1000 / 16000, 1}, {}}, log.Callback())
          .code,
      0);
  size_t passes = 0;
  for (size_t i = 0; i < speech.samples.size(); i += kCadence) {
    const size_t end = std::min(speech.samples.size(), i + kCadence);
    ASSERT_EQ(asr.streamAddAudioChunk({{speech.samples.begin() + static_cast<long>(i),
                                        speech.samples.begin() + static_cast<long>(end)},
                                       16000})
                  .code,
              0);
    if (end - i < kCadence) break;
    ++passes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.Results().size() < passes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(log.Results().size(), passes);
  }
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
  std::string committed;
  for (const StreamResult& r : log.Results()) {
    committed += std::get<IncrementalStreamResult>(r).incremental_transcript;
  }
  EXPECT_EQ(committed, speech.offline_text);
}

}  // namespace
}  // namespace vocarin
