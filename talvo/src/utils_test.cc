/*
 * Checks levelling from two sides. Recordings on disk go through the real meter and are compared
 * with loudness figures from another tool, while synthetic sines go through a fake meter whose
 * answers and failures are fixed, so the exact gain and each early return can be seen. The helpers
 * measure mean and RMS independently of the code under test.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::utils {
namespace {

const std::string kDir = "src/testdata/loudness/";

// Reads raw little-endian 16-bit samples without a header and scales them to -1 up to just below
// 1. A lone last byte fails the two-byte read and is dropped.
std::vector<float> read_s16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::vector<float> out;
  char b[2];
  while (in.read(b, 2)) {
    // The casts to uint8_t stop a negative char from spreading its sign bits over the other byte.
    // Bytes 00 80 give 0x8000, which is -32768 as int16_t and -1.0 after the division.
    const auto v =
        static_cast<int16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// Divides by the size, so the input must not be empty; the recordings test asserts that before it
// gets here.
double mean(std::span<const float> v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double rms(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// A 440 Hz tone on a constant offset. 4800 samples at 24000 Hz last 0.2 s, exactly 88 cycles, so
// the mean is the offset and the mean-free RMS is amplitude / sqrt(2).
std::vector<float> sine(std::size_t n, uint32_t rate, float amplitude, float offset) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = offset + amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
  }
  return v;
}

// The gain in dB that levelling applied, from the mean-free input and the output.
double applied_db(std::span<const float> input, std::span<const float> output) {
  // The offset is taken out of the copy first; left in, it would raise the input's RMS and make
  // the gain look too small.
  std::vector<float> centred(input.begin(), input.end());
  const double m = mean(centred);
  for (float& x : centred) x -= static_cast<float>(m);
  return 20.0 * std::log10(rms(output) / rms(centred));
}

// The recordings' integrated loudness as ffmpeg's ebur128 filter measured it; levelling must
// scale each by -18 LUFS less that figure.
TEST(NormalizeLoudness, LevelsRecordingsToMinus18LufsAsAnIndependentMeterMeasuresThem) {
  std::ifstream goldens(kDir + "loudness_goldens.txt");
  ASSERT_TRUE(goldens) << "run src/testdata/loudness/make_loudness_goldens.sh";
  std::string line;
  int rows = 0;
  while (std::getline(goldens, line)) {
    std::istringstream row(line);
    std::string file;
    uint32_t rate = 0;
    double lufs = 0;
    ASSERT_TRUE(row >> file >> rate >> lufs) << line;
    ++rows;
    const std::vector<float> input = read_s16(kDir + file);
    ASSERT_FALSE(input.empty()) << file;
    std::vector<float> v = input;
    ASSERT_TRUE(normalize_loudness(v, rate).has_value()) << file;
    EXPECT_NEAR(applied_db(input, v), -18.0 - lufs, 0.1) << file;
    EXPECT_NEAR(mean(v), 0.0, 1e-6) << file;
  }
  // Guards against a shortened list, which would otherwise pass with fewer recordings checked, or
  // none.
  EXPECT_EQ(rows, 9);
}

// A meter of fixed answers that can fail at any of its three calls.
class FakeMeter final : public LoudnessMeter {
 public:
  enum class FailAt { kNothing, kOpen, kAddFrames };
  FakeMeter(FailAt fail, std::optional<double> lufs) : fail_(fail), lufs_(lufs) {}

  tensor::Result<void> open(uint32_t) override {
    ++opened;
    if (fail_ == FailAt::kOpen) return base::Unexpected(tensor::Error::Msg("open refused"));
    return {};
  }
  tensor::Result<void> add_frames(std::span<const float> samples) override {
    // Counted before the failure check, so samples offered to a failing call are included.
    fed += samples.size();
    if (fail_ == FailAt::kAddFrames) return base::Unexpected(tensor::Error::Msg("out of memory"));
    return {};
  }
  std::optional<double> integrated() override { return lufs_; }

  int opened = 0;
  std::size_t fed = 0;

 private:
  FailAt fail_;
  std::optional<double> lufs_;
};

TEST(NormalizeLoudness, ScalesByTheMeasuredDistanceToMinus18OrLeavesTheLevelAlone) {
  using FailAt = FakeMeter::FailAt;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<double> lufs;
    float want_gain;  // 1: only the offset removed
  };
  // Gains follow 10^((-18 - lufs) / 20): -24 gives 10^0.3 = 1.995 and -12 gives 10^-0.3 = 0.501.
  // The last four rows have no usable gain, so success with only the offset removed is expected.
  const std::vector<Case> cases = {
      {"-24 LUFS", -24.0, 1.9952623f},
      {"-12 LUFS", -12.0, 0.50118723f},
      {"-18 LUFS", -18.0, 1.0f},
      {"no figure", std::nullopt, 1.0f},
      {"below the gate", -inf, 1.0f},
      {"undefined", std::nan(""), 1.0f},
      {"gain too large for a float", -1000.0, 1.0f},
  };
  const std::vector<float> input = sine(4800, 24000, 0.1f, 0.25f);
  for (const Case& c : cases) {
    FakeMeter meter(FailAt::kNothing, c.lufs);
    std::vector<float> v = input;
    ASSERT_TRUE(normalize_loudness(v, 24000, meter).has_value()) << c.name;
    // Shows that the whole recording reached the meter, so an unchanged level comes from its
    // answer and not from the RMS floor.
    EXPECT_EQ(meter.fed, input.size()) << c.name;
    for (std::size_t i = 0; i < v.size(); ++i) {
      ASSERT_FLOAT_EQ(v[i], (input[i] - 0.25f) * c.want_gain) << c.name << " sample " << i;
    }
  }
}

TEST(NormalizeLoudness, MeterFailuresAreReportedAfterTheOffsetIsRemoved) {
  using FailAt = FakeMeter::FailAt;
  const std::vector<float> input = sine(4800, 24000, 0.1f, -0.5f);
  for (FailAt at : {FailAt::kOpen, FailAt::kAddFrames}) {
    // A loudness of -30 would mean a gain of 12 dB, about 3.98, so scaling after a failure would
    // lift the RMS from 0.071 to about 0.28 and be noticed.
    FakeMeter meter(at, -30.0);
    std::vector<float> v = input;
    auto r = normalize_loudness(v, 24000, meter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Display(), at == FailAt::kOpen ? "open refused" : "out of memory");
    EXPECT_NEAR(mean(v), 0.0, 1e-6);
    EXPECT_NEAR(rms(v), 0.1 / std::sqrt(2.0), 1e-3) << "not scaled";
  }
  // The real meter refuses a sample rate of 0.
  std::vector<float> v = input;
  auto r = normalize_loudness(v, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NEAR(mean(v), 0.0, 1e-6);
}

TEST(NormalizeLoudness, LeavesRecordingsTooQuietOrTooShortToMeasureUnscaled) {
  // This meter refuses to open, so a successful result already means that levelling returned
  // before using it.
  FakeMeter untouched(FakeMeter::FailAt::kOpen, -30.0);
  std::vector<float> empty;
  EXPECT_TRUE(normalize_loudness(empty, 24000, untouched).has_value());

  // A constant signal has a large RMS until its mean is removed, so this also checks that the
  // floor is applied after the offset correction.
  std::vector<float> constant(24000, 0.3f);
  EXPECT_TRUE(normalize_loudness(constant, 24000, untouched).has_value());
  for (float x : constant) ASSERT_EQ(x, 0.0f);

  // A mean-free RMS of 0.001 is below the measuring floor.
  std::vector<float> quiet(24000);
  for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = (i % 2 ? 0.001f : -0.001f) + 0.5f;
  EXPECT_TRUE(normalize_loudness(quiet, 24000, untouched).has_value());
  EXPECT_NEAR(rms(quiet), 0.001, 1e-6);
  EXPECT_NEAR(mean(quiet), 0.0, 1e-6);
  EXPECT_EQ(untouched.opened, 0);

  // 0.2 s is shorter than one 400 ms block of the real meter: no finite figure.
  const std::vector<float> input = sine(4800, 24000, 0.5f, 0.1f);
  std::vector<float> v = input;
  EXPECT_TRUE(normalize_loudness(v, 24000).has_value());
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_FLOAT_EQ(v[i], input[i] - 0.1f) << i;
}

}  // namespace
}  // namespace talvo::utils
