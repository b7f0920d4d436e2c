/*
 * Checks how defaults and per-call options merge, which voice an unnamed call gets, the noise
 * source, and the parsing and checking of devices and quantizations. Most tests run a table of
 * cases through one function and compare values or exact error texts, so rewording a message in
 * the code under test breaks them. No model is loaded: the functions are called directly with
 * small hand-made inputs.
 */
#include "synth_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace talvo::synth {
namespace {

// Covers the precedence of the coefficient (option, then default, then 1.0) together with the
// guidance flag, which is on for a coefficient in force other than 1.0. An option of zero over a
// default of 3.0 must give guidance with 0.0: zero is a value, not an absent option.
TEST(Resolve, FillsDefaultsAndDecidesGuidance) {
  struct Case {
    const char* name;
    std::optional<float> default_coef;
    std::optional<float> option_coef;
    bool guidance;
    float coef;
  };
  const std::vector<Case> cases = {
      {"no coefficient anywhere", std::nullopt, std::nullopt, false, 1.0f},
      {"default coefficient", 2.0f, std::nullopt, true, 2.0f},
      {"default of exactly one", 1.0f, std::nullopt, false, 1.0f},
      {"option of exactly one over a default", 2.0f, 1.0f, false, 1.0f},
      {"option over no default", std::nullopt, 1.5f, true, 1.5f},
      {"option of zero", 3.0f, 0.0f, true, 0.0f},
  };
  for (const Case& c : cases) {
    Defaults d;
    d.cfg_coef = c.default_coef;
    SpeechOptions o;
    o.cfg_coef = c.option_coef;
    auto r = resolve(d, o);
    // Stops before `r->` would read a result that holds an error.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->guidance, c.guidance) << c.name;
    EXPECT_EQ(r->cfg_coef, c.coef) << c.name;
  }
}

// Resolves the same defaults twice, first with empty options and then with overrides. The first
// half also pins the built-in seed, chunk size and temperature, so changing those defaults fails
// here.
TEST(Resolve, OptionsOverrideEachDefault) {
  Defaults d;
  d.voice = "a";
  d.modules = {comp::GainConfig{3}};
  auto plain = resolve(d, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->seed, 4242424242424242ULL);
  EXPECT_EQ(plain->max_chunk_tokens, 50u);
  EXPECT_EQ(plain->temperature, 0.3f);
  EXPECT_EQ(plain->voice, "a");
  EXPECT_EQ(plain->modules.size(), 1u);

  SpeechOptions o;
  o.seed = 7;
  o.max_chunk_tokens = 9;
  o.voice = "b";
  // An engaged but empty chain must remove the default gain stage, which tells "no modules" apart
  // from "not given".
  o.modules = std::vector<comp::ModuleConfig>{};
  // Zero is falsy as a number, so this catches a fallback that tests the value instead of its
  // presence.
  o.temperature = 0.0f;
  auto r = resolve(d, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seed, 7u);
  EXPECT_EQ(r->max_chunk_tokens, 9u);
  EXPECT_EQ(r->voice, "b");
  EXPECT_TRUE(r->modules.empty());
  EXPECT_EQ(r->temperature, 0.0f);
}

// The exact messages also cover the number formatting: shortest digits for -0.5, and fixed
// spellings for NaN and -inf.
TEST(Resolve, RefusesNegativeAndUndefinedTemperatures) {
  const std::vector<std::pair<float, std::string>> bad = {
      {-0.5f, "temperature must be >= 0, got -0.5"},
      {std::numeric_limits<float>::quiet_NaN(), "temperature must be >= 0, got NaN"},
      {-std::numeric_limits<float>::infinity(), "temperature must be >= 0, got -inf"},
  };
  for (const auto& [t, message] : bad) {
    SpeechOptions o;
    o.temperature = t;
    auto r = resolve(Defaults{}, o);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().to_string(), message);
  }
  SpeechOptions zero;
  // Negative zero compares equal to zero, so the sign bit alone must not cause a refusal.
  zero.temperature = -0.0f;
  EXPECT_TRUE(resolve(Defaults{}, zero).has_value());
}

TEST(DefaultVoice, PrefersTheSetVoiceThenDefaultThenTheFirstName) {
  struct Case {
    const char* name;
    std::optional<std::string> set;
    std::vector<std::string> registered;
    std::optional<std::string> expected;
  };
  // The third row relies on `std::map` ordering its keys by byte: "B" (0x42) comes before "a"
  // (0x61), whatever the registration order.
  const std::vector<Case> cases = {
      {"set voice, even unregistered", "zed", {"a", "default"}, "zed"},
      {"one named default", std::nullopt, {"aaa", "default"}, "default"},
      {"first in byte order", std::nullopt, {"b", "B", "a"}, "B"},
      {"nothing registered", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Defaults d;
    d.voice = c.set;
    // The mapped type is irrelevant to `default_voice`, which reads only the keys, so plain ints
    // do.
    std::map<std::string, int> voices;
    for (const auto& n : c.registered) voices[n] = 0;
    EXPECT_EQ(default_voice(d, voices), c.expected) << c.name;
  }
}

// Two sources with equal seeds must agree sample by sample, while a third with another seed must
// part from them somewhere.
TEST(Noise, SameSeedSameSequenceAndInfiniteTemperatureFails) {
  auto a = make_noise(5, 0.3f);
  auto b = make_noise(5, 0.3f);
  auto c = make_noise(6, 0.3f);
  ASSERT_TRUE(a && b && c);
  // Gathered over 16 draws, since a single equal draw from different seeds would not prove the
  // sequences equal.
  bool differs = false;
  for (int i = 0; i < 16; ++i) {
    const float x = (*a)->sample();
    EXPECT_EQ(x, (*b)->sample());
    differs |= x != (*c)->sample();
  }
  EXPECT_TRUE(differs);
  // A zero temperature gives silence of the noise, not an error.
  auto zero = make_noise(5, 0.0f);
  ASSERT_TRUE(zero.has_value());
  // A zero deviation leaves just the mean, 0.
  EXPECT_EQ((*zero)->sample(), 0.0f);
  EXPECT_FALSE(make_noise(5, std::numeric_limits<float>::infinity()).has_value());
}

TEST(DeviceKind, ParsesTrimmedNamesInAnyCase) {
  const std::vector<std::pair<std::string, DeviceKind>> good = {
      {"  metal\t", DeviceKind::kMetal}, {"METAL", DeviceKind::kMetal},
      {"cpu", DeviceKind::kCpu},         {"Auto", DeviceKind::kAuto},
      {"cuda", DeviceKind::kCuda},       {" vulkan", DeviceKind::kVulkan},
  };
  for (const auto& [text, kind] : good) {
    auto d = device_from_str(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, kind) << text;
  }
  // The leading space must survive in the message, which quotes the input before trimming.
  auto gpu = device_from_str(" gpu");
  ASSERT_FALSE(gpu.has_value());
  EXPECT_EQ(gpu.error().to_string(),
            "unknown device ' gpu'; expected auto, cpu, cuda, vulkan or metal");
}

// Checks the names both ways, which also catches a table row out of enum order, then the order of
// the checks in `check_device`.
TEST(Quant, NamesRoundTripAndDeviceChecksComeInOrder) {
  for (const char* name :
       {"q8_0", "q8_1", "q8k", "q6k", "q5_0", "q5_1", "q5k", "q4_0", "q4_1", "q4k"}) {
    auto q = quant_from_name(name);
    ASSERT_TRUE(q.has_value()) << name;
    EXPECT_EQ(quant_name(*q), name);
  }
  EXPECT_EQ(ggml_type(Quant::kQ8_0), tensor::GgmlType::kQ8_0);
  // A prefix of a valid name is not a match.
  EXPECT_FALSE(quant_from_name("q8").has_value());

  struct Case {
    std::optional<Quant> quant;
    DeviceKind device;
    std::string error;  // empty: accepted
  };
  // The cuda rows show the order: with q4k the CPU-only error wins, and without a quantization the
  // same device is reported as unavailable.
  const std::vector<Case> cases = {
      {Quant::kQ8_0, DeviceKind::kAuto, ""},
      {Quant::kQ8_0, DeviceKind::kCpu, ""},
      {std::nullopt, DeviceKind::kMetal, ""},
      {Quant::kQ8_0, DeviceKind::kMetal,
       "quantization (q8_0) is CPU-only, but the selected device is Metal"},
      {Quant::kQ4K, DeviceKind::kCuda,
       "quantization (q4k) is CPU-only, but the selected device is Cuda"},
      {std::nullopt, DeviceKind::kCuda,
       "device 'cuda' is not available in this build; available devices: metal, cpu"},
      {std::nullopt, DeviceKind::kVulkan,
       "device 'vulkan' is not available in this build; available devices: metal, cpu"},
  };
  for (const Case& c : cases) {
    auto r = check_device(c.quant, c.device);
    // Success maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r.has_value() ? "" : r.error().to_string(), c.error) << c.error;
  }
}

}  // namespace
}  // namespace talvo::synth
