/*
 * Assembles a small synthesiser for tests by filling the fields of a `SynthOf` directly.
 * `MakeTinySynth` loads the model and the conditioners from one weight root, applies the overrides
 * of a `TinySetup` and ends by setting empty conditions, which needs the other fields in place.
 * `AddVoice` then registers generated embeddings through the synthesiser's own call. Failures show
 * up as gtest expectations in the test that called the helper.
 */
#pragma once

// A synthesiser over the tiny checkpoint, assembled by hand, and a tokenizer whose ids fit the
// tiny model's ten-entry text table.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader.h"
#include "model_test_util.h"
#include "synth.h"
#include "tok/tokenizer.h"

namespace talvo::synth::testing {

// One id per character of ".!? aeost" (ids 1 to 9), upper case read as lower; any other
// character reads as a space.
class LetterTokenizer final : public tok::Tokenizer {
 public:
  // The order is the id table: '.', '!', '?' and the space are 1 to 4, then a, e, o, s, t are 5 to
  // 9.
  static constexpr std::string_view kChars = ".!? aeost";
  tensor::Result<std::vector<uint32_t>> encode(std::string_view text) const override {
    std::vector<uint32_t> ids;
    for (char c : text) {
      const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      const std::size_t pos = kChars.find(l);
      // "Tea." becomes 9, 6, 5, 1, while a "b" falls back to 4, the id of the space.
      ids.push_back(pos == std::string_view::npos ? 4 : static_cast<uint32_t>(pos + 1));
    }
    return ids;
  }
  tensor::Result<std::string> decode(std::span<const uint32_t> ids) const override {
    std::string text;
    for (uint32_t id : ids) text.push_back(id >= 1 && id <= 9 ? kChars[id - 1] : ' ');
    return text;
  }
};

struct TinySetup {
  bool baked_voices = false;           // keep the checkpoint's voice "alice"
  std::optional<float> eos_threshold;  // replaces the model's
  bool inline_ = false;
  bool tokenizer = true;
};

inline TinySetup TinyOf(std::optional<float> eos_threshold, bool inline_ = false,
                        bool baked_voices = false) {
  TinySetup s;
  s.eos_threshold = eos_threshold;
  s.inline_ = inline_;
  s.baked_voices = baked_voices;
  return s;
}

inline std::unique_ptr<SynthOf> MakeTinySynth(const TinySetup& setup = {}) {
  TTSConfig cfg = talvo::testing::TinyConfig();
  // Cleared before the model is loaded, so that the config copied into the synthesiser names no
  // voices either.
  if (!setup.baked_voices) cfg.voices.clear();
  const tensor::WeightView root = talvo::testing::TinyRoot();
  std::shared_ptr<const tok::Tokenizer> tokenizer;
  if (setup.tokenizer) tokenizer = std::make_shared<LetterTokenizer>();
  auto model = TTSModel::load(root, tokenizer, cfg, {});
  EXPECT_TRUE(model.has_value()) << model.error().Display();
  // Has to happen here, because the model is moved behind a pointer to const below.
  if (setup.eos_threshold) model->eos_threshold = *setup.eos_threshold;
  auto conditioners = Conditioners::load(root.push("flow_lm.condition_provider.conditioners"), cfg);
  EXPECT_TRUE(conditioners.has_value());
  auto s = std::make_unique<SynthOf>();
  s->config_ = cfg;
  s->conditioners = std::move(*conditioners);
  s->inline_ = setup.inline_;
  s->model = std::make_shared<const TTSModel>(std::move(*model));
  if (setup.baked_voices) {
    auto voices = loader::load_config_voices(root, cfg, s->model->speaker_proj);
    EXPECT_TRUE(voices.has_value());
    for (auto& [name, emb] : *voices) s->voices_[name] = Voice{emb, std::nullopt, std::nullopt};
  }
  EXPECT_TRUE(s->set_conditions({}).has_value());
  return s;
}

// A voice embedding of `frames` frames of the tiny model's width.
inline std::vector<float> VoiceValues(std::size_t frames, float phase = 0) {
  std::vector<float> v(frames * 32);
  // Values stay within 0.5 of zero; a different phase gives a different voice of the same length.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(0.3f * i + phase);
  return v;
}

inline void AddVoice(SynthOf& s, const std::string& name, std::size_t frames, float phase = 0) {
  const auto v = VoiceValues(frames, phase);
  auto r = s.add_voice_from_embedding(name, v, frames, 32, std::nullopt);
  // A failed assertion returns from this helper only, so the calling test carries on.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

}  // namespace talvo::synth::testing
