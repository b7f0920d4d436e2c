/*
 * Drives the processor chunk by chunk and checks when it calls the engine, how many samples each
 * call gets and what it emits. Most tests use a fake engine that records the sample count of each
 * call and answers with that count in angle brackets, so a transcript shows how much audio its
 * pass covered. The last test runs a real engine on a speech recording and compares the result
 * with an offline transcription.
 */
#include "full_buffer_stream_processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "executorch_engine.h"
#include "pipeline_test_util.h"
#include "wav_file.h"

namespace vocarin {
namespace {

using testing::FakeOfflineEngine;

// Stores the emitted results in order. The callback captures this object's address, so it must
// stay in place while the processor can emit.
struct Collected {
  std::vector<InternalFullStreamResult> results;
  ProcessorOutputCallback Callback() {
    return [this](std::unique_ptr<ProcessorOutput> out) {
      // std::get throws if the output holds another alternative, so an unexpected kind of output
      // cannot pass unnoticed.
      results.push_back(std::get<InternalFullStreamResult>(std::move(*out)));
    };
  }
};

std::unique_ptr<OwnedProcessorAudioChunk> Chunk(size_t n, int32_t rate = 16000) {
  return std::make_unique<OwnedProcessorAudioChunk>(
      OwnedProcessorAudioChunk{std::vector<float>(n, 0.25f), rate});
}

TEST(FullBufferStreamProcessor, TranscribesTheWholeBufferAtItsCadence) {
  struct Case {
    int32_t cadence_ms;
    int chunks;
    std::vector<int64_t> calls;
  };
  // Calls lists the buffer size at each pass. In the last row two chunks make 640 samples, over
  // the threshold of 480; the third adds only 320 new ones, and the fourth brings the new audio to
  // 640 again, for a pass over 1280.
  const std::vector<Case> cases = {
      {1000, 100, {16000, 32000}},  // the 50th and the 100th chunk of 320 samples
      {0, 3, {320, 640, 960}},
      {-1, 100, {}},
      {30, 4, {640, 1280}},  // 480-sample threshold
  };
  for (const Case& c : cases) {
    FakeOfflineEngine engine;
    FullBufferStreamProcessor processor(engine, {c.cadence_ms});
    Collected out;
    processor.setOutputCallback(out.Callback());
    for (int i = 0; i < c.chunks; ++i) {
      ASSERT_EQ(processor.addAudioChunk(Chunk(320)).code, 0);
    }
    EXPECT_EQ(engine.Calls(), c.calls) << "cadence " << c.cadence_ms;
    ASSERT_EQ(out.results.size(), c.calls.size());
    if (!c.calls.empty()) {
      const InternalFullStreamResult& last = out.results.back();
      EXPECT_EQ(last.full_transcript, "<" + std::to_string(c.calls.back()) + ">");
      // At 16 samples per millisecond, 32000 samples end at 2000 ms.
      EXPECT_EQ(last.live_metrics.last_processed_timestamp_ms, c.calls.back() / 16);
      // The engine hears something in each pass here, so no audio is cut and the buffer still
      // starts at 0.
      EXPECT_EQ(last.live_metrics.retained_audio_start_timestamp_ms, 0);
      EXPECT_EQ(last.live_metrics.audio_buffer_length_ms, c.calls.back() / 16);
      EXPECT_FALSE(last.live_metrics.last_committed_timestamp_ms.has_value());
      EXPECT_TRUE(last.live_metrics.asr_model_call_latency_ms.has_value());
    }
  }
}

TEST(FullBufferStreamProcessor, RefusesBadChunksAndRetriesAfterAFailedPass) {
  FakeOfflineEngine engine;
  // A cadence of 10 ms is 160 samples, so a single chunk of 160 is enough for a pass.
  FullBufferStreamProcessor processor(engine, {10});
  Collected out;
  processor.setOutputCallback(out.Callback());
  EXPECT_EQ(processor.addAudioChunk(nullptr).message, "Empty audio chunk received");
  EXPECT_EQ(processor.addAudioChunk(Chunk(0)).message, "Empty audio chunk received");
  EXPECT_EQ(processor.addAudioChunk(Chunk(160, 8000)).message,
            "PCM sample rate must be 16000 Hz, got 8000 Hz");
  engine.FailWith(Result(1, "model broke"));
  const Result failed = processor.addAudioChunk(Chunk(160));
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.message, "Transcription failed: model broke");
  engine.FailWith(Result(0, ""));
  // These 16 samples alone are below the threshold. The pass runs because the 160 from the failed
  // one still count as new, which makes 176.
  EXPECT_EQ(processor.addAudioChunk(Chunk(16)).code, 0);  // tries again at once
  // The first call got exactly 160 samples, so the refused chunks left nothing in the buffer.
  EXPECT_EQ(engine.Calls(), (std::vector<int64_t>{160, 176}));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].full_transcript, "<176>");
}

// Where two passes in a row hear nothing, the audio the first one heard holds nothing: it is
// dropped, and the transcript of what is kept is the stream's (an open microphone in a quiet
// room keeps flat memory). Once a pass hears something, nothing more is dropped.
TEST(FullBufferStreamProcessor, DropsAudioThatTwoPassesHeardNothingIn) {
  FakeOfflineEngine engine;
  engine.HearNothing(true);
  FullBufferStreamProcessor processor(engine, {100});
  Collected out;
  processor.setOutputCallback(out.Callback());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(processor.addAudioChunk(Chunk(1600)).code, 0);
  engine.HearNothing(false);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(processor.addAudioChunk(Chunk(1600)).code, 0);
  // Pass 2 hears 3200 samples and drops the 1600 that pass 1 heard. Pass 3 gets the other 1600 and
  // a new chunk, 3200 again, and drops up to 3200. From pass 4 on the engine hears something, so
  // the buffer grows by 1600 each time.
  EXPECT_EQ(engine.Calls(), (std::vector<int64_t>{1600, 3200, 3200, 3200, 4800, 6400}));
  const std::vector<int64_t> retained = {0, 100, 200, 200, 200, 200};
  ASSERT_EQ(out.results.size(), retained.size());
  for (size_t i = 0; i < retained.size(); ++i) {
    EXPECT_EQ(out.results[i].live_metrics.retained_audio_start_timestamp_ms, retained[i]) << i;
    // Cuts move the start of the retained audio but not its end, so this rises by 100 ms with each
    // pass.
    EXPECT_EQ(out.results[i].live_metrics.last_processed_timestamp_ms, 100 * (int64_t(i) + 1));
  }
  // The third pass ends at 300 ms and its cut lies at 200 ms, which shows that the metrics are
  // read after the cut.
  EXPECT_EQ(out.results[2].live_metrics.audio_buffer_length_ms, 100);
  EXPECT_EQ(out.results[5].full_transcript, "<6400>");
}

TEST(FullBufferStreamProcessor, FinishEmitsNothingAndStartsOver) {
  // Both modes must act alike, as a flush does not transcribe the pending audio either.
  for (FinishMode mode : {FinishMode::HardStop, FinishMode::Flush}) {
    FakeOfflineEngine engine;
    FullBufferStreamProcessor processor(engine, {100});
    Collected out;
    processor.setOutputCallback(out.Callback());
    ASSERT_EQ(processor.addAudioChunk(Chunk(1000)).code, 0);  // below the cadence
    ASSERT_EQ(processor.finish({mode}).code, 0);
    EXPECT_TRUE(engine.Calls().empty());
    EXPECT_TRUE(out.results.empty());
    // Had the 1000 samples survived the finish, this pass would get 2600 instead of 1600.
    ASSERT_EQ(processor.addAudioChunk(Chunk(1600)).code, 0);
    EXPECT_EQ(engine.Calls(), std::vector<int64_t>{1600});
  }
}

// Passes to the real engine with a cancel landing in the middle of each: cancelling is for
// offline transcriptions, so every pass keeps all of its words.
class CancelDuringPass : public NonStreamingAsrEngine {
 public:
  explicit CancelDuringPass(ExecuTorchEngine& engine) : engine_(engine) {}
  Result load(const LoadParams& params) override { return engine_.load(params); }
  // Forwards without a cancel; only the streaming call below is disturbed.
  Result transcribe(const InternalAudioData& audio, const InternalTranscribeParams& params,
                    InternalSegmentCallback on_segment,
                    TranscriptionProgressCallback on_progress) override {
    return engine_.transcribe(audio, params, std::move(on_segment), std::move(on_progress));
  }
  void cancelTranscription() override { engine_.cancelTranscription(); }
  Result transcribeForStream(const InternalAudioData& audio, const InternalTranscribeParams& params,
                             InternalSegmentCallback on_segment,
                             TranscriptionProgressCallback on_progress) override {
    return engine_.transcribeForStream(
        audio, params,
        [&](InternalTranscribedSegment segment) {
          // Cancels before handing the segment on, while the engine is still inside the call. With
          // several segments the cancel is repeated at each one.
          engine_.cancelTranscription();
          on_segment(std::move(segment));
        },
        std::move(on_progress));
  }

 private:
  ExecuTorchEngine& engine_;
};

TEST(FullBufferStreamProcessor, PassesOverTheRealEngineIgnoreCancels) {
  const std::filesystem::path testdata = std::filesystem::path(VOCARIN_TESTDATA) / "parakeet";
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(testdata / "bundle").string(), ""}).code, 0);
  const ParsedWavFile wav = parseWavFile((testdata / "speech.wav").string());
  ASSERT_EQ(wav.code, 0) << wav.message;

  // The reference text comes from the bare engine, with no cancel involved.
  std::string offline;
  ASSERT_EQ(engine
                .transcribe(NonOwningPCMAudioData{wav.samples.data(), wav.samples.size(), 16000},
                            {}, [&](InternalTranscribedSegment s) { offline += s.text; }, {})
                .code,
            0);
  // An empty reference would prove nothing: with no segments, no cancel would be sent, and two
  // empty texts would compare equal.
  ASSERT_FALSE(offline.empty());

  CancelDuringPass cancelling(engine);
  // A cadence of 0 runs a pass on the first chunk, and that chunk is the whole recording, so one
  // pass hears the same samples as the offline call.
  FullBufferStreamProcessor processor(cancelling, {0});
  Collected out;
  processor.setOutputCallback(out.Callback());
  ASSERT_EQ(processor
                .addAudioChunk(std::make_unique<OwnedProcessorAudioChunk>(
                    OwnedProcessorAudioChunk{wav.samples, 16000}))
                .code,
            0);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].full_transcript, offline);
}

}  // namespace
}  // namespace vocarin
