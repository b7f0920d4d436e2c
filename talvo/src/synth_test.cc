// The synthesiser's voice registry, condition values and speaking budgets, on the tiny
// checkpoint.
#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "comp.h"
#include "model_test_util.h"
#include "synth_test_util.h"

namespace talvo::synth {
namespace {

using talvo::testing::kModelData;
using testing::AddVoice;
using testing::MakeTinySynth;
using testing::TinyOf;

// Given to `TinyOf` by tests that want speech to end at once: "tea." then yields four frames, 64
// samples.
constexpr float kAlwaysEos = -std::numeric_limits<float>::infinity();

// One good voice is registered first, then a series of bad ones under another name, each with its
// own message. The good voice must be the sole one left.
TEST(VoiceRegistry, ChecksValueCounts) {
  auto s = MakeTinySynth();
  const std::vector<float> six(6, 0.1f), five(5, 0.1f), seven(7, 0.1f);
  // One frame past the limit of 4096. The two layouts differ: an embedding is given as frames x
  // width (4097 x 32), latents as width x frames (16 x 4097).
  const std::vector<float> long_emb(4097 * 32, 0.1f), long_latents(16 * 4097, 0.1f);
  EXPECT_TRUE(s->add_voice_from_embedding("a", six, 2, 3, std::span<const float>(six)));
  // The calls run while this list is built, in order, on the same synthesiser. In the wrapping
  // rows, 2 x 2^63 is 2^64, which becomes 0 in 64 bits and would equal the size of the empty
  // input; a plain product comparison would accept it.
  const std::vector<std::pair<Result<void>, std::string>> bad = {
      {s->add_voice_from_embedding("b", long_emb, 4097, 32, std::nullopt),
       "embedding has 4097 frames, more than the 4096 a voice prompt may hold"},
      {s->add_voice_from_latents("b", long_latents, 16, 4097),
       "latents have 4097 frames, more than the 4096 a voice prompt may hold"},
      // Counts whose product wraps around: nothing is sized from them.
      {s->add_voice_from_embedding("b", {}, 2, std::size_t{1} << 63, std::nullopt),
       "embedding has 0 values, expected 2 x 9223372036854775808"},
      {s->add_voice_from_latents("b", {}, std::size_t{1} << 63, 2),
       "latents have 0 values, expected 9223372036854775808 x 2"},
      {s->add_voice_from_embedding("b", six, 2, 3, std::span<const float>(five)),
       "null embedding has 5 values, expected 2 x 3"},
      {s->add_voice_from_embedding("b", seven, 2, 3, std::nullopt),
       "embedding has 7 values, expected 2 x 3"},
      {s->add_voice_from_latents("b", five, 2, 3), "latents have 5 values, expected 2 x 3"},
      {s->add_voice_from_pcm("b", six),
       "this checkpoint has no speaker encoder, so it cannot clone voices"},
  };
  for (const auto& [r, message] : bad) {
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().to_string(), message);
  }
  // No refused call may leave an entry "b" behind.
  EXPECT_EQ(s->voices(), std::vector<std::string>{"a"});
}

// Tries each way of adding a voice. The message must name the baked-in voices rather than the
// shape, the file or the encoder.
TEST(VoiceRegistry, BakedInVoicesRefuseEveryOtherVoice) {
  auto s = MakeTinySynth(TinyOf(std::nullopt, false, true));
  // Six values as 2 x 3 pass the count check, so the refusal comes from the checkpoint and not
  // from the input.
  const std::vector<float> six(6, 0.1f);
  const std::string message = "this checkpoint has baked-in voices and supports no other voice";
  EXPECT_EQ(s->add_voice_from_embedding("b", six, 2, 3, std::nullopt).error().to_string(), message);
  EXPECT_EQ(s->add_voice_from_latents("b", six, 2, 3).error().to_string(), message);
  EXPECT_EQ(s->add_voice_from_pcm("b", six).error().to_string(), message);
  EXPECT_EQ(s->add_voice_file("b", kModelData + "voice_emb.safetensors").error().to_string(),
            message);
  EXPECT_EQ(s->voices(), std::vector<std::string>{"alice"});
}

// A catalog is not all or nothing: entries load in order, and those before the failing line stay
// registered.
TEST(VoiceRegistry, CatalogKeepsTheVoicesBeforeAFailure) {
  auto s = MakeTinySynth();
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("talvo_catalog_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Absolute, so the entry means the same file whatever directory catalog paths are resolved
  // against.
  const std::string emb = std::filesystem::absolute(kModelData + "voice_emb.safetensors");
  {
    // The enclosing block closes the stream, which flushes the file before the catalog is read.
    std::ofstream out(dir / "voices.jsonl");
    out << "{\"name\": \"one\", \"path\": \"" << emb << "\"}\n"
        << "{\"name\": \"two\", \"path\": \"" << emb << "\"}\n"
        << "{\"name\": \"three\", \"path\": \"missing.safetensors\"}\n";
  }
  auto r = s->add_voice_catalog((dir / "voices.jsonl").string());
  // Removed before the expectations, so a failing one leaves no files behind.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"one", "two"}));
}

// Opening a session puts one entry in `primed`. A refused condition must leave both that entry and
// the conditioning values alone; an accepted one must change the values and drop the entry, which
// was made under the old conditioning.
TEST(SetConditions, ChangesNothingOnAFailureAndEmptiesTheCacheOnSuccess) {
  auto s = MakeTinySynth();
  AddVoice(*s, "a", 2);
  Resolved o;
  o.voice = "a";
  ASSERT_TRUE(s->session_at(o, 20).has_value());
  // A copy of the values, since the later comparisons need them as they were before the calls.
  const auto before = *s->conditioning->to_vec();
  auto bad = s->set_conditions({{"num_speakers", "3"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*s->conditioning->to_vec(), before);
  // Still the entry made by `session_at`; a refusal must not empty the cache.
  EXPECT_EQ(s->primed.size(), 1u);
  ASSERT_TRUE(s->set_conditions({{"num_speakers", "2"}}).has_value());
  EXPECT_NE(*s->conditioning->to_vec(), before);
  EXPECT_EQ(s->primed.size(), 0u);
}

// Asks for 300 tokens and expects the budget of 200. Without the cap the same sum would have 301
// for the text and 100 x (300 / 3 + 2) = 10200 for the frames.
TEST(SynthBudgets, SessionDefaultCapsTheChunkAt200Tokens) {
  auto s = MakeTinySynth();
  SpeechOptions o;
  o.max_chunk_tokens = 300;
  auto session = s->session_default(o);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  // 512 for the prompt, 200 ids after the text sink, ceil(100 x (200 / 3 + 2)) frames.
  EXPECT_EQ((*session)->seq_budget(), 512u + 201u + 6867u);
}

TEST(SynthBudgets, AVoiceLongerThanTheDefaultPromptBudgetSpeaks) {
  // 700 frames fill 701 positions with the audio sink; a budget of 700 + the text would be one
  // short at stream start. 4096 frames are the most a voice prompt may hold.
  for (std::size_t frames : {700, 4096}) {
    auto s = MakeTinySynth(TinyOf(kAlwaysEos));
    AddVoice(*s, "long", frames);
    SpeechOptions o;
    o.voice = "long";
    auto pcm = s->say_with("tea.", o);
    ASSERT_TRUE(pcm.has_value()) << frames << ": " << pcm.error().to_string();
    // The end-of-speech frame and a short text's three more.
    EXPECT_EQ(pcm->size(), 4u * 16u) << frames;
  }
}

// A synthesiser that clones voices with the tiny checkpoint's encoder (1600 Hz prompts, 16
// samples a frame), with the given prompt durations.
std::unique_ptr<SynthOf> CloningSynth(float min_seconds, float max_seconds) {
  // The durations are set before `load` receives `config_`, so the encoder is built from the
  // configuration the synthesiser holds.
  auto s = MakeTinySynth();
  s->config_.audio_prompt_min_duration = min_seconds;
  s->config_.audio_prompt_max_duration = max_seconds;
  auto encoder = MimiEnc::load(talvo::testing::TinyRoot(), s->config_);
  // `ASSERT_TRUE` returns without a value and so compiles only in void functions; here the failure
  // is recorded and the next line guards the dereference.
  EXPECT_TRUE(encoder.has_value()) << encoder.error().Display();
  if (encoder) s->voice_encoder = std::move(*encoder);
  return s;
}

// A fixed sum of two sines, at most 0.4 in size: the same `n` gives the same finite samples each
// time, so prompts made from it can be compared.
std::vector<float> Recording(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * i) + 0.1f * std::sin(0.7f * i);
  return v;
}

// The prompt durations become sample counts at 1600 Hz rounded half away from zero; a negative
// or NaN minimum asks for nothing, and a maximum beyond any count keeps the whole recording.
TEST(VoiceRegistry, PromptDurationsBecomeSampleCounts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // `samples` is the length of the recording handed in; `frames` is what remains after the maximum
  // has cut it, at 16 samples a frame.
  struct Case {
    const char* name;
    float min_seconds, max_seconds;
    std::size_t samples;
    std::size_t frames;   // of the registered prompt, when it registers
    std::string refusal;  // the start of the error otherwise
  };
  // 0.5 s is 800 samples, or 50 frames; 799 samples are too few although they also print as 0.50s.
  // A maximum of 0.25 s keeps 400 samples, or 25 frames, and the 0.5 s minimum still passes
  // because it is held against the whole recording. 0.1f is slightly more than a tenth, so
  // rounding up instead of to nearest would give 161 samples and an eleventh frame. 65537 is 4096
  // x 16 + 1, and that one extra sample begins frame 4097.
  const std::vector<Case> cases = {
      {"negative minimum", -1, 10, 800, 50, ""},
      {"NaN minimum", nan, 10, 800, 50, ""},
      {"minimum met exactly", 0.5f, 10, 800, 50, ""},
      {"one sample short", 0.5f, 10, 799, 0,
       "voice prompt is too short: got 799 samples (0.50s at 1600Hz), need at least 800 (0.50s)"},
      {"a minimum beyond every count", 1e30f, 10, 1600, 0,
       "voice prompt is too short: got 1600 samples (1.00s at 1600Hz), need at least "
       "18446744073709551615 ("},
      {"maximum beyond the float range of samples", 0.5f, 3e38f, 1600, 100, ""},
      {"infinite maximum", 0.5f, inf, 1600, 100, ""},
      {"maximum cuts", 0.5f, 0.25f, 1600, 25, ""},
      {"maximum of a tenth of a second", 0.0f, 0.1f, 1600, 10, ""},
      // A voice prompt holds 4096 frames at most: refused before the encoder runs.
      {"a frame begun past the longest prompt", 0.0f, inf, 65537, 0,
       "voice prompt has 4097 frames, more than the 4096 a voice prompt may hold"},
      {"a recording far past it", 0.0f, inf, 1000000, 0,
       "voice prompt has 62500 frames, more than the 4096 a voice prompt may hold"},
      {"a maximum that cuts it below the bound", 0.0f, 0.25f, 1000000, 25, ""},
  };
  for (const Case& c : cases) {
    // A new synthesiser for each case, so the durations and the registry start clean.
    auto s = CloningSynth(c.min_seconds, c.max_seconds);
    auto r = s->add_voice_from_pcm("v", Recording(c.samples));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      // Dimension 1 of the stored prompt counts its frames.
      EXPECT_EQ(*s->voices_.at("v").prompt.dim(1), c.frames) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Compares just the start, because the message for the 1e30 minimum goes on with a long
      // number of seconds that the table leaves out.
      EXPECT_EQ(r.error().to_string().substr(0, c.refusal.size()), c.refusal) << c.name;
      EXPECT_TRUE(s->voices().empty()) << c.name;
    }
  }
}

// One NaN or infinite sample anywhere in a recording refuses it, naming the sample; the voice
// registered before under that name stays.
TEST(VoiceRegistry, RefusesARecordingWithNonFiniteSamples) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t at;
    float value;
    std::string message;
  };
  // The positions cover the first sample, the last, and two between. Samples 1024 and 1599 lie
  // beyond the 800 that a 0.5 s maximum keeps, so the scan must cover the whole recording before
  // the cut, and the message counts 1600.
  const std::vector<Case> cases = {
      {5, std::numeric_limits<float>::quiet_NaN(),
       "voice prompt sample 5 of 1600 is NaN; a recording must hold finite samples"},
      {0, inf, "voice prompt sample 0 of 1600 is infinite; a recording must hold finite samples"},
      {1599, -inf,
       "voice prompt sample 1599 of 1600 is infinite; a recording must hold finite samples"},
      {1024, inf,
       "voice prompt sample 1024 of 1600 is infinite; a recording must hold finite samples"},
  };
  // One synthesiser serves all the cases: each refusal must leave the voice registered here as it
  // was.
  auto s = CloningSynth(0.5f, 0.5f);
  ASSERT_TRUE(s->add_voice_from_pcm("v", Recording(1600)).has_value());
  // Copied out, so that the comparison is with the old values and not with whatever the registry
  // holds later.
  const auto before = *s->voices_.at("v").prompt.to_vec();
  for (const Case& c : cases) {
    // Rebuilt for each case, so exactly one sample is bad.
    std::vector<float> pcm = Recording(1600);
    pcm[c.at] = c.value;
    auto r = s->add_voice_from_pcm("v", pcm);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(*s->voices_.at("v").prompt.to_vec(), before);
  }
}

// A voice whose values are not finite makes audio that is not finite: the stream fails with a
// clear error at its first audio instead of streaming NaN to the end of its frame budget.
TEST(SynthStream, NonFiniteAudioFailsTheStream) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::string message =
      "speech generation produced non-finite audio (NaN or infinity); the voice or the model's "
      "weights hold non-finite values";
  // Runs in both modes, since an error has to reach `next` from either. The trailing underscore is
  // there because `inline` is a keyword.
  for (bool inline_ : {false, true}) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
      const std::string row =
          std::string(inline_ ? "inline, " : "threaded, ") + std::to_string(bad);
      // The opposite extreme of `kAlwaysEos`: speech is not meant to end by itself, so a stream
      // that missed the bad audio would run on to its frame budget.
      auto s = MakeTinySynth(TinyOf(std::numeric_limits<float>::infinity(), inline_));
      std::vector<float> values = testing::VoiceValues(4);
      // One bad value is enough: at 32 values a frame, index 37 is value 5 of the second frame.
      values[37] = bad;
      // Registration checks counts, not values, for an embedding, so the bad voice gets in and the
      // failure has to surface while streaming.
      ASSERT_TRUE(s->add_voice_from_embedding("bad", values, 4, 32, std::nullopt).has_value());
      SpeechOptions o;
      o.voice = "bad";
      auto stream = s->stream_with("tea. oat. set. toast.", o);
      // Opening the stream succeeds; the error arrives from `next`.
      ASSERT_TRUE(stream.has_value()) << row << ": " << stream.error().to_string();
      std::size_t delivered = 0;
      std::optional<std::string> error;
      // Three outcomes: a failed `next` records its error, an empty one is the normal end and
      // leaves `error` unset, and a chunk adds to the count. A normal end therefore fails the
      // comparison with `message`.
      for (;;) {
        auto next = stream->next();
        if (!next) {
          error = next.error().to_string();
          break;
        }
        if (!*next) break;
        delivered += (*next)->size();
      }
      EXPECT_EQ(error, message) << row;
      EXPECT_EQ(delivered, 0u) << row << ": no sample of non-finite audio is delivered";
    }
  }
}

// A dynamics stage whose look-ahead would hold more than a second is refused as an option
// error by every speaking and session call, whether it comes with the call or from the defaults.
TEST(SynthOptions, RefusesALookAheadBeyondOneSecond) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using comp::CompressorConfig;
  using comp::LimiterConfig;
  struct Case {
    comp::ModuleConfig module;
    std::string refusal;  // empty: accepted
  };
  // The limit itself, 1000, passes, and 1000.0001f, two float steps above it, is refused with its
  // own digits, not rounded to 1000. The last rows show that a hugely negative or NaN look-ahead
  // passes.
  const std::vector<Case> cases = {
      {LimiterConfig{1e12f, -1, 50}, "limiter lookahead_ms must be <= 1000, got 1e+12"},
      {LimiterConfig{1e30f, -1, 50}, "limiter lookahead_ms must be <= 1000, got 1e+30"},
      {LimiterConfig{std::numeric_limits<float>::infinity(), -1, 50},
       "limiter lookahead_ms must be <= 1000, got inf"},
      {LimiterConfig{1000.0001f, -1, 50}, "limiter lookahead_ms must be <= 1000, got 1000.0001"},
      {CompressorConfig{-20, 4, 5, 50, 1e12f, false},
       "compressor lookahead_ms must be <= 1000, got 1e+12"},
      {LimiterConfig{1000, -1, 50}, ""},
      {CompressorConfig{-20, 4, 5, 50, 1000, false}, ""},
      {LimiterConfig{-1e30f, -1, 50}, ""},
      {LimiterConfig{nan, -1, 50}, ""},
  };
  auto s = MakeTinySynth(TinyOf(kAlwaysEos));
  for (const Case& c : cases) {
    SpeechOptions o;
    // The gain stage comes first, so the check must look past the first module of the chain.
    o.modules = std::vector<comp::ModuleConfig>{comp::GainConfig{0}, c.module};
    // Holds the outcome of each call as `Result<void>`, since the calls return different value
    // types; the index in a failure message tells which one it was: 0 `say_with`, 1
    // `session_default`, 2 `stream`.
    std::vector<Result<void>> results;
    auto said = s->say_with("tea.", o);
    results.push_back(said ? Result<void>() : base::Unexpected(said.error()));
    auto session = s->session_default(o);
    results.push_back(session ? Result<void>() : base::Unexpected(session.error()));
    // Set only after the two calls that carry options, so each source of the chain is tested
    // alone: `stream` gets no options and can only meet the bad module through the defaults.
    s->defaults.modules = *o.modules;
    auto by_default = s->stream("tea.");
    results.push_back(by_default ? Result<void>() : base::Unexpected(by_default.error()));
    // Leaves no chain in the defaults for the next case.
    s->defaults.modules.clear();
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (c.refusal.empty()) {
        EXPECT_TRUE(results[i].has_value()) << "call " << i << ": " << results[i].error();
      } else {
        ASSERT_FALSE(results[i].has_value()) << c.refusal << ", call " << i;
        EXPECT_EQ(results[i].error().to_string(), c.refusal) << "call " << i;
        // The error kind matters as well as the text: callers can tell a bad option from other
        // failures by it.
        EXPECT_TRUE(results[i].error().is<error::Error::InvalidInput>());
      }
    }
  }
}

}  // namespace
}  // namespace talvo::synth
