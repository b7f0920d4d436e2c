// The local-agreement processor: the agreement rule (holdback, cutoff, repeated units), the
// trim rule and the prompt, the tolerance for late segments, finishing, and two faults of
// hostile parameters and of a throwing stream callback.
#include "local_agreement_stream_processor.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "executorch_engine.h"
#include "pipeline_test_util.h"
#include "stream_pipeline.h"
#include "stream_processor_factory.h"
#include "vocarin/asr_engine.h"
#include "wav_file.h"

namespace vocarin {
namespace {

// A word unit " w" from `start` to `end` with one id.
TranscriptionUnit W(const std::string& word, int64_t start, int64_t end, int32_t id = 0) {
  return TranscriptionUnit(WordUnit{start, end, " " + word, {id}});
}

std::string Text(const std::vector<TranscriptionUnit>& units) { return concatTextFromUnits(units); }

LocalAgreementHypothesisBuffer Buffer(int32_t lookback, int32_t gap, int32_t dedup,
                                      int32_t holdback) {
  return LocalAgreementHypothesisBuffer({lookback, gap, dedup, holdback},
                                        std::make_unique<ExactTextComparator>());
}

std::vector<TranscriptionUnit> Words(const std::vector<std::string>& words, int64_t start = 100,
                                     int64_t step = 100) {
  std::vector<TranscriptionUnit> units;
  for (const std::string& w : words) {
    units.push_back(W(w, start, start + step));
    start += step;
  }
  return units;
}

TEST(LocalAgreementHypothesisBuffer, CommitsTheAgreedPrefixLessTheHoldback) {
  struct Case {
    int32_t holdback;
    std::vector<std::string> first, second;
    std::string committed, unconfirmed;
  };
  const std::vector<Case> cases = {
      {0, {"a", "b", "c"}, {"a", "b", "c", "d"}, " a b c", " d"},
      {2, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e", "f"}, " a b c", " d e f"},
      {2, {"a", "b", "x"}, {"a", "b", "c"}, "", " a b c"},
      {-3, {"a", "b"}, {"a", "b", "c"}, " a b", " c"},  // a negative holdback counts as 0
  };
  for (const Case& c : cases) {
    LocalAgreementHypothesisBuffer buffer = Buffer(0, 0, 4, c.holdback);
    EXPECT_TRUE(buffer.process(Words(c.first)).empty());  // nothing to agree with yet
    EXPECT_EQ(Text(buffer.process(Words(c.second))), c.committed) << c.holdback;
    EXPECT_EQ(Text(buffer.peekUnconfirmed()), c.unconfirmed) << c.holdback;
  }
}

TEST(LocalAgreementHypothesisBuffer, DropsUnitsBehindTheCutoff) {
  LocalAgreementHypothesisBuffer start = Buffer(0, 0, 4, 0);
  start.process({W("zero", 0, 50), W("one", 50, 100)});
  EXPECT_EQ(Text(start.peekUnconfirmed()), " one");  // at 0 ms with no lookback: dropped

  LocalAgreementHypothesisBuffer buffer = Buffer(200, 0, 0, 0);
  buffer.process(Words({"a", "b", "c"}));
  buffer.process(Words({"a", "b", "c"}));
  ASSERT_EQ(buffer.getLastCommittedTime(), 400);
  buffer.process({W("old", 200, 300), W("new", 201, 300)});
  EXPECT_EQ(Text(buffer.peekUnconfirmed()), " new");
}

TEST(LocalAgreementHypothesisBuffer, RemovesTheShortestRepeatOfTheCommittedTail) {
  struct Case {
    std::vector<std::string> tail, next;
    int32_t dedup;
    int64_t next_start;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {{"the", "cat"}, {"cat", "sat"}, 4, 350, " sat"},
      {{"the", "cat"}, {"the", "cat", "sat"}, 4, 350, " sat"},
      {{"the", "cat"}, {"cat", "sat"}, 4, 500, " cat sat"},   // starts at the end of the gap
      {{"the", "cat"}, {"cat", "sat"}, 0, 350, " cat sat"},   // no tail kept
      {{"the", "cat"}, {"cat", "sat"}, -1, 350, " cat sat"},  // a negative limit counts as 0
  };
  for (const Case& c : cases) {
    LocalAgreementHypothesisBuffer buffer = Buffer(1000, 200, c.dedup, 0);
    buffer.process(Words(c.tail));
    buffer.process(Words(c.tail));  // commits the tail, ending at 300
    ASSERT_EQ(buffer.getLastCommittedTime(), 300);
    buffer.process(Words(c.next, c.next_start));
    EXPECT_EQ(Text(buffer.peekUnconfirmed()), c.kept) << c.next_start << " " << c.dedup;
  }
}

// The words of a pass (text and end time; each starts where the previous ended) and its
// segment ends; times relative to the buffer.
struct Pass {
  std::vector<std::pair<std::string, int64_t>> words;  // text and end time
  std::vector<int64_t> segment_ends;
};

// Answers each pass with the next scripted words (one token each); records prompts.
class ScriptedWords : public NonStreamingAsrEngine {
 public:
  Result load(const LoadParams&) override { return Result(0, ""); }
  Result transcribe(const InternalAudioData&, const InternalTranscribeParams& params,
                    InternalSegmentCallback on_segment, TranscriptionProgressCallback) override {
    prompts.emplace_back(params.init_prompt->token_ids.begin(),
                         params.init_prompt->token_ids.end());
    Pass pass = passes.empty() ? Pass{} : passes.front();
    if (!passes.empty()) passes.pop_front();
    // Every word goes with the first segment: only the segment ends matter to the processor.
    int64_t start = 10;
    for (size_t s = 0; s < pass.segment_ends.size(); ++s) {
      InternalTranscribedSegment segment{"", 0, pass.segment_ends[s], {}};
      segment.tokens.emplace();
      for (size_t w = 0; s == 0 && w < pass.words.size(); ++w) {
        const int32_t id = static_cast<int32_t>(pass.words[w].first[0]);
        segment.tokens->push_back({id, start, pass.words[w].second, " " + pass.words[w].first});
        start = pass.words[w].second;
      }
      on_segment(std::move(segment));
    }
    return Result(0, "");
  }
  void cancelTranscription() override {}

  std::deque<Pass> passes;
  std::vector<std::vector<int32_t>> prompts;
};

LocalAgreementProcessorParams Params(int32_t threshold_ms) {
  LocalAgreementProcessorParams p;
  p.transcribe_cadence_ms = 100;
  p.trim_audio_buffer_threshold_ms = threshold_ms;
  p.cutoff_lookback_ms = 0;
  p.dedup_max_gap_ms = 0;
  p.dedup_max_units = 0;
  p.agreed_holdback_units = 0;
  p.unitization_params = WordUnitizationParams{};
  p.comparator_params = TextComparatorParams{false};
  return p;
}

struct Rig {
  ScriptedWords engine;
  LocalAgreementStreamProcessor processor;
  std::vector<InternalIncrementalStreamResult> outputs;
  explicit Rig(LocalAgreementProcessorParams params) : processor(engine, std::move(params)) {
    processor.setOutputCallback([this](std::unique_ptr<ProcessorOutput> out) {
      outputs.push_back(std::get<InternalIncrementalStreamResult>(std::move(*out)));
    });
  }
  Result Push(size_t ms) {
    return processor.addAudioChunk(std::make_unique<OwnedProcessorAudioChunk>(
        OwnedProcessorAudioChunk{std::vector<float>(ms * 16, 0.1f), 16000}));
  }
};

// The prompt is the end of the committed text whose audio was cut away: at most 224 ids, in
// spoken order.
TEST(LocalAgreementState, PromptsWithTheLatest224CutAwayIds) {
  LocalAgreementState state({16000,
                             0,
                             0,
                             224,
                             {0, 0, 0, 0},
                             TokenUnitizationParams{},
                             TokenIdComparatorParams{},
                             std::nullopt});
  std::vector<float> audio(4000 * 16, 0.0f);
  state.addAudio(audio.data(), audio.size());
  auto tokens = [] {
    std::vector<TranscribedToken> t;
    for (int32_t i = 0; i < 300; ++i) t.push_back({i, 10 * i + 1, 10 * i + 10, "t", false});
    return t;
  };
  EXPECT_FALSE(state.update(tokens(), {1500, 2900, 3000}).has_value());
  EXPECT_TRUE(state.getInitPrompt().empty());
  ASSERT_TRUE(state.update(tokens(), {1500, 2900, 3000}).has_value());
  EXPECT_TRUE(state.getInitPrompt().empty());  // nothing cut yet
  EXPECT_EQ(state.getPendingTrimTimestampMs(), 2900);
  state.maybeTrimBuffer();
  EXPECT_EQ(state.getRetainedAudioStartTimestampMs(), 2900);
  std::vector<int32_t> expected;
  for (int32_t i = 290 - 224; i < 290; ++i) expected.push_back(i);  // units ending by 2900
  EXPECT_EQ(state.getInitPrompt(), expected);
}

// Segments end at 3000, 7000 and 9000 ms; where the last committed word ends decides the cut.
TEST(LocalAgreementStreamProcessor, CutsBehindTheLatestCompleteCommittedSegment) {
  struct Case {
    int64_t committed_end;
    int64_t retained;  // reported and applied
  };
  for (const Case& c : std::vector<Case>{{7500, 7000}, {2000, 0}, {9500, 7000}}) {
    Rig rig(Params(1000));
    const Pass pass{{{"a", 1000}, {"b", c.committed_end}, {"z", 9900}}, {3000, 7000, 9000}};
    // The second pass commits "a" and "b" but not "z", which the third pass changes.
    Pass changed = pass;
    changed.words.back().first = "y";
    rig.engine.passes = {pass, changed};
    ASSERT_EQ(rig.Push(10000).code, 0);
    ASSERT_EQ(rig.Push(100).code, 0);
    ASSERT_EQ(rig.outputs.size(), 2u);
    EXPECT_EQ(rig.outputs[1].incremental_transcript, " a b");
    EXPECT_EQ(rig.outputs[1].live_metrics.retained_audio_start_timestamp_ms, c.retained);
    EXPECT_EQ(rig.outputs[1].live_metrics.audio_buffer_length_ms, 10100);  // before the cut
    // The next pass hears the audio from the cut, and is prompted with what was cut away.
    rig.engine.passes = {Pass{}};
    ASSERT_EQ(rig.Push(100).code, 0);
    EXPECT_EQ(rig.outputs[2].live_metrics.retained_audio_start_timestamp_ms, c.retained);
    const std::vector<int32_t> prompt =
        c.retained == 0 ? std::vector<int32_t>{} : std::vector<int32_t>{'a'};
    EXPECT_EQ(rig.engine.prompts.back(), prompt) << c.committed_end;
  }
}

// Where two passes in a row hear nothing, the audio the first one heard holds nothing to
// commit and is cut like committed audio, once the retained audio is past the threshold. The
// reported last committed time never falls behind the retained audio (the reconciler refuses
// a time before its frontier).
TEST(LocalAgreementStreamProcessor, CutsAudioThatTwoPassesHeardNothingIn) {
  struct Case {
    int32_t threshold_ms;
    std::vector<int64_t> retained;  // reported by each pass
  };
  // Pushes of 1000, 100, 500, 500, 500 ms: the passes hear "a" twice (committing it), then
  // nothing three times.
  const std::vector<Case> cases = {
      {500, {0, 0, 0, 1600, 2100}},
      {2100, {0, 0, 0, 0, 2100}},  // the fourth pass holds 2100 ms: not past the threshold
      {5000, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold_ms);
    Rig rig(Params(c.threshold_ms));
    const Pass words{{{"a", 500}}, {600}};
    rig.engine.passes = {words, words, Pass{}, Pass{}, Pass{}};
    for (size_t ms : {1000, 100, 500, 500, 500}) ASSERT_EQ(rig.Push(ms).code, 0);
    ASSERT_EQ(rig.outputs.size(), 5u);
    EXPECT_EQ(rig.outputs[1].incremental_transcript, " a");
    int64_t frontier = 0;
    for (size_t i = 0; i < c.retained.size(); ++i) {
      const FlatTimelineLiveMetrics& m = rig.outputs[i].live_metrics;
      EXPECT_EQ(m.retained_audio_start_timestamp_ms, c.retained[i]) << i;
      EXPECT_GE(m.last_committed_timestamp_ms, frontier) << i;
      frontier = *m.retained_audio_start_timestamp_ms;
    }
  }
}

// After speech, a pass that finds just what the pass before it found confirms that pass; once
// the audio it heard runs on for more than the threshold, and at least a second, past the last
// segment, the held-back unit is final: committed, and the audio cut where that pass's ended.
// The committed text is not heard again, so units repeating it later are new speech, kept
// though they come within the repeat gap; and the prompt carries all of the committed text.
TEST(LocalAgreementStreamProcessor, CommitsHeldBackUnitsOnceSilenceFollowsThem) {
  struct Case {
    int32_t threshold_ms;
    size_t settling_pass;  // passes run after a second of audio each
  };
  for (const Case& c : std::vector<Case>{{0, 2}, {500, 2}, {1500, 3}, {2500, 4}}) {
    SCOPED_TRACE(c.threshold_ms);
    LocalAgreementProcessorParams params = Params(c.threshold_ms);
    params.agreed_holdback_units = 1;
    params.cutoff_lookback_ms = 100;
    params.dedup_max_gap_ms = 5000;
    params.dedup_max_units = 4;
    Rig rig(params);
    const Pass said{{{"a", 400}, {"b", 900}}, {900}};
    const Pass again{{{"a", 200}, {"b", 300}}, {300}};
    rig.engine.passes.assign(c.settling_pass + 1, said);
    rig.engine.passes.insert(rig.engine.passes.end(), {again, again});
    for (size_t i = 0; i < c.settling_pass + 3; ++i) ASSERT_EQ(rig.Push(1000).code, 0);
    ASSERT_EQ(rig.outputs.size(), c.settling_pass + 3);
    const int64_t cut = static_cast<int64_t>(c.settling_pass) * 1000;
    for (size_t i = 0; i <= c.settling_pass; ++i) {
      const InternalIncrementalStreamResult& out = rig.outputs[i];
      const bool settles = i == c.settling_pass;
      EXPECT_EQ(out.incremental_transcript, i == 1 ? " a" : settles ? " b" : "") << i;
      EXPECT_EQ(out.speculative_transcript, i == 0 ? " a b" : settles ? "" : " b") << i;
      EXPECT_EQ(out.live_metrics.retained_audio_start_timestamp_ms, settles ? cut : 0) << i;
    }
    EXPECT_EQ(rig.engine.prompts[c.settling_pass + 1], (std::vector<int32_t>{'a', 'b'}));
    EXPECT_EQ(rig.outputs[c.settling_pass + 1].live_metrics.retained_audio_start_timestamp_ms, cut);
    ASSERT_EQ(rig.processor.finish({FinishMode::Flush}).code, 0);
    std::string text;
    for (const InternalIncrementalStreamResult& out : rig.outputs) {
      text += out.incremental_transcript;
    }
    EXPECT_EQ(text, " a b a b");
  }
}

TEST(LocalAgreementStreamProcessor, DropsTranscriptionsReachingPastTheBuffer) {
  for (const auto& [last_end, accepted] :
       std::vector<std::pair<int64_t, bool>>{{5200, true}, {5201, false}}) {
    LocalAgreementProcessorParams params = Params(100000);
    params.beyond_buffer_timestamp_tolerance_ms = 200;
    Rig rig(params);
    rig.engine.passes = {Pass{{{"a", 1000}}, {last_end}}};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(rig.Push(5000).code, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.outputs[0].speculative_transcript, accepted ? " a" : "");
    EXPECT_EQ(out, accepted ? ""
                            : "[LocalAgreementState] Dropping update: last segment ends at 5201ms "
                              "but buffer ends at 5000ms (tolerance: 200ms)\n");
  }
}

TEST(LocalAgreementStreamProcessor, FinishCommitsTheHypothesisOnce) {
  Rig rig(Params(100000));
  rig.engine.passes = {Pass{{{"a", 100}, {"b", 200}}, {200}}};
  ASSERT_EQ(rig.Push(300).code, 0);
  ASSERT_EQ(rig.processor.finish({FinishMode::HardStop}).code, 0);
  ASSERT_EQ(rig.outputs.size(), 2u);
  EXPECT_EQ(rig.outputs[1].incremental_transcript, " a b");
  EXPECT_EQ(rig.outputs[1].speculative_transcript, "");
  EXPECT_EQ(rig.outputs[1].live_metrics.last_committed_timestamp_ms, 300);
  ASSERT_EQ(rig.processor.finish({FinishMode::Flush}).code, 0);
  EXPECT_EQ(rig.outputs.size(), 2u);
}

// The stream callback throws on the result whose retained start announces a cut: the cut still
// happens, so the next pass is not refused for reaching behind the reconciler's frontier.
TEST(LocalAgreementStreamProcessor, CutsEvenWhenTheCallbackThrows) {
  auto engine = std::make_unique<ScriptedWords>();
  const Pass pass{{{"a", 1000}, {"b", 7500}, {"z", 9900}}, {3000, 7000, 9000}};
  Pass changed = pass;
  changed.words.back().first = "y";
  engine->passes = {pass, changed, Pass{{{"c", 500}}, {1000}}};
  StreamProcessorFactory factory(*engine);
  int results = 0;
  std::vector<std::string> errors;
  LocalAgreementProcessorParams params = Params(1000);
  StreamPipeline pipeline(
      {params, {}},
      [&](const StreamResult& r) {
        if (const auto* e = std::get_if<StreamError>(&r)) errors.push_back(e->error_message);
        if (++results == 2) throw std::runtime_error("host is busy");
      },
      factory);
  pipeline.addAudioChunk(testing::StreamChunk(160000, 0));
  EXPECT_THROW(pipeline.addAudioChunk(testing::StreamChunk(1600, 160000)), std::runtime_error);
  pipeline.addAudioChunk(testing::StreamChunk(1600, 161600));
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(pipeline.isHealthy());
  EXPECT_EQ(results, 3);
}

TEST(LocalAgreementStreamProcessor, RefusesBadChunksAndWarnsOfTimelines) {
  LocalAgreementProcessorParams params = Params(1000);
  params.timeline_params = LocalAgreementTimelineParams{"/tmp/timeline.json"};
  ScriptedWords engine;
  ::testing::internal::CaptureStderr();
  LocalAgreementStreamProcessor processor(engine, params);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Timeline requested but this build does not support timeline collection\n");
  EXPECT_EQ(processor.addAudioChunk(nullptr).message, "Empty audio chunk received");
  EXPECT_EQ(processor
                .addAudioChunk(std::make_unique<OwnedProcessorAudioChunk>(
                    OwnedProcessorAudioChunk{{0.1f}, 48000}))
                .message,
            "PCM sample rate must be 16000 Hz, got 48000 Hz");
}

// Over the real runtime, one pass per chunk, with cuts behind committed sentences: the passes
// after a cut start at a word, and the committed text still reads as the offline
// transcription, spaces included. (A first word without its space also broke agreement by text
// across the cut, and "world." was committed twice.)
TEST(LocalAgreementStreamProcessor, CommittedTextKeepsTheSpacesBetweenPasses) {
  auto owned = std::make_unique<ExecuTorchEngine>();
  ExecuTorchEngine& engine = *owned;
  AsrEngine asr(std::move(owned));
  const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);
  struct Case {
    size_t chunk;
    UnitizationParams units;
    ComparatorParams comparator;
    int32_t holdback;
  };
  const std::vector<Case> cases = {
      {3200, TokenUnitizationParams{}, TokenIdComparatorParams{}, 1},
      {3200, TokenUnitizationParams{}, TextComparatorParams{true}, 1},
      {4800, TokenUnitizationParams{}, TextComparatorParams{false}, 0},
      {6400, WordUnitizationParams{}, TextComparatorParams{false}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk) + " samples, units " + std::to_string(c.units.index()) +
                 ", comparator " + std::to_string(c.comparator.index()) + ", holdback " +
                 std::to_string(c.holdback));
    ASSERT_EQ(speech.samples.size() % c.chunk, 0u) << "the last pass must see all of the audio";
    LocalAgreementProcessorParams params = Params(500);
    params.transcribe_cadence_ms = static_cast<int32_t>(c.chunk * 1000 / 16000);
    params.cutoff_lookback_ms = 100;
    params.dedup_max_gap_ms = 500;
    params.dedup_max_units = 4;
    params.agreed_holdback_units = c.holdback;
    params.unitization_params = c.units;
    params.comparator_params = c.comparator;
    LocalAgreementStreamProcessor processor(engine, params);
    EXPECT_EQ(testing::CommittedText(processor, speech.samples, c.chunk), speech.offline_text);
  }
}

// Through the facade over the real runtime: the committed text, with the finish, reads as
// the offline transcription.
TEST(LocalAgreementStreamProcessor, ReadsLikeOfflineTranscriptionOverTheRealRuntime) {
  AsrEngine asr;
  const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);
  // A pass runs once 500 ms of audio came in since the last one, and the finish commits what
  // the last pass heard: a second of silence behind the speech makes the last pass hear all of
  // it, however the worker batches the chunks.
  std::vector<float> samples = speech.samples;
  samples.resize(samples.size() + 16000, 0.0f);
  LocalAgreementProcessorParams params = Params(1000);
  params.transcribe_cadence_ms = 500;
  params.cutoff_lookback_ms = 100;
  params.dedup_max_gap_ms = 500;
  params.dedup_max_units = 4;
  params.agreed_holdback_units = 1;
  testing::ResultLog log;
  ASSERT_EQ(asr.streamInit({params, {}}, log.Callback()).code, 0);
  for (size_t offset = 0; offset < samples.size(); offset += 1600) {
    const size_t n = std::min<size_t>(1600, samples.size() - offset);
    ASSERT_EQ(
        asr.streamAddAudioChunk({{samples.begin() + offset, samples.begin() + offset + n}, 16000})
            .code,
        0);
  }
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
  std::string committed;
  for (const StreamResult& r : log.Results()) {
    ASSERT_FALSE(std::holds_alternative<StreamError>(r)) << std::get<StreamError>(r).error_message;
    committed += std::get<IncrementalStreamResult>(r).incremental_transcript;
  }
  EXPECT_EQ(committed, speech.offline_text);
}

}  // namespace
}  // namespace vocarin
