// Building a synthesiser from the tiny checkpoint, its failures, and speaking through it.
#include "synth_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "log.h"
#include "model_test_util.h"
#include "synth_test_util.h"

namespace talvo::synth {
namespace {

using talvo::testing::kModelData;
using talvo::testing::TinyConfig;
using testing::LetterTokenizer;

const std::string kTiny = kModelData + "tiny.safetensors";

// A builder that succeeds as returned with the default arguments. Passing false leaves both
// tokenizer sources unset, which is how a test reaches the no-tokenizer error.
SynthBuilder Tiny(std::string weights = kTiny, bool with_tokenizer = true) {
  SynthBuilder b = SynthBuilder::New(TinyConfig(), std::move(weights), preprocess::Normalize{});
  if (with_tokenizer) b.tokenizer(std::make_unique<LetterTokenizer>());
  return b;
}

TEST(SynthBuilder, BuildsTheTinyCheckpointOnTheCpu) {
  SynthBuilder b = Tiny();
  b.cfg_coef = 1.0f;
  auto synth = std::move(b).build();
  ASSERT_TRUE(synth.has_value()) << synth.error().to_string();
  const SynthApi& s = **synth;
  EXPECT_EQ(s.sample_rate(), 1600u);
  EXPECT_EQ(s.device_name(), "cpu");  // Auto without a GPU in this build
  EXPECT_EQ(s.voices(), std::vector<std::string>{"alice"});
  // No default_voice was set on the builder, so this answer is derived from the registered voices,
  // of which alice is the sole one.
  EXPECT_EQ(s.default_voice(), "alice");
  EXPECT_FALSE(s.supports_voice_cloning());
  EXPECT_EQ(s.quant(), std::nullopt);

  // build can be called only on an rvalue and consumes its builder, so the quantized case starts
  // from a new one. Its device stays Auto, which resolves to the CPU.
  SynthBuilder q = Tiny();
  q.quant = Quant::kQ8_0;
  auto quantized = std::move(q).build();
  ASSERT_TRUE(quantized.has_value()) << quantized.error().to_string();
  EXPECT_EQ((*quantized)->quant(), Quant::kQ8_0);
}

// Each row starts from a Tiny builder and departs from it only as listed, so the error belongs to
// that departure. Messages are compared whole, so rewording one in the library means changing its
// row too.
TEST(SynthBuilder, ReportsEachFailure) {
  struct Case {
    const char* name;
    std::function<void(SynthBuilder&)> adjust;
    std::string weights;
    bool tokenizer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"weights path is a directory", nullptr, kModelData, true,
       "weights file not found: " + kModelData},
      {"no tokenizer at all", nullptr, kTiny, false,
       "no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none "
       "was passed to SynthBuilder::tokenizer or SynthBuilder::tokenizer_file."},
      {"a tensor nobody reads", nullptr, kModelData + "tiny_extra.safetensors", true,
       "1 unused tensors [\"flow_lm.extra_bias\"]"},
      {"default voice not registered", [](SynthBuilder& b) { b.default_voice = "zed"; }, kTiny,
       true, "no voice 'zed' is registered; this model has alice"},
      {"voice files on a checkpoint with baked-in voices",
       [](SynthBuilder& b) {
         // The weights and tokenizer are valid here, so the build gets as far as registering
         // voices, and the refusal comes from add_voice_file.
         b.voice_files = {{"x", kModelData + "voice_emb.safetensors"}};
       },
       kTiny, true, "this checkpoint has baked-in voices and supports no other voice"},
      {"cuda", [](SynthBuilder& b) { b.device = DeviceKind::kCuda; }, kTiny, true,
       "device 'cuda' is not available in this build; available devices: metal, cpu"},
      {"metal with q8_0",
       [](SynthBuilder& b) {
         // Both settings are needed: with quant alone, Auto would pick the CPU and the build would
         // succeed.
         b.device = DeviceKind::kMetal;
         b.quant = Quant::kQ8_0;
       },
       kTiny, true, "quantization (q8_0) is CPU-only, but the selected device is Metal"},
      {"metal asked for", [](SynthBuilder& b) { b.device = DeviceKind::kMetal; }, kTiny, true,
       "Metal is not available in this build (asked for device 0); use the CPU"},
      {"a condition value the conditioner lacks",
       [](SynthBuilder& b) {
         b.conditions = {{"num_speakers", "3"}};
       },
       kTiny, true, "\"3\" is not one of the conditioner's values [\"1\", \"2\"]"},
  };
  for (const Case& c : cases) {
    SynthBuilder b = Tiny(c.weights, c.tokenizer);
    // Rows that vary just the weights or the tokenizer pass nullptr, and calling an empty
    // std::function throws.
    if (c.adjust) c.adjust(b);
    auto r = std::move(b).build();
    // An assertion rather than an expectation, because the next line reads error(), which a
    // successful result does not hold. It also ends the test, so later rows do not run.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // Kept out of the table because only the failure is checked, not the wording of the tokenizer
  // library's message. With no tokenizer object given, the builder has to open the named file.
  SynthBuilder missing = Tiny(kTiny, false);
  missing.tokenizer_file(kModelData + "no_such_tokenizer.json");
  EXPECT_FALSE(std::move(missing).build().has_value());
}

TEST(SynthBuilder, AForeignLanguageIsOnlyAWarning) {
  std::vector<std::string> events;
  auto previous = log::set_sink([&](const log::Event& e) {
    // Filtering by level and target keeps unrelated log events from breaking the exact comparison
    // below.
    if (e.level == log::Level::kWarn && e.target == "talvo::synth") events.emplace_back(e.message);
  });
  SynthBuilder b = SynthBuilder::New(TinyConfig(), kTiny,
                                     preprocess::Normalize{0, *preprocess::Lang::from_str("fr")});
  b.tokenizer(std::make_unique<LetterTokenizer>());
  auto r = std::move(b).build();
  // The sink holds events by reference, so it is replaced before the test can return; left
  // installed, it would write to a destroyed vector.
  log::set_sink(std::move(previous));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(events, std::vector<std::string>{"text is normalized as fr, but the model was trained "
                                             "for en"});
}

TEST(SynthBuilder, SaysATextAsItsFramesTimesTheHop) {
  SynthBuilder b = Tiny();
  b.eos_threshold = std::numeric_limits<float>::infinity();  // every chunk runs its budget
  // Must equal the 4 passed to plan_chunks below, or the expected frame count would describe a
  // different split.
  b.max_chunk_tokens = 4;
  auto synth = std::move(b).build();
  ASSERT_TRUE(synth.has_value());
  const std::string text = "tea. oat.";
  const LetterTokenizer tok;
  // Plans the text separately to learn each chunk's frame budget. With an infinite threshold no
  // chunk ends early, so the sum of max_frames is the exact length and not just an upper bound.
  auto chunks = plan_chunks(&tok, text, 4, {}, 100.0, kMaxChunkTokensCap);
  ASSERT_TRUE(chunks.has_value());
  // Makes sure the text really splits; with a single chunk the sum would not show that the audio
  // of several is joined without loss.
  ASSERT_GE(chunks->size(), 2u);
  std::size_t frames = 0;
  for (const auto& c : *chunks) frames += c.max_frames;
  auto pcm = (*synth)->say(text);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().to_string();
  // Each frame yields 16 samples, so two chunks of 10 frames, for example, would give 20 * 16 =
  // 320.
  EXPECT_EQ(pcm->size(), frames * 16);
  // The default seed again; the decoding thread's batching changes only the rounding.
  auto again = (*synth)->say(text);
  // The sizes must match before the loop, which indexes both buffers by the first one's length.
  ASSERT_EQ(again->size(), pcm->size());
  for (std::size_t i = 0; i < pcm->size(); ++i) ASSERT_NEAR((*again)[i], (*pcm)[i], 1e-4f) << i;
}

}  // namespace
}  // namespace talvo::synth
