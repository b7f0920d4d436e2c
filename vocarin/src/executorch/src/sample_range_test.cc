/*
 * Checks which sample is named as unusable and in what words. A table fixes the exact message for
 * each kind of bad value and for both edges of the range, and a randomized test checks the
 * reported position in long recordings.
 */
#include "sample_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vocarin {
namespace {

// The tail shared by all messages, kept apart so that the table lists only the part that varies.
constexpr char kRule[] = "; a recording must hold finite samples of magnitude at most 2147483648";

TEST(UnusableSampleReason, NamesTheFirstSampleNoRecordingHolds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The next float above the bound. Floats are 256 apart from 2147483648 upward, so this is
  // 2147483904, the smallest magnitude that must be refused.
  const float past = std::nextafter(kMaxSampleMagnitude, inf);
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string reason;  // empty: every sample is usable
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"full scale and beyond it", {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -32768.0f, 1e-45f}, ""},
      {"the bound itself", {kMaxSampleMagnitude, -kMaxSampleMagnitude}, ""},
      {"NaN", {0.5f, nan}, "sample 1 of 2 is NaN"},
      {"negative NaN", {-nan}, "sample 0 of 1 is NaN"},
      {"signalling NaN", {std::numeric_limits<float>::signaling_NaN()}, "sample 0 of 1 is NaN"},
      {"+Inf", {inf, 0.0f}, "sample 0 of 2 is infinite"},
      {"-Inf", {0.0f, 0.0f, -inf}, "sample 2 of 3 is infinite"},
      {"one step past the bound", {past}, "sample 0 of 1 is 2147483904"},
      {"one step past the negative bound", {-past}, "sample 0 of 1 is -2147483904"},
      {"3e38", {3e38f}, "sample 0 of 1 is 3e+38"},
      {"the largest float", {std::numeric_limits<float>::max()}, "sample 0 of 1 is 3.4028235e+38"},
      {"the first of several", {1.0f, 1e30f, nan, inf}, "sample 1 of 4 is 1e+30"},
  };
  for (const Case& c : cases) {
    const auto reason = unusableSampleReason(c.samples);
    if (c.reason.empty()) {
      EXPECT_FALSE(reason.has_value()) << c.name << ": " << reason.value_or("");
    } else {
      EXPECT_EQ(reason.value_or("(none)"), c.reason + kRule) << c.name;
    }
  }
}

// Wherever the first bad sample lies among usable ones, it is the one named.
TEST(UnusableSampleReason, FindsTheFirstBadSampleAtAnyPlace) {
  // The fixed seed makes every run draw the same recordings, so a failing round can be repeated.
  std::mt19937 random(53);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -3e38f};
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + random() % 5000;
    std::vector<float> samples(n);
    std::uniform_real_distribution<float> level(-kMaxSampleMagnitude, kMaxSampleMagnitude);
    for (float& s : samples) s = level(random);
    const size_t at = random() % n;
    // The kind of bad value cycles with the round: NaN, infinity, then a finite value out of
    // range.
    samples[at] = bad[round % 3];
    // Scatters NaNs behind the first bad sample, so a scan that reported a later one would be
    // caught.
    for (size_t later = at + 1; later < n; later += 1 + random() % 97) samples[later] = bad[0];
    const auto reason = unusableSampleReason(samples);
    ASSERT_TRUE(reason.has_value()) << "round " << round;
    // Compares only the position and the length; the table above covers the wording of the value.
    EXPECT_TRUE(
        reason->starts_with("sample " + std::to_string(at) + " of " + std::to_string(n) + " is "))
        << *reason;
  }
}

}  // namespace
}  // namespace vocarin
