// The flow language model, its flow network and conditioners, prompting and generation, against
// PyTorch goldens of the tiny checkpoint.
#include "tts_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "tensor/ops.h"

namespace talvo {
namespace {

using tensor::Tensor;
using testing::ExpectClose;
using testing::Goldens;
using testing::TinyConfig;
using testing::TinyRoot;

// The tokenizer is null because these tests pass token ids directly.
TTSModel LoadTiny(const TTSConfig& cfg = TinyConfig(),
                  std::optional<tensor::GgmlType> quant = std::nullopt) {
  auto m = TTSModel::load(TinyRoot(), nullptr, cfg, {}, quant);
  EXPECT_TRUE(m.has_value()) << m.error().Display();
  return std::move(*m);
}

// Hands out given values in order and counts the calls.
class ScriptedRng : public Rng {
 public:
  explicit ScriptedRng(std::vector<float> values) : values_(std::move(values)) {}
  // The bounds-checked at() throws once the script runs out, so an extra draw cannot go unnoticed.
  float sample() override { return values_.at(calls_++); }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<float> values_;
  std::size_t calls_ = 0;
};

TEST(LsdDecode, IntegratesNoiseAsPyTorchDoes) {
  const Goldens g;
  const TTSModel m = LoadTiny();
  // One step and four steps have separate goldens, so a wrong step size or time grid shows up in
  // at least one of them.
  for (std::size_t n : {1, 4}) {
    auto x = lsd_decode(m.flow_lm.flow_net, g.get("lsd_cond"), g.get("lsd_x0"), n);
    ASSERT_TRUE(x.has_value()) << x.error().Display();
    ExpectClose(*x, g.get("lsd_steps" + std::to_string(n)), 1e-5f, 1e-4f);
  }
  // With zero steps nothing is integrated, and the starting noise must come back bit for bit.
  auto zero = lsd_decode(m.flow_lm.flow_net, g.get("lsd_cond"), g.get("lsd_x0"), 0);
  EXPECT_EQ(*zero->to_vec(), *g.get("lsd_x0").to_vec());
}

TEST(TimestepEmbedder, RmsAndRmsVarDifferOnAConstantVector) {
  TimestepEmbedder e;
  // A gain of ones leaves only the normalisation visible in the result.
  e.alpha = *Tensor::ones({4});
  const Tensor ones = *Tensor::ones({1, 4});
  e.norm = TimeRmsNorm::kRms;
  // The mean square of ones is 1, so the output is 1 / sqrt(1 + 1e-5), about 0.999995.
  EXPECT_NEAR((*e.normalize(ones)->to_vec())[0], 1.0 / std::sqrt(1 + 1e-5), 1e-6);
  e.norm = TimeRmsNorm::kRmsVar;
  // The variance of a constant vector is 0, so only the epsilon is left under the root: 1 /
  // sqrt(1e-5), about 316.23. The two modes are therefore impossible to confuse here.
  EXPECT_NEAR((*e.normalize(ones)->to_vec())[0], 1.0 / std::sqrt(1e-5), 0.01);
}

TEST(Conditioners, SumValuesWithTheirDefaultsAndNameBadOnes) {
  const Goldens g;
  const TTSConfig cfg = TinyConfig();
  auto c = Conditioners::load(TinyRoot().push("flow_lm.condition_provider.conditioners"), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Display();
  // An empty map means that every conditioner falls back to its default.
  auto sum = c->sum({});
  ASSERT_TRUE(sum.has_value() && sum->has_value());
  ExpectClose(**sum, g.get("default_conditions"), 1e-5f, 1e-5f);
  // Giving the default values explicitly must change nothing, even with zero spelled as "+0e0";
  // the comparison is exact.
  EXPECT_EQ(*(*c->sum({{"num_speakers", "1"}, {"duration_delta", "+0e0"}}))->to_vec(),
            *(*sum)->to_vec());
  // The cases cover a value outside the table, text that is no number, a leading space, which is
  // not trimmed, and an unknown name next to a valid one, which must not be ignored.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> bad = {
      {{{"num_speakers", "3"}}, "\"3\" is not one of the conditioner's values [\"1\", \"2\"]"},
      {{{"duration_delta", "fast"}}, "\"fast\" is not a number"},
      {{{"duration_delta", " 1"}}, "\" 1\" is not a number"},
      {{{"num_speakers", "2"}, {"speed", "1"}},
       "no conditioner named \"speed\" in this checkpoint"},
  };
  for (const auto& [values, message] : bad) {
    auto r = c->sum(values);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().Display(), message);
  }
  // Infinity parses as a number, so it is accepted.
  EXPECT_TRUE(c->sum({{"duration_delta", "-inf"}}).has_value());

  TTSConfig fused = cfg;
  // Leaves duration_delta out of the sum, which must fail at load instead of silently dropping
  // that conditioner.
  fused.fuser->sum = {"num_speakers"};
  EXPECT_EQ(Conditioners::load(TinyRoot().push("flow_lm.condition_provider.conditioners"), fused)
                .error()
                .Display(),
            "conditioner \"duration_delta\" is not in the fuser's sum, the only fusion supported");
  TTSConfig other = cfg;
  other.conditioners[1].lut.tokenizer = "bpe";
  EXPECT_EQ(Conditioners::load(TinyRoot().push("flow_lm.condition_provider.conditioners"), other)
                .error()
                .Display(),
            "unsupported tokenizer \"bpe\" for a lut conditioner");
  other = cfg;
  other.conditioners[0].name = "speed";  // as wide as the model: needs no weights
  other.conditioners[0].continuous.dim = 32;
  // The renamed conditioner is not in the fuser's sum list, so the fuser is removed to let the
  // load through. The missing default is reported only when sum is called without a value.
  other.fuser.reset();
  auto speed =
      Conditioners::load(TinyRoot().push("flow_lm.condition_provider.conditioners"), other);
  ASSERT_TRUE(speed.has_value()) << speed.error().Display();
  EXPECT_EQ(speed->sum({}).error().Display(),
            "conditioner \"speed\" has no default, a value has to be given for it");
}

TEST(SinEmbedding, CosinesThenSinesOfAnEvenDim) {
  // At position 0 every cosine is 1 and every sine is 0, so dim 4 gives two ones and then two
  // zeros, which fixes the order of the halves.
  EXPECT_EQ(*sin_embedding(4, 0, 10000), (std::vector<float>{1, 1, 0, 0}));
  // 2 is even but too small and 5 is large enough but odd, so each breaks one half of the rule.
  for (std::size_t dim : {2, 5}) {
    EXPECT_EQ(sin_embedding(dim, 1, 10000).error().Display(),
              "a sinusoidal embedding needs an even dim of at least 4, got " + std::to_string(dim));
  }
}

TEST(LUTConditioner, RefusesIdsPastTheTable) {
  const TTSModel m = LoadTiny();
  // The table has 11 entries, so 10 is the last valid id and 11 the first one refused.
  const std::uint32_t last[] = {10}, past[] = {11};
  EXPECT_EQ(m.flow_lm.conditioner.embed_tokens(last)->dims(), (tensor::Dims{1, 1, 32}));
  EXPECT_EQ(m.flow_lm.conditioner.embed_tokens(past).error().Display(),
            "token id 11 is past this checkpoint's 11-entry embedding table: the tokenizer.json "
            "does not belong to this checkpoint");
  // No tokens give zero rows, not an error; prompt_text relies on this for empty text.
  EXPECT_EQ(m.flow_lm.conditioner.embed_tokens({})->dims(), (tensor::Dims{1, 0, 32}));
}

TEST(TTSModel, PromptsAdvanceByTheirPositionsWithAndWithoutSinks) {
  const Goldens g;
  const std::uint32_t tokens[] = {3, 1, 4, 1, 5};
  const Tensor voice = g.get("voice_alice_emb");
  const TTSModel with = LoadTiny();
  auto s = with.init_flow_lm_state(1, 32);
  ASSERT_TRUE(with.prompt_audio(*s, voice).has_value());
  // Three voice frames and the audio sink make 4 positions.
  EXPECT_EQ(s->transformer.position(), 4u);
  ASSERT_TRUE(with.prompt_text(*s, tokens).has_value());
  // Five tokens and the text sink add 6, giving 10.
  EXPECT_EQ(s->transformer.position(), 10u);
  ASSERT_TRUE(with.prompt_no_voice(*s).has_value());
  ASSERT_TRUE(with.prompt_text_null(*s).has_value());
  // The null voice and the null text feed one sink position each, giving 12.
  EXPECT_EQ(s->transformer.position(), 12u);

  TTSConfig plain = TinyConfig();
  plain.prefix_sinks.clear();
  const TTSModel without = LoadTiny(plain);
  auto p = without.init_flow_lm_state(1, 32);
  ASSERT_TRUE(without.prompt_audio(*p, voice).has_value());
  ASSERT_TRUE(without.prompt_no_voice(*p).has_value());
  ASSERT_TRUE(without.prompt_text(*p, tokens).has_value());
  // Without sinks the counts are bare: 3 voice frames, 0 for no voice and 5 tokens make 8.
  EXPECT_EQ(p->transformer.position(), 8u);
  // With no text sink, no learnt padding and the empty null text switched off, there is nothing to
  // feed, so the call must fail.
  EXPECT_EQ(without.prompt_text_null(*p).error().Display(),
            "Model does not support null text prompt");
  plain.cfg_null_text_empty = true;
  // The same state goes to a model that differs only in this flag: the null text now succeeds and
  // adds no position.
  ASSERT_TRUE(LoadTiny(plain).prompt_text_null(*p).has_value());
  EXPECT_EQ(p->transformer.position(), 8u);
}

TEST(TTSModel, RefusesPrefixSinksItCannotUse) {
  TTSConfig cfg = TinyConfig();
  cfg.cfg_null_audio_empty = false;
  EXPECT_EQ(TTSModel::load(TinyRoot(), nullptr, cfg, {}).error().Display(),
            "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true");
  cfg = TinyConfig();
  // One letter short of "speaker_wavs": names must match exactly, and a near miss is reported. The
  // config was reset above, so the null-audio flag is valid again and cannot be the cause.
  cfg.prefix_sinks["speaker_wav"] = {};
  EXPECT_EQ(TTSModel::load(TinyRoot(), nullptr, cfg, {}).error().Display(),
            "unsupported prefix sink \"speaker_wav\"");
}

// One entry per frame in both vectors, at matching indices.
struct Generated {
  std::vector<Tensor> latents;
  std::vector<bool> eos;
};

// Primes like a session (voice, then the text on a copy) and generates four frames: with
// guidance at `cfg`, else on the conditional branch alone, or on the null branch alone when
// `null_alone` is set.
Generated Generate(const TTSModel& m, std::optional<float> cfg, ScriptedRng& rng,
                   bool null_alone = false) {
  const Goldens g;
  const std::uint32_t tokens[] = {3, 1, 4, 1, 5};
  auto primed = m.init_flow_lm_state(1, 32);
  EXPECT_TRUE(m.prompt_audio(*primed, g.get("voice_alice_emb")).has_value());
  // The text goes onto a copy, so the primed state keeps its position of 4, which is checked at
  // the end.
  TTSState state = *primed;
  EXPECT_TRUE(m.prompt_text(state, tokens).has_value());
  // The null branch starts from its own initial state rather than a copy of the conditional one,
  // because copies share key/value buffers and guidance advances both branches.
  auto null_primed = m.init_flow_lm_state(1, 32);
  EXPECT_TRUE(m.prompt_no_voice(*null_primed).has_value());
  TTSState null_state = *null_primed;
  EXPECT_TRUE(m.prompt_text_null(null_state).has_value());
  Generated out;
  std::optional<Tensor> prev;
  for (int i = 0; i < 4; ++i) {
    auto step = cfg ? m.generate_step_cfg(*cfg, state, null_state, prev, rng)
                    : m.generate_step(null_alone ? null_state : state, prev, rng);
    EXPECT_TRUE(step.has_value()) << step.error().Display();
    out.latents.push_back(step->first);
    out.eos.push_back(step->second);
    // Each latent is the input of the next step; the first step has no previous latent.
    prev = step->first;
    // Every frame draws ldim values, with guidance too, where both branches share one draw. A
    // different count would shift the scripted noise of all later frames.
    EXPECT_EQ(rng.calls(), (i + 1) * m.flow_lm.ldim);
  }
  EXPECT_EQ(primed->transformer.position(), 4u);  // copies never advance their source
  return out;
}

TEST(TTSModel, GeneratesAndDecodesAsPyTorchDoes) {
  const Goldens g;
  const TTSModel m = LoadTiny();
  // An empty coefficient selects the plain run and 1.5 the guided one, each with goldens of its
  // own.
  for (std::optional<float> cfg : {std::optional<float>(), std::optional<float>(1.5f)}) {
    ScriptedRng rng(*g.get("gen_noise").to_vec());
    const Generated gen = Generate(m, cfg, rng);
    const Tensor latents = *Tensor::cat(gen.latents, 1);
    ExpectClose(latents, g.get(cfg ? "cfg_latents" : "gen_latents"), 1e-4f, 1e-4f);
    const std::vector<float> want_logits = *g.get(cfg ? "cfg_logits" : "gen_logits").to_vec();
    ASSERT_EQ(want_logits.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      // Flags only where the logit is clearly away from the threshold.
      if (std::fabs(want_logits[i] - m.eos_threshold) > 1e-3f) {
        EXPECT_EQ(gen.eos[i], want_logits[i] > m.eos_threshold) << i;
      }
      // The logit itself, read through the end-of-speech flag: a threshold just below it says
      // end of speech, one just above does not.
      const float tol = 1e-4f + 1e-4f * std::fabs(want_logits[i]);
      for (const float side : {-1.0f, 1.0f}) {
        // The threshold is changed on a copy of the model, and the whole generation is repeated
        // with fresh noise, as the flag is the only view of the logit here.
        TTSModel probe = m;
        probe.eos_threshold = want_logits[i] + side * tol;
        ScriptedRng again(*g.get("gen_noise").to_vec());
        EXPECT_EQ(Generate(probe, cfg, again).eos[i], side < 0)
            << (cfg ? "guided" : "plain") << " frame " << i << ": logit not within " << tol
            << " of " << want_logits[i];
      }
    }
    // The audio golden belongs to the plain run.
    if (cfg) continue;
    auto codec = m.mimi.init_state(1, 0);
    // One frame and then three are decoded through the same codec state. Joined on the time axis
    // they must match the golden, which fails if the state is not carried between chunks.
    auto a = m.decode_latent(*latents.narrow(1, 0, 1), *codec);
    auto b = m.decode_latent(*latents.narrow(1, 1, 3), *codec);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ExpectClose(*Tensor::cat(std::vector<Tensor>{*a, *b}, 2), g.get("gen_pcm"), 1e-4f, 1e-3f);
  }
}

TEST(TTSModel, QuantizedTransformerStaysCloseToFloat) {
  const Goldens g;
  const TTSModel q = LoadTiny(TinyConfig(), tensor::GgmlType::kQ8_0);
  ScriptedRng rng(*g.get("gen_noise").to_vec());
  const Generated gen = Generate(q, std::nullopt, rng);
  // Quantized weights change the numbers, so the bounds are 0.05 here against 1e-4 for the float
  // model.
  ExpectClose(*Tensor::cat(gen.latents, 1), g.get("gen_latents"), 0.05f, 0.05f, "q8_0");
}

TEST(TTSModel, GuidanceCoefficientsZeroAndOneGiveTheBranches) {
  const Goldens g;
  const TTSModel m = LoadTiny();
  const std::vector<float> noise = *g.get("gen_noise").to_vec();
  auto run = [&](std::optional<float> cfg) {
    // Each run gets a new generator that starts at the first noise value, so only the coefficient
    // differs between runs.
    ScriptedRng rng(noise);
    return *Tensor::cat(Generate(m, cfg, rng).latents, 1);
  };
  // At coefficient 1 the mix (c − n)·1 + n equals c only up to rounding, hence a small tolerance.
  ExpectClose(run(1.0f), run(std::nullopt), 1e-5f, 1e-5f, "cfg 1");
  // Coefficient 0 keeps the null branch's conditioning exactly: the frames of the null branch
  // generating alone.
  ScriptedRng rng(noise);
  // At coefficient 0 the difference is multiplied away and n remains unchanged, so equality is
  // exact.
  EXPECT_EQ(*run(0.0f).to_vec(),
            *Tensor::cat(Generate(m, std::nullopt, rng, /*null_alone=*/true).latents, 1)->to_vec());
}

// Both branches in one two-row pass against the two passes the mix is defined over: one
// backbone step per branch, then (c_cond − c_null)·coef + c_null.
TEST(TTSModel, GuidanceInOnePassMatchesTwoBackbonePasses) {
  const Goldens g;
  const TTSModel m = LoadTiny();
  const FlowLM& f = m.flow_lm;
  const std::uint32_t tokens[] = {3, 1, 4, 1, 5};
  const std::vector<float> noise = *g.get("gen_noise").to_vec();
  const Tensor prefix = *Tensor::zeros({1, 0, f.d_model});
  // The coefficients cover the null branch alone, mixes beyond the conditional branch and, with
  // -2, a push away from it. For c = 3 and n = 1, a coefficient of 1.5 gives 2·1.5 + 1 = 4.
  for (float coef : {0.0f, 1.5f, 3.0f, -2.0f}) {
    // Branches at different positions: the voice and text against the null prompt.
    TTSState cond = *m.init_flow_lm_state(1, 32), null = *m.init_flow_lm_state(1, 32);
    ASSERT_TRUE(m.prompt_audio(cond, g.get("voice_alice_emb")).has_value());
    ASSERT_TRUE(m.prompt_text(cond, tokens).has_value());
    ASSERT_TRUE(m.prompt_no_voice(null).has_value());
    ASSERT_TRUE(m.prompt_text_null(null).has_value());
    TTSState cond2 = *m.init_flow_lm_state(1, 32), null2 = *m.init_flow_lm_state(1, 32);
    // A plain copy would share its key/value buffers with the state it came from, and here both
    // sides advance. The reference states are therefore made through with_seq_budget.
    cond2.transformer = *cond.transformer.with_seq_budget(32);
    null2.transformer = *null.transformer.with_seq_budget(32);
    // Two generators over the same noise keep the two computations in step.
    ScriptedRng one_rng(noise), two_rng(noise);
    std::optional<Tensor> one_prev, two_prev;
    for (int i = 0; i < 4; ++i) {
      const std::string what = "coef " + std::to_string(coef) + " frame " + std::to_string(i);
      auto one = m.generate_step_cfg(coef, cond, null, one_prev, one_rng);
      ASSERT_TRUE(one.has_value()) << one.error().Display();

      const Tensor x = *f.input_linear.forward(*f.step_embedding(two_prev, 1));
      // Each branch takes its own backbone step, with no batching between them; this is the
      // reference for the single pass.
      const Tensor hc = *f.backbone(x, prefix, 1, cond2), hn = *f.backbone(x, prefix, 1, null2);
      // The affine call multiplies the difference by the coefficient and adds 0, then the null
      // output is added back.
      const Tensor mixed = *tensor::add(
          *tensor::affine(*tensor::sub(*hc.reshape({1, f.d_model}), *hn.reshape({1, f.d_model})),
                          coef, 0.0f),
          *hn.reshape({1, f.d_model}));
      auto two = f.sample_from(mixed, 1, m.lsd_decode_steps, two_rng);
      ASSERT_TRUE(two.has_value());
      ExpectClose(one->first, two->first, 1e-6f, 1e-6f, what);
      // The reference side returns the raw logit, so the threshold is applied here before the
      // flags are compared.
      EXPECT_EQ(one->second, end_of_speech(two->second, m.eos_threshold)) << what;
      // Both ways must move each branch equally far, although the branches themselves stand at
      // different positions.
      EXPECT_EQ(cond.transformer.position(), cond2.transformer.position()) << what;
      EXPECT_EQ(null.transformer.position(), null2.transformer.position()) << what;
      // Each side continues from its own latent, so a small disagreement can build up over the
      // four frames instead of being reset.
      one_prev = one->first;
      two_prev = two->first;
    }
  }
}

TEST(EndOfSpeech, IsStrictlyAboveTheThreshold) {
  auto logit = [](float v) { return *Tensor::from_vec(std::vector<float>{v}, {1, 1}); };
  // A logit equal to the threshold does not end speech; the next float above it does.
  EXPECT_FALSE(end_of_speech(logit(0.25f), 0.25f));
  EXPECT_TRUE(end_of_speech(logit(std::nextafter(0.25f, 1.0f)), 0.25f));
  // Comparisons with NaN are false, so a NaN logit never ends speech.
  EXPECT_FALSE(end_of_speech(logit(std::numeric_limits<float>::quiet_NaN()), 0.25f));
  // An empty tensor has no logit to compare. The threshold of -1 matters: a missing value read as
  // 0 would be above it and wrongly end speech.
  EXPECT_FALSE(end_of_speech(*Tensor::zeros({1, 0}), -1.0f));
}

// The first draws of seed 42, recorded once.
const std::vector<float> kSeed42 = {-0.303263068f, 0.288461745f, 1.34381175f, -0.687975168f};

TEST(NormalRng, GivesTheSameSequenceForASeedInEveryProcess) {
  // Two generators with the same seed and one with the next seed: the first pair must agree over
  // 1000 draws and the third must differ.
  NormalRng a(42, 0.0f, 1.0f), b(42, 0.0f, 1.0f), c(43, 0.0f, 1.0f);
  const std::vector<float> first = collect_noise(a, 1000);
  EXPECT_EQ(collect_noise(b, 1000), first);
  EXPECT_NE(collect_noise(c, 1000), first);
  // Fixed by the algorithm, not by the process or the standard library.
  EXPECT_EQ(std::vector<float>(first.begin(), first.begin() + 4), kSeed42);
  double mean = 0, var = 0;
  for (float v : first) mean += v;
  mean /= first.size();
  for (float v : first) var += (v - mean) * (v - mean);
  // Divides by n − 1 because the mean was estimated from the same samples.
  var /= first.size() - 1;
  // With 1000 draws the mean has a standard error of about 0.03 and the variance one of about
  // 0.045, so both bounds are roughly three errors wide. The seed is fixed, so the outcome does
  // not vary between runs.
  EXPECT_NEAR(mean, 0.0, 0.1);
  EXPECT_NEAR(var, 1.0, 0.15);
  NormalRng scaled(42, 2.0f, 0.5f);
  // The parameters after the seed are the mean and the standard deviation, not the variance: 2 +
  // 0.5·(−0.303263) is about 1.848368.
  EXPECT_FLOAT_EQ(scaled.sample(), 2.0f + 0.5f * first[0]);
}

}  // namespace
}  // namespace talvo
