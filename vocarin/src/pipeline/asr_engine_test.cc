// The AsrEngine facade: its refusals, the conversions of offline transcription, and a live
// stream end to end over the real runtime and the scripted Parakeet program.
#include "vocarin/asr_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "silero_test_util.h"
#include "wav_file.h"

namespace vocarin {
namespace {

using testing::FakeOfflineEngine;
using testing::FakeStreamingEngine;
using testing::ResultLog;

// The second member stays empty, so no voice-activity stage runs unless a test fills in
// `vad_params` afterwards.
StreamInitParams FullBuffer(int32_t cadence_ms = 0) {
  return StreamInitParams{FullBufferProcessorParams{cadence_ms}, {}};
}

// Equal, finite samples that pass the facade's sample check, so what a test provokes comes from
// the count or the rate: zero samples or a second rate is refused.
StreamAudioChunk Samples(size_t n, int32_t rate = 16000) {
  return StreamAudioChunk{std::vector<float>(n, 0.5f), rate};
}

// A null engine is a legal argument, and the facade must answer with a message instead of
// dereferencing it. cancelTranscription returns nothing, so its refusal can be seen only on
// stderr, which is captured around the call.
TEST(AsrEngine, WithoutAnEngineRefusesEverything) {
  AsrEngine asr(nullptr);
  EXPECT_EQ(asr.load({"x", ""}).message, "Engine not initialized");
  EXPECT_EQ(asr.transcribe(PCMAudioData{{1.0f}, 16000}, {}, [](const auto&) {}, {}).message,
            "Engine not initialized");
  ResultLog log;
  EXPECT_EQ(asr.streamInit(FullBuffer(), log.Callback()).message, "Engine not initialized");
  ::testing::internal::CaptureStderr();
  asr.cancelTranscription();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unexpected: Engine not initialized when attempting to cancel transcription. "
            "Performing no-op.\n");
}

// Walks one facade through a stream's whole life: before the start, after a failed start, while
// running and after the finish.
TEST(AsrEngine, RefusesStreamCallsOutOfOrder) {
  auto owned = std::make_unique<FakeOfflineEngine>();
  FakeOfflineEngine& engine = *owned;
  AsrEngine asr(std::move(owned));
  ResultLog log;
  EXPECT_EQ(asr.streamAddAudioChunk(Samples(16)).message, "Stream not initialized");
  EXPECT_EQ(asr.streamFinish({FinishMode::Flush}).message, "Stream not initialized");
  // The null callback is refused while the pipeline is being constructed. The successful
  // streamInit that follows shows that the failure left no half-made stream behind.
  EXPECT_EQ(asr.streamInit(FullBuffer(), nullptr).message,
            "StreamPipeline initialized with an invalid user callback");

  ASSERT_EQ(asr.streamInit(FullBuffer(), log.Callback()).code, 0);
  const Result again = asr.streamInit(FullBuffer(), log.Callback());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.message, "Stream already initialized");
  // The facade's own sample check appends a colon and a reason to this text. The bare message
  // shows that the empty chunk passed that check and was refused further down.
  EXPECT_EQ(asr.streamAddAudioChunk(Samples(0)).message, "Failed to buffer audio chunk");
  EXPECT_EQ(asr.streamAddAudioChunk(Samples(160)).code, 0);
  // The 160 samples accepted just before fixed the stream's rate at 16000, so a chunk at 8000 no
  // longer fits.
  EXPECT_EQ(asr.streamAddAudioChunk(Samples(160, 8000)).message, "Failed to buffer audio chunk");
  EXPECT_EQ(asr.streamFinish({FinishMode::HardStop}).code, 0);
  EXPECT_EQ(asr.streamFinish({FinishMode::HardStop}).message, "Stream not initialized");
  // One call with 160 samples means that neither refused chunk added anything to the audio the
  // engine received.
  EXPECT_EQ(engine.Calls(), std::vector<int64_t>{160});  // the first stream kept working
  EXPECT_EQ(log.Results().size(), 1u);
}

// Every processor kind is named; those the engine cannot serve fail to start with a clear
// message (the native kind with the engine's own refusal).
TEST(AsrEngine, StartsOnlyTheProcessorsItHas) {
  // `streaming_engine` picks which test double stands behind the facade, and `message` is the
  // exact text streamInit must answer.
  struct Case {
    ProcessorParams params;
    bool streaming_engine;
    std::string message;
  };
  // The first case fails on its own default of 0. The native kind appears twice because it can
  // fail in two places: the streaming double offers the interface but refuses the session, while
  // the offline double lacks the interface altogether.
  const std::vector<Case> cases = {
      {NSegmentProcessorParams{}, true, "required_unconfirmed_segments must be > 0, got 0"},
      {ParakeetProcessorParams{}, true,
       "ParakeetStreamProcessor requires a ExecuTorchEngine engine"},
      {NativeStreamProcessorParams{}, true, "no sessions here"},
      {NativeStreamProcessorParams{}, false,
       "NativeStreamProcessor requires a StreamingTranscriptionEngine backend"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<NonStreamingAsrEngine> engine;
    if (c.streaming_engine) {
      engine = std::make_unique<FakeStreamingEngine>();
    } else {
      engine = std::make_unique<FakeOfflineEngine>();
    }
    AsrEngine asr(std::move(engine));
    ResultLog log;
    const Result r = asr.streamInit({c.params, {}}, log.Callback());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, c.message);
    // The refused start must not leave a stream that accepts audio.
    EXPECT_EQ(asr.streamAddAudioChunk(Samples(16)).message, "Stream not initialized");
  }
}

// The fake engine writes the number of samples it received as the segment's text, so three samples
// come back as "<3>". This checks the path into the engine and the path of the segment back out
// together.
TEST(AsrEngine, TranscribeConvertsRecordsBothWays) {
  auto owned = std::make_unique<FakeOfflineEngine>();
  FakeOfflineEngine& engine = *owned;
  AsrEngine asr(std::move(owned));
  std::vector<TranscribedSegment> segments;
  std::vector<double> progress;
  const Result r = asr.transcribe(
      PCMAudioData{{0.1f, 0.2f, 0.3f}, 16000}, TranscribeParams{"vad.pte"},
      [&](const TranscribedSegment& s) { segments.push_back(s); },
      [&](const TranscriptionProgress& p) { progress.push_back(p.progress); });
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "<3>");
  EXPECT_EQ(engine.last_samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(engine.last_params.vad_option, "vad.pte");
  // Only the model path is carried over by the conversion, so the other parameters must still hold
  // their defaults.
  EXPECT_FALSE(engine.last_params.include_tokens);
  EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0}));
  // The null callback has to reach the engine as null for the engine to refuse it; a wrapper
  // around nothing would hide it.
  EXPECT_EQ(asr.transcribe(PCMAudioData{{0.1f}, 16000}, {}, nullptr, nullptr).message,
            "Transcribe failed: transcription callback is null");
  // Nothing is being transcribed at this point: the facade passes a cancel on without asking
  // whether there is work to stop.
  asr.cancelTranscription();
  EXPECT_EQ(engine.cancels.load(), 1);
}

// A live stream over the real runtime: its last full transcript is the offline one.
TEST(AsrEngine, StreamsOverTheRealRuntime) {
  AsrEngine asr;
  // The fixture is made with the same facade the stream then runs on, so the offline text and the
  // streamed text can be compared.
  const testing::SpeechFixture fixture = testing::LoadSpeechFixture(asr);
  const std::vector<float>& speech = fixture.samples;
  const std::string& offline = fixture.offline_text;

  ResultLog log;
  ASSERT_EQ(asr.streamInit(FullBuffer(0), log.Callback()).code, 0);
  // Chunks of 3200 samples are 200 ms at 16 kHz. The minimum below shortens the last one so that
  // the iterators do not run past the end of the speech.
  for (size_t offset = 0; offset < speech.size(); offset += 3200) {
    const size_t n = std::min<size_t>(3200, speech.size() - offset);
    StreamAudioChunk chunk{{speech.begin() + offset, speech.begin() + offset + n}, 16000};
    ASSERT_EQ(asr.streamAddAudioChunk(std::move(chunk)).code, 0);
  }
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
  // Read only after streamFinish has returned, because the checks below need the last entry to be
  // the result of the flush.
  const std::vector<StreamResult> results = log.Results();
  ASSERT_FALSE(results.empty());
  // std::get throws when the result is of another kind, so this line also checks that the stream
  // ended with a full result.
  const auto& last = std::get<FullStreamResult>(results.back());
  EXPECT_EQ(last.full_transcript, offline);
  // Multiplying before dividing keeps the part-seconds: 24000 samples give 1500 ms, whereas
  // dividing first would give 1000.
  EXPECT_EQ(last.live_metrics.last_processed_timestamp_ms,
            static_cast<int64_t>(speech.size()) * 1000 / 16000);
  // This processor sends the whole transcript anew each time and so reports no committed time.
  EXPECT_FALSE(last.live_metrics.last_committed_timestamp_ms.has_value());
}

// The chunked-transducer processor through the whole pipeline: committed pieces add up to the
// offline text, and the reconciler keeps up with the audio the processor lets go.
TEST(AsrEngine, StreamsTransducerStepsOverTheRealRuntime) {
  AsrEngine asr;
  const testing::SpeechFixture fixture = testing::LoadSpeechFixture(asr);
  const std::vector<float>& speech = fixture.samples;
  const std::string& offline = fixture.offline_text;
  ResultLog log;
  ASSERT_EQ(
      asr.streamInit({ParakeetProcessorParams{1000, 320, 320, 10, 160, {}}, {}}, log.Callback())
          .code,
      0);
  // Chunks of 800 samples are 50 ms, a quarter of those in the full-buffer test.
  for (size_t offset = 0; offset < speech.size(); offset += 800) {
    const size_t n = std::min<size_t>(800, speech.size() - offset);
    ASSERT_EQ(
        asr.streamAddAudioChunk({{speech.begin() + offset, speech.begin() + offset + n}, 16000})
            .code,
        0);
  }
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
  std::string committed;
  int64_t previous_commit = 0;
  for (const StreamResult& r : log.Results()) {
    const auto& inc = std::get<IncrementalStreamResult>(r);
    // The pieces are joined with nothing between them, so each must bring its own spacing for the
    // sum to equal the offline text.
    committed += inc.incremental_transcript;
    ASSERT_TRUE(inc.live_metrics.last_committed_timestamp_ms.has_value());
    // A commit time may repeat from one result to the next but must not go back, since committed
    // text is final.
    EXPECT_GE(*inc.live_metrics.last_committed_timestamp_ms, previous_commit);
    previous_commit = *inc.live_metrics.last_committed_timestamp_ms;
  }
  EXPECT_EQ(committed, offline);
  // Sixteen samples make a millisecond at 16 kHz, so the last commit may not lie beyond the end of
  // the audio.
  EXPECT_LE(previous_commit, static_cast<int64_t>(speech.size()) / 16);
}

// streamInit does not ask whether a model is loaded, so the stream opens and the failure appears
// only once audio is transcribed.
TEST(AsrEngine, AStreamOnAnUnloadedEngineFailsOnce) {
  AsrEngine asr;
  ResultLog log;
  ASSERT_EQ(asr.streamInit(FullBuffer(0), log.Callback()).code, 0);
  ASSERT_EQ(asr.streamAddAudioChunk(Samples(1600)).code, 0);
  // This chunk must be accepted even if the first one has already failed by now: the failure is
  // reported through the callback and by streamFinish, not here.
  ASSERT_EQ(asr.streamAddAudioChunk(Samples(1600)).code, 0);
  const Result finished = asr.streamFinish({FinishMode::Flush});
  EXPECT_EQ(finished.code, 1);
  EXPECT_EQ(finished.message, "Transcription failed: Transcribe failed: model not loaded");
  // Two chunks and a flush give several chances to fail, yet the callback may hear of the failure
  // just once.
  EXPECT_EQ(log.Errors(),
            std::vector<std::string>{"Transcription failed: Transcribe failed: model not loaded"});
  EXPECT_EQ(log.Results().size(), 1u);
}

// Speech, a long pause, speech and a pause, through the voice-activity stage: the processor
// hears only the kept audio, and its times come back as stream times.
TEST(AsrEngine, StreamsWithVoiceActivityInStreamTime) {
  // Five blocks of 16384 samples, 1.024 s each: loud, quiet, quiet, loud, quiet.
  std::vector<float> stream(81920);
  for (size_t i = 0; i < stream.size(); ++i) {
    const bool speech = i < 16384 || (i >= 49152 && i < 65536);
    // Loud samples swing between 0.9 and -0.9, while quiet ones stay at or below 0.0006 without
    // being all zero, so the kept padding can be compared sample by sample.
    stream[i] = speech ? (i % 2 ? 0.9f : -0.9f) : 1e-4f * static_cast<float>(i % 7);
  }
  testing::SileroProgramFile vad;
  auto owned = std::make_unique<FakeOfflineEngine>();
  FakeOfflineEngine& engine = *owned;
  AsrEngine asr(std::move(owned));
  ResultLog log;
  StreamInitParams params = FullBuffer(0);
  // Only the model path is set; thresholds and durations are left out and come from the tuning
  // defaults.
  params.vad_params.emplace();
  params.vad_params->model_path = vad.path();
  ASSERT_EQ(asr.streamInit(params, log.Callback()).code, 0);
  // A thousand does not divide 16384, so the edges between loud and quiet fall inside chunks and
  // not between them.
  for (size_t offset = 0; offset < stream.size(); offset += 1000) {
    const size_t n = std::min<size_t>(1000, stream.size() - offset);
    ASSERT_EQ(
        asr.streamAddAudioChunk({{stream.begin() + offset, stream.begin() + offset + n}, 16000})
            .code,
        0);
  }
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);

  // Kept: [0, 17664) and [47872, 66816), each with 80 ms of padding around its speech.
  std::vector<float> kept(stream.begin(), stream.begin() + 17664);
  // 80 ms are 1280 samples. The first piece ends at 16384 + 1280 = 17664; the second runs from
  // 49152 - 1280 = 47872 to 65536 + 1280 = 66816.
  kept.insert(kept.end(), stream.begin() + 47872, stream.begin() + 66816);
  EXPECT_EQ(engine.last_samples, kept);
  EXPECT_TRUE(log.Errors().empty());
  const std::vector<StreamResult> results = log.Results();
  ASSERT_FALSE(results.empty());
  const auto& last = std::get<FullStreamResult>(results.back());
  // The pieces hold 17664 and 18944 samples, 36608 together, which the fake reports as its text.
  EXPECT_EQ(last.full_transcript, "<36608>");
  // This time counts the dropped pause and the next figure does not. They differ by 1888 ms, the
  // 30208 samples between 17664 and 47872.
  EXPECT_EQ(last.live_metrics.last_processed_timestamp_ms, 4176);  // 66816 samples
  EXPECT_EQ(last.live_metrics.audio_buffer_length_ms, 2288);       // flat: 36608 samples
}

// Both stages of a failing load are tried, an empty path refused before a model is made and a path
// the runtime cannot open. Neither may leave a stream behind.
TEST(AsrEngine, AVoiceActivityStageThatCannotLoadOpensNoStream) {
  AsrEngine asr(std::make_unique<FakeOfflineEngine>());
  ResultLog log;
  StreamInitParams params = FullBuffer(0);
  params.vad_params = StreamingVadParams{};
  EXPECT_EQ(asr.streamInit(params, log.Callback()).message, "VAD model_path must not be empty");
  params.vad_params->model_path = "/nonexistent/vad.pte";
  EXPECT_EQ(asr.streamInit(params, log.Callback()).message,
            "ExecuTorch VAD model load failed: Error::AccessFailed");
  EXPECT_EQ(asr.streamAddAudioChunk(Samples(16)).message, "Stream not initialized");
}

}  // namespace
}  // namespace vocarin
