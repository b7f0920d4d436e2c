/*
 * Tests timestamp formatting and the three ways of delivering PCM audio to an engine. The delivery
 * tests push 1000 samples at 16000 Hz in 20 ms chunks, which makes chunks of 320, 320, 320 and 40,
 * and read the outcome from the pass lengths a fake engine records. Those lengths are cumulative,
 * since the stream transcribes its full buffer again. Each such test finishes the stream before
 * reading them.
 */
#include "vocarin/stream_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_test_util.h"
#include "vocarin/asr_engine.h"

namespace vocarin {
namespace {

using testing::ScriptedFactory;

TEST(ToTimestamp, FormatsHoursMinutesSecondsAndMilliseconds) {
  // 3723004 ms is 1 h (3600000), 2 min (120000), 3 s (3000) and 4 ms. The last two rows pin hours
  // beyond two digits and a negative input.
  const struct {
    int64_t ms;
    bool comma;
    std::string text;
  } cases[] = {
      {0, false, "00:00:00.000"},          {3723004, true, "01:02:03,004"},
      {3723004, false, "01:02:03.004"},    {59999, false, "00:00:59.999"},
      {360000000, false, "100:00:00.000"}, {-1, false, "00:00:00.-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(toTimestamp(c.ms, c.comma), c.text) << c.ms;
}

TEST(DeliverPcmAudioToStream, RefusesBadRequests) {
  // There is no engine inside and no stream is started, so the last row, a valid request, gets as
  // far as the push and returns the engine's own message. The rows before it are refused by the
  // delivery itself.
  AsrEngine asr(nullptr);
  TranscriptionSignal signal;
  const struct {
    AudioChunkDeliveryRequest request;
    std::vector<float> samples;
    std::string message;
  } cases[] = {
      {{0, SingleChunkDelivery{}, nullptr}, {1.0f}, "Sample rate must be > 0 Hz"},
      {{16000, SingleChunkDelivery{}, nullptr}, {}, "No PCM samples to deliver"},
      {{16000, FixedChunkDelivery{0, false}, nullptr}, {1.0f}, "Chunk duration must be > 0 ms"},
      {{999, FixedChunkDelivery{1, false}, nullptr}, {1.0f}, "Chunk size must be > 0 samples"},
      {{16000, CadenceLockedDelivery{0, &signal}, nullptr}, {1.0f}, "Cadence must be > 0 ms"},
      {{16000, CadenceLockedDelivery{20, nullptr}, nullptr},
       {1.0f},
       "CadenceLocked delivery requires non-null transcription_signal"},
      {{16000, FixedChunkDelivery{20, false}, nullptr}, {1.0f}, "Stream not initialized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliverPcmAudioToStream(asr, c.samples, c.request).message, c.message);
  }
  // Nothing to push is no failure.
  EXPECT_EQ(deliverPcmAudioToStream(asr, {}, {16000, FixedChunkDelivery{20, false}, nullptr}).code,
            0);
  // Nobody notifies `signal` and there is no cancel flag, so this would hang if an empty delivery
  // waited.
  EXPECT_EQ(
      deliverPcmAudioToStream(asr, {}, {16000, CadenceLockedDelivery{20, &signal}, nullptr}).code,
      0);
}

// A full-buffer stream transcribing after every batch, over an engine that records the
// length of every pass; the stream callback notifies `signal` after each result.
struct RecordedStream {
  // A borrowed pointer: `asr` owns the engine after the move, so it is usable as long as `asr`
  // lives.
  testing::FakeOfflineEngine* engine = nullptr;
  std::unique_ptr<AsrEngine> asr;
  TranscriptionSignal signal;
  RecordedStream() {
    auto owned = std::make_unique<testing::FakeOfflineEngine>();
    engine = owned.get();
    asr = std::make_unique<AsrEngine>(std::move(owned));
    // The callback captures `this`, so the object must stay in place while the stream runs.
    EXPECT_EQ(asr->streamInit({FullBufferProcessorParams{0}, {}},
                              [this](const StreamResult&) { signal.notify(); })
                  .code,
              0);
  }
};

// Cumulative pass lengths that fit pushes of 320, 320, 320 and 40 samples, however the worker
// batched them.
bool FitsTheChunks(const std::vector<int64_t>& calls) {
  // The running totals after each push. The index moves forward only, so {320, 960, 1000} fits
  // with one batch merged, while {320, 700, 1000} fails because 700 is no chunk boundary.
  const std::vector<int64_t> ends = {320, 640, 960, 1000};
  size_t i = 0;
  for (int64_t c : calls) {
    while (i < ends.size() && ends[i] != c) ++i;
    if (i == ends.size()) return false;
  }
  // The last pass must cover the whole input, and no pass at all is a failure.
  return !calls.empty() && calls.back() == 1000;
}

TEST(DeliverPcmAudioToStream, CutsFixedChunksOfTheDuration) {
  // Pacing changes the timing of the pushes, not their sizes. Neither setting waits for results,
  // so the worker may merge chunks and an exact list cannot be expected.
  for (bool pace : {false, true}) {
    RecordedStream s;
    const std::vector<float> samples(1000, 0.5f);
    EXPECT_EQ(
        deliverPcmAudioToStream(*s.asr, samples, {16000, FixedChunkDelivery{20, pace}, nullptr})
            .code,
        0);
    ASSERT_EQ(s.asr->streamFinish({FinishMode::Flush}).code, 0);
    const std::vector<int64_t> calls = s.engine->Calls();
    EXPECT_TRUE(FitsTheChunks(calls)) << ::testing::PrintToString(calls);
  }
}

// Each push waits for the result of the previous one, so every chunk is its own pass.
TEST(DeliverPcmAudioToStream, LocksChunksToTheResults) {
  RecordedStream s;
  const std::vector<float> samples(1000, 0.5f);
  EXPECT_EQ(deliverPcmAudioToStream(*s.asr, samples,
                                    {16000, CadenceLockedDelivery{20, &s.signal}, nullptr})
                .code,
            0);
  ASSERT_EQ(s.asr->streamFinish({FinishMode::Flush}).code, 0);
  // An exact list is possible here because delivery also waits after the final 40 samples.
  EXPECT_EQ(s.engine->Calls(), (std::vector<int64_t>{320, 640, 960, 1000}));
}

TEST(DeliverPcmAudioToStream, StopsWhenCancelled) {
  RecordedStream s;
  // Set before the call, so the loop stops ahead of its first push: success is returned and no
  // audio reaches the engine.
  std::atomic<bool> cancel{true};
  const std::vector<float> samples(1000, 0.5f);
  EXPECT_EQ(
      deliverPcmAudioToStream(*s.asr, samples, {16000, FixedChunkDelivery{20, false}, &cancel})
          .code,
      0);
  // A cadence-locked delivery cancelled while it waits for a result that never comes.
  TranscriptionSignal silent;
  // Must be cleared before the thread starts, or the thread's own store could be overwritten.
  cancel = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel = true;
  });
  // The stream notifies `s.signal`, not `silent`, so the delivery stays in its wait after the
  // first chunk until the flag is set.
  EXPECT_EQ(
      deliverPcmAudioToStream(*s.asr, samples, {16000, CadenceLockedDelivery{20, &silent}, &cancel})
          .code,
      0);
  canceller.join();
  ASSERT_EQ(s.asr->streamFinish({FinishMode::Flush}).code, 0);
  // One pass of 320 shows that the first delivery pushed nothing and the second stopped after one
  // chunk.
  EXPECT_EQ(s.engine->Calls(), std::vector<int64_t>{320});
  // The flag is still set and the counter has not moved, so this returns false without waiting.
  EXPECT_FALSE(silent.waitForNext(silent.snapshot(), &cancel));
  silent.notify();
  // The counter is now 1 and differs from 0, so this returns at once even with no cancel flag.
  EXPECT_TRUE(silent.waitForNext(0, nullptr));
}

}  // namespace
}  // namespace vocarin
