/*
 * Tests the sampler through its public sample call: arg-max at temperature 0, the three logit
 * types, the nucleus cut, and the frequencies and repeatability of random draws. The random tests
 * use fixed seeds, so they give the same result on each run. Logits are rebuilt for each draw,
 * because sampling at a non-zero temperature writes the scaled values back.
 */
#include "executorch/extension/llm/sampler/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "executorch/runtime/core/exec_aten/exec_aten.h"

namespace {

using executorch::aten::BFloat16;
using executorch::aten::Half;
using executorch::extension::llm::Sampler;

TEST(Sampler, TemperatureZeroTakesTheFirstMaximum) {
  struct Row {
    const char* name;
    std::vector<float> logits;
    int32_t expected;
  };
  const std::vector<Row> rows = {
      {"single", {0.5f}, 0},
      {"last", {-3.0f, -2.0f, 7.0f}, 2},
      {"tie", {1.0f, 4.0f, 4.0f, 2.0f}, 1},
      {"all equal", {0.0f, 0.0f, 0.0f}, 0},
      {"negatives", {-5.0f, -1.0f, -1.5f}, 1},
      {"infinity", {1.0f, INFINITY, INFINITY}, 1},
  };
  for (const Row& row : rows) {
    // Top-p and the seed have no effect at temperature 0, since arg-max returns before either is
    // used.
    Sampler sampler(static_cast<int32_t>(row.logits.size()), 0.0f, 0.9f, 1234);
    // A copy, so that the row still holds the original values for the comparison below.
    std::vector<float> logits = row.logits;
    EXPECT_EQ(sampler.sample(logits.data()), row.expected) << row.name;
    EXPECT_EQ(logits, row.logits) << row.name << ": arg-max leaves the logits alone";
  }
}

TEST(Sampler, ReadsHalfAndBFloat16Logits) {
  std::vector<Half> halves = {Half(0.25f), Half(3.0f), Half(3.0f)};
  std::vector<BFloat16> bf16 = {BFloat16(-1.0f), BFloat16(-2.0f), BFloat16(8.0f)};
  // One sampler serves both calls, as the logit type belongs to sample and not to the object.
  Sampler sampler(3, 0.0f, 0.9f, 1);
  EXPECT_EQ(sampler.sample(halves.data()), 1);
  EXPECT_EQ(sampler.sample(bf16.data()), 2);
}

TEST(Sampler, TopPKeepsOnlyTheNucleus) {
  // Token 2 alone holds more than 90% of the probability.
  for (unsigned long long seed = 1; seed < 200; ++seed) {
    // A new sampler per seed tests the first draw of 199 different streams. The other tokens have
    // about 0.00005 each, so token 2 passes 0.9 alone and no coin can select another.
    Sampler sampler(4, 1.0f, 0.9f, seed);
    std::vector<float> logits = {0.0f, 0.0f, 10.0f, 0.0f};
    ASSERT_EQ(sampler.sample(logits.data()), 2) << seed;
  }
}

TEST(Sampler, SamplesInProportionToTheSoftmax) {
  // Probabilities 0.2 / 0.8 (log 4 apart) with top-p 1: plain sampling.
  Sampler sampler(2, 1.0f, 1.0f, 42);
  int ones = 0;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    std::vector<float> logits = {0.0f, std::log(4.0f)};
    // With two tokens the returned index is 0 or 1, so adding it counts the ones.
    ones += sampler.sample(logits.data());
  }
  // The standard deviation of this share is sqrt(0.8 * 0.2 / 4000), about 0.006, so the tolerance
  // spans more than four of them.
  EXPECT_NEAR(static_cast<double>(ones) / draws, 0.8, 0.03);
  // The same seed gives the same sequence.
  Sampler a(5, 0.7f, 0.9f, 7), b(5, 0.7f, 0.9f, 7);
  for (int i = 0; i < 50; ++i) {
    // Separate copies, because each call scales its own logits in place by 1 / 0.7.
    std::vector<float> la = {1, 2, 3, 2, 1}, lb = la;
    ASSERT_EQ(a.sample(la.data()), b.sample(lb.data()));
  }
}

}  // namespace
