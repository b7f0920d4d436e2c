/*
 * Checks the sample buffer's refusals, its trimming and its time conversions at 16 kHz, then the
 * callback rules of the stream processor base class. The trimming test is one sequence on a single
 * buffer, so each expectation depends on the trims before it. The processor test likewise moves
 * from no callback, through a refused null one, to a working one.
 */
#include "flat_audio_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "stream_processor.h"

namespace vocarin {
namespace {

TEST(FlatAudioBuffer, RefusesNonPositiveRatesAndNullData) {
  for (int32_t rate : {0, -5}) {
    try {
      FlatAudioBuffer buffer(rate);
      FAIL() << rate;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "FlatAudioBuffer: sample_rate_hz must be positive, got " + std::to_string(rate));
    }
  }
  FlatAudioBuffer buffer(16000);
  buffer.append(nullptr, 0);
  EXPECT_TRUE(buffer.empty());
  EXPECT_THROW(buffer.append(nullptr, 1), std::invalid_argument);
}

TEST(FlatAudioBuffer, TrimsFromTheFrontAndKeepsAbsolutePositions) {
  FlatAudioBuffer buffer(16000);
  std::vector<float> samples(24000);
  // Each sample's value is its own absolute index, so reading the front sample shows which
  // position is really held there.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  buffer.append(samples.data(), samples.size());
  EXPECT_EQ(buffer.trimToSample(16000), 16000);  // holds flat samples [16000, 24000)
  EXPECT_EQ(buffer.startMs(), 1000);
  EXPECT_EQ(buffer.endMs(), 1500);
  EXPECT_EQ(buffer.lengthMs(), 500);
  EXPECT_EQ(buffer.absoluteTimeMsFromRelativeTimeMs(250), 1250);
  EXPECT_EQ(buffer.trimToTimeMs(900), 0);  // before the start
  // 1200 ms is sample 19200, and 19200 - 16000 = 3200 samples lie before it.
  EXPECT_EQ(buffer.trimToTimeMs(1200), 3200);
  EXPECT_EQ(buffer.startSample(), 19200);
  EXPECT_EQ(buffer.samples().front(), 19200.0f);
  // 5000 ms is sample 80000, past the end, so just the held 24000 - 19200 = 4800 go.
  EXPECT_EQ(buffer.trimToTimeMs(5000), 4800);
  EXPECT_EQ(buffer.startSample(), 24000);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.trimToTimeMs(9000), 0);  // an empty buffer never moves
  EXPECT_EQ(buffer.startSample(), 24000);
  buffer.clear();
  EXPECT_EQ(buffer.startMs(), 0);
  EXPECT_EQ(buffer.samplesFromMs(1), 16);
  // 15 x 1000 / 16000 is below one and truncates to 0.
  EXPECT_EQ(buffer.msFromSamples(15), 0);
}

class BareProcessor : public StreamProcessor {
 public:
  // Emits one output per call without looking at the chunk, which is why the test can pass null.
  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk>) override {
    emitOutputEvent(std::make_unique<ProcessorOutput>());
    return Result(0, "");
  }
  Result finish(const StreamFinishParams&) override { return Result(0, ""); }
};

TEST(StreamProcessor, NeedsAnOutputCallbackBeforeEmitting) {
  BareProcessor processor;
  try {
    (void)processor.addAudioChunk(nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "StreamProcessor output callback not set");
  }
  try {
    // Null is refused when it is set, not later when an output is emitted.
    processor.setOutputCallback(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "StreamProcessor output callback cannot be null");
  }
  int outputs = 0;
  processor.setOutputCallback([&](std::unique_ptr<ProcessorOutput>) { ++outputs; });
  EXPECT_EQ(processor.addAudioChunk(nullptr).code, 0);
  EXPECT_EQ(outputs, 1);
}

}  // namespace
}  // namespace vocarin
