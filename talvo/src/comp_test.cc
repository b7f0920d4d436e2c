/*
 * Exercises the compressor, limiter and gain stages, the chain that runs them in order, and the
 * wrapper that hides the chain's delay. The tests build processors through the config factories at
 * one shared sample rate, run synthetic signals through them in place, and check the result
 * against the input, a closed-form gain, the ceiling or a second run. Processors carry envelope,
 * gain and delay line from call to call, so each independent run needs a freshly built one. Exact
 * equality is asserted where the same float operations must repeat, and a tolerance where rounding
 * may differ.
 */
#include "comp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace talvo::comp {
namespace {

// 24 samples per millisecond, so look-aheads in whole milliseconds are whole sample counts: 5 ms
// is 120 samples.
constexpr uint32_t kRate = 24000;

// The generator is seeded by the caller, so a test sees the same signal on every run and can build
// a reference from it.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Returns 0 for an empty span. A NaN is skipped, because std::max keeps its first argument when
// the comparison is false, so NaNs have to be counted separately.
float max_abs(std::span<const float> v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(Chain, EmptyListPassesSamplesUnchangedWithoutDelay) {
  Chain chain = Chain::from_modules({}, kRate);
  std::vector<float> v = {0.5f, -2.0f, 0.0f, 1e-30f};
  const std::vector<float> before = v;
  chain.process(v);
  EXPECT_EQ(v, before);
  EXPECT_EQ(chain.lookahead(), 0u);
}

TEST(Chain, BuildsEachStageFromItsConfiguration) {
  const std::vector<ModuleConfig> configs = {
      GainConfig{6},
      LimiterConfig{.lookahead_ms = 5, .ceiling_db = -1, .release_ms = 50},
      LimiterConfig{.lookahead_ms = 0, .ceiling_db = 1, .release_ms = 50},
      CompressorConfig{.threshold_db = -20, .ratio = 0.5f, .release_ms = 100, .lookahead_ms = 2},
      CompressorConfig{.ratio = std::numeric_limits<float>::quiet_NaN(),
                       .lookahead_ms = std::numeric_limits<float>::quiet_NaN()},
      LimiterConfig{.lookahead_ms = -3},
  };
  Chain chain = Chain::from_modules(configs, kRate);
  auto m = chain.modules();
  ASSERT_EQ(m.size(), configs.size());
  // 10^(0.05 * 6) = 10^0.3, about 1.995.
  EXPECT_FLOAT_EQ(std::get<Gain>(m[0]).factor(), 1.9952623f);
  EXPECT_EQ(std::get<Limiter>(m[1]).lookahead(), 120u);
  EXPECT_FLOAT_EQ(std::get<Limiter>(m[1]).ceiling(), 0.8912509f);
  EXPECT_FLOAT_EQ(std::get<Limiter>(m[2]).ceiling(), 0.8912509f) << "+1 dB means -1 dB";
  const auto& c = std::get<Compressor>(m[3]);
  EXPECT_EQ(c.lookahead(), 48u);
  EXPECT_EQ(c.ratio(), 1.0f) << "a ratio below 1 is raised to 1";
  // attack_ms is left at its default of 0, which gives a coefficient of 0: the envelope jumps
  // straight to a louder level.
  EXPECT_EQ(c.attack_coef(), 0.0f);
  // 100 ms is 2400 samples, hence e^(-1/2400).
  EXPECT_NEAR(c.release_coef(), 0.99958f, 1e-5f);
  EXPECT_FLOAT_EQ(c.release_coef(), std::exp(-1.0f / 2400.0f));
  // The NaN needs its own check in from_config: std::max(NaN, 1) would return the NaN.
  EXPECT_EQ(std::get<Compressor>(m[4]).ratio(), 1.0f);
  EXPECT_EQ(std::get<Compressor>(m[4]).lookahead(), 0u);
  EXPECT_EQ(std::get<Limiter>(m[5]).lookahead(), 0u);
  EXPECT_EQ(chain.lookahead(), 120u + 48u) << "gains and undelayed stages add nothing";
}

TEST(Chain, ChunkBoundariesDoNotChangeTheOutput) {
  const std::vector<ModuleConfig> configs = {
      CompressorConfig{-18, 3, 5, 80, 2, true},
      GainConfig{9},
      LimiterConfig{5, -1, 60},
  };
  const std::vector<float> input = noise(9000, 1.5f, 7);
  std::vector<float> whole = input;
  Chain::from_modules(configs, kRate).process(whole);

  Chain chain = Chain::from_modules(configs, kRate);
  std::vector<float> chunked = input;
  std::span<float> rest(chunked);
  // The sizes cover an empty chunk, a single sample and one (7) shorter than both look-aheads (48
  // and 120 samples). They add up to 4928, leaving 4072 samples for the final call.
  for (std::size_t n : {0u, 1u, 1920u, 7u, 3000u}) {
    chain.process(rest.first(n));
    rest = rest.subspan(n);
  }
  chain.process(rest);
  EXPECT_EQ(chunked, whole);

  // Each stage runs over the whole chunk before the next.
  std::vector<float> staged = input;
  Compressor::from_config(kRate, std::get<CompressorConfig>(configs[0])).process(staged);
  Gain::from_config(std::get<GainConfig>(configs[1])).process(staged);
  Limiter::from_config(kRate, std::get<LimiterConfig>(configs[2])).process(staged);
  EXPECT_EQ(staged, whole);
}

TEST(Limiter, NeverLetsASampleAboveTheCeiling) {
  struct Case {
    const char* name;
    LimiterConfig config;
    std::vector<float> input;
  };
  std::vector<float> impulse(400, 0.0f);
  // With a 120-sample look-ahead the impulse leaves the delay line at output 270, when the line's
  // contents no longer include it. With instant release the gain would already be back at 1 there,
  // so this case depends on process() also counting the outgoing sample in the peak.
  impulse[150] = 2.0f;
  std::vector<float> bursts = noise(6000, 0.2f, 3);
  // Raises 100 samples from at most 0.2 to at most 8, far over the ceiling, with quiet signal on
  // both sides for the gain to recover in.
  for (std::size_t i = 1000; i < 1100; ++i) bursts[i] *= 40.0f;
  bursts[4000] = -1e6f;
  const std::vector<Case> cases = {
      {"no look-ahead", {0, -1, 50}, noise(5000, 8.0f, 1)},
      {"no look-ahead, instant release", {0, 1, 0}, bursts},
      {"look-ahead, impulse in silence, instant release", {5, -1, 0}, impulse},
      {"look-ahead, impulse in silence", {5, -1, 50}, impulse},
      {"look-ahead, bursts", {5, -1, 20}, bursts},
      {"long look-ahead, bursts", {100, -3, 0}, bursts},
  };
  for (const Case& c : cases) {
    Limiter lim = Limiter::from_config(kRate, c.config);
    std::vector<float> out = c.input;
    lim.process(out);
    EXPECT_LE(max_abs(out), lim.ceiling()) << c.name;
  }
}

// The ceiling holds exactly, not within a rounding step: every input level against every
// ceiling, and random signals, with and without look-ahead.
TEST(Limiter, NoSampleExceedsTheCeilingEvenByOneStep) {
  std::vector<float> levels;
  // Steps of 1.37 percent across seven octaves give many different mantissas, and so many
  // different roundings of ceiling / peak and of its product with the peak.
  for (float a = 0.5f; a < 64.0f; a *= 1.0137f) levels.push_back(a);
  for (float a : {1.1f, 1.0f, 2.0f, 3.0f, 1e-30f, 1e30f, std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::denorm_min()}) {
    levels.push_back(a);
  }
  std::vector<float> steps;  // each level and its neighbours, both signs, one after the other
  for (float a : levels) {
    // Stepping towards 1e38 rather than infinity keeps the largest float finite: its neighbour
    // there is the next one down. The lower neighbour of the smallest denormal is 0, so zeros are
    // covered too.
    for (float b : {std::nextafter(a, 0.0f), a, std::nextafter(a, 1e38f)}) {
      steps.push_back(b);
      steps.push_back(-b);
    }
  }
  std::mt19937 gen(20251216);
  std::uniform_real_distribution<float> log_amp(-3.0f, 3.0f);
  std::vector<float> random(96000);
  // The exponent is uniform, so magnitudes spread evenly on a log scale from 0.001 to 1000 and the
  // gain keeps dropping and recovering.
  for (float& x : random) x = std::pow(10.0f, log_amp(gen)) * (gen() % 2 ? 1.0f : -1.0f);
  int over = 0;
  // 0 dB gives a ceiling of exactly 1, and +1 dB the same ceiling as -1 dB, since the sign is
  // dropped.
  for (float ceiling_db : {-1.0f, 1.0f, -0.1f, -3.0f, -6.0f, -12.5f, 0.0f, -0.001f, -60.0f}) {
    for (float lookahead_ms : {0.0f, 0.5f, 5.0f}) {
      for (float release_ms : {0.0f, 50.0f}) {
        for (const std::vector<float>* input : {&steps, &random}) {
          Limiter lim = Limiter::from_config(kRate, {lookahead_ms, ceiling_db, release_ms});
          std::vector<float> out = *input;
          lim.process(out);
          for (std::size_t i = 0; i < out.size(); ++i) {
            // The increment runs only for a sample over the ceiling, so `over` counts all of them
            // while just the first five are printed.
            if (std::fabs(out[i]) > lim.ceiling() && ++over <= 5) {
              ADD_FAILURE() << "ceiling " << ceiling_db << " dB, look-ahead " << lookahead_ms
                            << " ms, release " << release_ms << " ms, "
                            << (input == &steps ? "level steps" : "random") << ": output " << i
                            << " is " << out[i] << " over " << lim.ceiling();
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(over, 0);
}

TEST(Limiter, DelaysByItsLookAheadAndLeavesQuietSignalsAlone) {
  Limiter lim = Limiter::from_config(kRate, {5, -1, 50});
  ASSERT_EQ(lim.lookahead(), 120u);
  std::vector<float> in = noise(1000, 0.5f, 5);
  // Shifts the range to about -0.2 to 0.8, under the ceiling of 0.891. The target gain is then 1
  // throughout, and smoothing from 1 to 1 stays exactly 1, which is why the delayed samples can be
  // compared for equality.
  for (float& x : in) x += 0.3f;  // never zero, never above the ceiling
  std::vector<float> out = in;
  lim.process(out);
  for (std::size_t i = 0; i < 120; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (std::size_t i = 120; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 120]) << i;
}

// The gain a compressor settles at for a level `db`, threshold `t` and ratio `r`.
float static_gain(float db, float t, float r) {
  // For 0 dB, threshold -20 and ratio 4: (1/4 - 1) * 20 * 0.05 = -0.75, and 10^-0.75 is the
  // 0.17782794 that other tests expect.
  return db > t ? std::pow(10.0f, (1.0f / r - 1.0f) * (db - t) * 0.05f) : 1.0f;
}

// With both coefficients 0 the envelope equals the detector value of the current sample. In RMS
// mode the root undoes the square, so one expected value serves both modes.
TEST(Compressor, InstantTimesFollowTheDetectorSampleBySample) {
  for (bool rms : {false, true}) {
    Compressor comp = Compressor::from_config(kRate, {-20, 4, 0, 0, 0, rms});
    const std::vector<float> in = {1.0f, 0.01f, -0.5f, 0.05f, 0.2f, -1.0f, 0.0f};
    std::vector<float> out = in;
    comp.process(out);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const float level = std::fabs(in[i]);
      // The 1e-20 keeps the logarithm finite for the zero sample: it reads as -400 dB, below the
      // threshold, so the gain is 1.
      const float want = in[i] * static_gain(20.0f * std::log10(level + 1e-20f), -20, 4);
      EXPECT_NEAR(out[i], want, 1e-6f) << "rms " << rms << " sample " << i;
    }
  }
}

TEST(Compressor, SettlesAtTheStaticGainForAConstantInput) {
  for (bool rms : {false, true}) {
    Compressor comp = Compressor::from_config(kRate, {-20, 4, 5, 50, 0, rms});
    // Two seconds is 400 attack time constants of 120 samples, ample for the envelope to climb
    // from 0 to 1.
    std::vector<float> v(48000, 1.0f);
    comp.process(v);
    EXPECT_NEAR(v.back(), 0.17782794f, 1e-5f) << "rms " << rms;
  }
  Compressor one = Compressor::from_config(kRate, {-20, 0.5f, 0, 0, 0, false});
  std::vector<float> loud = noise(2000, 4.0f, 9);
  std::vector<float> out = loud;
  one.process(out);
  // Ratio 1 makes the slope 0, and pow(10, 0) is exactly 1, so even samples above the threshold
  // come back bit for bit.
  EXPECT_EQ(out, loud) << "ratio 0.5 acts as 1: unity gain at every level";
}

TEST(Compressor, AppliesTheNewestSamplesGainToTheDelayedSample) {
  // 1 ms look-ahead at 24 kHz: 24 samples. A loud sample at 50 lowers the gain of the sample
  // that leaves the line at the same moment, input 26, while input 25 still passes unchanged.
  Compressor comp = Compressor::from_config(kRate, {-20, 4, 0, 0, 1, false});
  ASSERT_EQ(comp.lookahead(), 24u);
  // 0.05 is about -26 dB, below the -20 dB threshold, so only the loud sample triggers any gain
  // reduction.
  std::vector<float> v(100, 0.05f);
  v[50] = 1.0f;
  comp.process(v);
  for (std::size_t i = 0; i < 24; ++i) ASSERT_EQ(v[i], 0.0f);
  EXPECT_NEAR(v[49], 0.05f * static_gain(20 * std::log10(0.05f), -20, 4), 1e-7f);
  EXPECT_NEAR(v[50], 0.05f * 0.17782794f, 1e-6f);
}

// One NaN or infinite sample must not switch the chain off: the samples after it are still
// compressed to the static gain and limited.
TEST(Chain, ABadSampleDoesNotDisableCompression) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    for (bool rms : {false, true}) {
      for (float lookahead_ms : {0.0f, 1.0f}) {
        const std::vector<ModuleConfig> configs = {
            CompressorConfig{-20, 4, 5, 50, lookahead_ms, rms},
            LimiterConfig{lookahead_ms, -1, 50},
        };
        Chain chain = Chain::from_modules(configs, kRate);
        std::vector<float> v(48000, 1.0f);
        v[1000] = bad;
        chain.process(v);
        std::size_t non_finite = 0;
        for (float x : v) non_finite += !std::isfinite(x);
        const std::string row = "bad " + std::to_string(bad) + ", rms " + std::to_string(rms) +
                                ", look-ahead " + std::to_string(lookahead_ms);
        // An infinite sample drives the limiter's gain to ceiling / infinity = 0, and infinity
        // times 0 leaves as NaN, still one non-finite output. Finite samples sharing its
        // look-ahead window are muted to 0, and the gain then recovers with the release time. A
        // NaN fails the peak comparisons and leaves the gain alone.
        EXPECT_LE(non_finite, 1u) << row << ": only the bad sample itself may be non-finite";
        EXPECT_NEAR(v.back(), 0.17782794f, 1e-5f) << row;
        // With both look-aheads the bad sample leaves the chain 48 samples late, at 1048, so it
        // lies well before this range.
        std::vector<float> later(v.begin() + 2000, v.end());
        EXPECT_LE(max_abs(later), 0.8912509f) << row;
      }
    }
  }
}

// A finite sample whose square overflows counts as the largest level: the RMS envelope stays
// finite and releases from there, so compression returns to the static gain (an infinite
// envelope would stay infinite and silence the stream for good).
TEST(Compressor, AnOverflowingSquareReleasesLikeTheLargestLevel) {
  for (float huge : {1e30f, -std::numeric_limits<float>::max()}) {
    Compressor comp = Compressor::from_config(kRate, {-20, 4, 5, 50, 0, true});
    // The length matters: the envelope jumps to about 3e36 and needs some 84 release time
    // constants of 1200 samples, over four seconds, to fall back to 1.
    std::vector<float> v(10 * kRate, 1.0f);
    v[1000] = huge;
    comp.process(v);
    std::size_t non_finite = 0;
    for (float x : v) non_finite += !std::isfinite(x);
    EXPECT_EQ(non_finite, 0u) << huge;
    EXPECT_NEAR(v.back(), static_gain(0.0f, -20, 4), 1e-5f) << huge;
  }
}

// The output end of a stream hides the chain's delay: decoded chunks of 1920 samples.
TEST(DelayCompensated, DropsTheLookAheadAtTheStartAndReturnsItAtTheEnd) {
  struct Case {
    float lookahead_ms;
    std::size_t chunks;
    std::size_t chunk;
    std::vector<std::size_t> want_sizes;  // each process(), then flush()
  };
  // A 100 ms look-ahead owes 2400 samples: the first chunk of 1920 is swallowed whole, the second
  // loses the remaining 480 and keeps 1440, and flush() returns 2400. With a single chunk of 1000,
  // 1400 are still owed at the end, so flush() runs 2400 zeros, drops 1400 and returns 1000. In
  // each row the sizes add up to the input length.
  const std::vector<Case> cases = {
      {5, 3, 1920, {1800, 1920, 1920, 120}},
      {100, 3, 1920, {0, 1440, 1920, 2400}},
      {100, 1, 1000, {0, 1000}},
      {0, 2, 1920, {1920, 1920, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<ModuleConfig> configs = {LimiterConfig{c.lookahead_ms, -1, 50}};
    // Amplitude 2 exceeds the ceiling, so the limiter's gain is moving and the comparison covers
    // its state across chunks and flush(), not just the delay.
    const std::vector<float> input = noise(c.chunks * c.chunk, 2.0f, 11);
    DelayCompensated out(Chain::from_modules(configs, kRate));
    std::vector<std::size_t> sizes;
    std::vector<float> delivered;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      // Each chunk is a copy of its own because process() shortens the vector it is given.
      std::vector<float> chunk(input.begin() + i * c.chunk, input.begin() + (i + 1) * c.chunk);
      out.process(chunk);
      sizes.push_back(chunk.size());
      delivered.insert(delivered.end(), chunk.begin(), chunk.end());
    }
    const std::vector<float> tail = out.flush();
    sizes.push_back(tail.size());
    delivered.insert(delivered.end(), tail.begin(), tail.end());
    EXPECT_EQ(sizes, c.want_sizes) << c.lookahead_ms << " ms";

    // Time-aligned: what the chain makes of the input followed by silence, less its delay.
    Chain ref = Chain::from_modules(configs, kRate);
    std::vector<float> padded = input;
    // Appends as much silence as flush() feeds the chain, so the reference pushes out the same
    // tail in one call.
    padded.resize(input.size() + ref.lookahead(), 0.0f);
    ref.process(padded);
    EXPECT_EQ(delivered, std::vector<float>(padded.begin() + ref.lookahead(), padded.end()))
        << c.lookahead_ms << " ms";
  }
}

}  // namespace
}  // namespace talvo::comp
