// The synthesiser's voice registry, condition values and speaking budgets, on the tiny
// checkpoint.
#include "synth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "synth_test_util.h"

namespace talvo::synth {
namespace {

using talvo::testing::kModelData;
using testing::AddVoice;
using testing::MakeTinySynth;
using testing::TinyOf;

constexpr float kAlwaysEos = -std::numeric_limits<float>::infinity();

TEST(VoiceRegistry, ChecksValueCounts) {
  auto s = MakeTinySynth();
  const std::vector<float> six(6, 0.1f), five(5, 0.1f), seven(7, 0.1f);
  EXPECT_TRUE(s->add_voice_from_embedding("a", six, 2, 3, std::span<const float>(six)));
  const std::vector<std::pair<Result<void>, std::string>> bad = {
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
  EXPECT_EQ(s->voices(), std::vector<std::string>{"a"});
}

TEST(VoiceRegistry, BakedInVoicesRefuseEveryOtherVoice) {
  auto s = MakeTinySynth(TinyOf(std::nullopt, false, true));
  const std::vector<float> six(6, 0.1f);
  const std::string message = "this checkpoint has baked-in voices and supports no other voice";
  EXPECT_EQ(s->add_voice_from_embedding("b", six, 2, 3, std::nullopt).error().to_string(), message);
  EXPECT_EQ(s->add_voice_from_latents("b", six, 2, 3).error().to_string(), message);
  EXPECT_EQ(s->add_voice_from_pcm("b", six).error().to_string(), message);
  EXPECT_EQ(s->add_voice_file("b", kModelData + "voice_emb.safetensors").error().to_string(),
            message);
  EXPECT_EQ(s->voices(), std::vector<std::string>{"alice"});
}

TEST(VoiceRegistry, CatalogKeepsTheVoicesBeforeAFailure) {
  auto s = MakeTinySynth();
  const auto dir =
      std::filesystem::temp_directory_path() / ("talvo_catalog_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string emb = std::filesystem::absolute(kModelData + "voice_emb.safetensors");
  {
    std::ofstream out(dir / "voices.jsonl");
    out << "{\"name\": \"one\", \"path\": \"" << emb << "\"}\n"
        << "{\"name\": \"two\", \"path\": \"" << emb << "\"}\n"
        << "{\"name\": \"three\", \"path\": \"missing.safetensors\"}\n";
  }
  auto r = s->add_voice_catalog((dir / "voices.jsonl").string());
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"one", "two"}));
}

TEST(SetConditions, ChangesNothingOnAFailureAndEmptiesTheCacheOnSuccess) {
  auto s = MakeTinySynth();
  AddVoice(*s, "a", 2);
  Resolved o;
  o.voice = "a";
  ASSERT_TRUE(s->session_at(o, 20).has_value());
  const auto before = *s->conditioning->to_vec();
  auto bad = s->set_conditions({{"num_speakers", "3"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*s->conditioning->to_vec(), before);
  EXPECT_EQ(s->primed.size(), 1u);
  ASSERT_TRUE(s->set_conditions({{"num_speakers", "2"}}).has_value());
  EXPECT_NE(*s->conditioning->to_vec(), before);
  EXPECT_EQ(s->primed.size(), 0u);
}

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
  // short at stream start.
  auto s = MakeTinySynth(TinyOf(kAlwaysEos));
  AddVoice(*s, "long", 700);
  SpeechOptions o;
  o.voice = "long";
  auto pcm = s->say_with("tea.", o);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().to_string();
  EXPECT_EQ(pcm->size(), 4u * 16u);  // the end-of-speech frame and a short text's three more
}

}  // namespace
}  // namespace talvo::synth
