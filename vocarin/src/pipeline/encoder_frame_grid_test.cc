#include "encoder_frame_grid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "executorch_engine.h"
#include "pipeline_test_util.h"

namespace vocarin {
namespace {

// The engine's report of frame `f`: (seconds per frame x f) x 1000, truncated.
int64_t ReportedMs(double seconds_per_frame, int64_t f) {
  return static_cast<int64_t>((seconds_per_frame * static_cast<double>(f)) * 1000.0);
}

// Every frame's reported time maps back to the frame's first sample, also where the report is
// a millisecond short (frame 803 of 80 ms is reported as 64239 ms).
TEST(EncoderFrameGrid, MapsReportedTimesToTheirFramesFirstSample) {
  struct Case {
    ParakeetModelMetadata meta;
    int64_t frame_samples;
  };
  auto meta = [](double stride, int64_t sub) {
    ParakeetModelMetadata m;
    m.sample_rate = 16000;
    m.window_stride = stride;
    m.encoder_subsampling_factor = sub;
    return m;
  };
  const std::vector<Case> cases = {
      {meta(0.01, 8), 1280}, {meta(0.01, 4), 640}, {meta(0.02, 8), 2560}, {meta(0.01, 1), 160}};
  for (const Case& c : cases) {
    const auto [made, geometry] = encoderFrameGeometry(c.meta);
    ASSERT_EQ(made.code, 0) << made.message;
    ASSERT_EQ(geometry.frame_samples, c.frame_samples);
    const EncoderFrameGrid grid(geometry);
    int short_reports = 0;
    for (int64_t f = 0; f <= 200000; ++f) {
      const int64_t ms = ReportedMs(geometry.seconds_per_frame, f);
      short_reports += ms * 16 != f * c.frame_samples;
      ASSERT_EQ(grid.sampleAt(ms), f * c.frame_samples) << "frame " << f;
    }
    EXPECT_GT(short_reports, 0) << c.frame_samples;
    EXPECT_EQ(grid.wholeFrames(3 * c.frame_samples - 1), 2 * c.frame_samples);
    EXPECT_EQ(grid.wholeFrames(3 * c.frame_samples), 3 * c.frame_samples);
  }
  EXPECT_EQ(ReportedMs(0.08, 803), 64239);
}

// Without a Parakeet model a time is its own sample and every sample a boundary.
TEST(EncoderFrameGrid, IsTheModelsOnlyWhileAParakeetModelIsLoaded) {
  ExecuTorchEngine engine;
  testing::FakeOfflineEngine fake;
  for (const EncoderFrameGrid& none :
       {EncoderFrameGrid(), EncoderFrameGrid::of(engine), EncoderFrameGrid::of(fake)}) {
    EXPECT_EQ(none.sampleAt(64239), 64239 * 16);
    EXPECT_EQ(none.wholeFrames(1001), 1001);
  }
  const std::filesystem::path testdata = std::filesystem::path(VOCARIN_TESTDATA);
  ASSERT_EQ(engine.load({(testdata / "parakeet" / "bundle").string(), ""}).code, 0);
  EXPECT_EQ(EncoderFrameGrid::of(engine).sampleAt(64239), 803 * 1280);
  ASSERT_EQ(engine.load({(testdata / "voxtral" / "bundle").string(), ""}).code, 0);
  EXPECT_EQ(EncoderFrameGrid::of(engine).sampleAt(64239), 64239 * 16);
}

}  // namespace
}  // namespace vocarin
