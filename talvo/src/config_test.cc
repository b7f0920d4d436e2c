/*
 * Checks the configuration reader, the codec rate derivation and the duration rounding. Snippets
 * write whole records as $REQ, $FLOW and $MIMI, which Expand fills in before parsing, while
 * WithValue swaps one value inside a record so that a bound can be probed in an otherwise valid
 * configuration. Expected errors are compared as text, in full for the table read from disk and by
 * prefix or fragment elsewhere, so rewording a message means changing these tests. The codec tests
 * overwrite the ratios and frame rate of a parsed configuration, which lets DeriveMimi meet values
 * that the reader itself would turn away.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace talvo {
namespace {

// The spacing matters: WithValue looks for a quoted key, a colon and exactly one space, and ends a
// plain value at the next comma or closing brace.
const std::string kFlow =
    R"({"d_model": 32, "num_heads": 2, "num_layers": 2, "dim_feedforward": 64, "max_period": 10000, "n_bins": 10, "lut_dim": 8, "flow_dim": 16, "flow_depth": 1, "ldim": 8})";
const std::string kMimi =
    R"({"channels": 1, "sample_rate": 24000, "frame_rate": 12.5, "dimension": 512, "quantizer_dimension": 32, "quantizer_output_dimension": 512, "n_filters": 64, "n_residual_layers": 1, "ratios": [6, 5, 4], "kernel_size": 7, "last_kernel_size": 3, "residual_kernel_size": 3, "dilation_base": 2, "compress": 2, "transformer_d_model": 512, "transformer_num_heads": 8, "transformer_num_layers": 2, "transformer_layer_scale": 0.01, "transformer_context": 250, "transformer_max_period": 10000, "transformer_dim_feedforward": 2048})";

// Replaces each placeholder wherever it occurs. Text without placeholders comes back unchanged.
std::string Expand(std::string s) {
  // The outer braces are left to the snippet, so that it can add further keys after the required
  // ones, as in {$REQ, "languages": []}.
  const std::string req =
      R"("flow_lm": $FLOW, "mimi": $MIMI, "lsd_decode_steps": 1, "eos_threshold": 0)";
  // $REQ has to go first because its text brings in $FLOW and $MIMI, which the later rounds then
  // fill.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"$REQ", req}, {"$FLOW", kFlow}, {"$MIMI", kMimi}}) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p)) {
      s.replace(p, from.size(), to);
      // The search resumes behind the inserted text, so a replacement is not scanned again for its
      // own placeholder.
      p += to.size();
    }
  }
  return s;
}

// The table's classes are checked against Python's json by check_config_cases.py; here each
// snippet must give exactly the listed answer.
TEST(TTSConfigReader, AnswersEveryCaseOfTheTable) {
  // The path is relative, so the test has to run from the directory that holds src.
  std::ifstream in("src/testdata/config/cases.txt");
  ASSERT_TRUE(in.good());
  struct Case {
    std::string expected;
    std::string text;
  };
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    // A header opens a new case, and all that follows its first " | " is the expected answer,
    // either ok or the full error text. Each header therefore needs that separator.
    if (line.rfind("=== ", 0) == 0) {
      cases.push_back({line.substr(line.find(" | ") + 3), ""});
    } else if (!cases.empty()) {
      // Line breaks go only between lines, so a one-line snippet has none at its end. Blank lines
      // directly after a header leave no trace, which matters because error texts count lines from
      // the start of the snippet.
      if (!cases.back().text.empty()) cases.back().text += "\n";
      cases.back().text += line;
    }
  }
  // Without a minimum count, a table whose headers were no longer recognised would pass with no
  // case run.
  ASSERT_GE(cases.size(), 40u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Errors report columns of the expanded text, so editing kFlow, kMimi or the required keys can
    // shift the columns listed in the table.
    auto r = ParseTTSConfig(Expand(cases[i].text));
    const std::string got = r ? "ok" : r.error().Display();
    EXPECT_EQ(got, cases[i].expected) << "case " << i + 1 << ":\n" << cases[i].text;
  }
}

TEST(TTSConfigReader, FillsDefaultsOfAMinimalFile) {
  auto c = ParseTTSConfig(Expand("{$REQ}"));
  ASSERT_TRUE(c.has_value()) << c.error().Display();
  EXPECT_EQ(c->audio_prompt_min_duration, 10.0f);
  EXPECT_EQ(c->audio_prompt_max_duration, 10.0f);
  EXPECT_FALSE(c->cfg_null_audio_empty);
  EXPECT_FALSE(c->cfg_null_text_empty);
  EXPECT_FALSE(c->model_id || c->speaker_mimi || c->fuser || c->embeddings_ext);
  EXPECT_TRUE(c->prefix_sinks.empty() && c->conditioners.empty() && c->voices.empty() &&
              c->languages.empty());
  EXPECT_EQ(c->flow_lm.time_rms_norm, TimeRmsNorm::kRmsVar);
  EXPECT_FALSE(c->flow_lm.gelu.has_value());
  // With neither an explicit gelu nor a model id, the rule falls back to tanh; the next test
  // covers the model id branch.
  EXPECT_EQ(c->flow_lm_gelu(), Gelu::kTanh);
  EXPECT_FALSE(c->mimi.downsample_channel_wise);
  EXPECT_FALSE(c->mimi.gelu.has_value());
  EXPECT_EQ(c->mimi.ratios, (std::vector<std::uint64_t>{6, 5, 4}));
  EXPECT_EQ(c->eos_threshold, 0.0f);
}

// The two conditioners put "type" after and before their payload, so the reader may not depend on
// key order within a record.
TEST(TTSConfigReader, ReadsNestedRecordsAndTheGeluRule) {
  auto c = ParseTTSConfig(Expand(R"({$REQ, "model_id": {"sig": "s", "epoch": 3},
    "conditioners": [{"name": "c", "continuous": {"scale_factor": 2, "dim": 4}, "type": "continuous"},
                     {"type": "lut", "name": "l", "lut": {"n_bins": 3, "dim": 4, "tokenizer": "noop"}}],
    "fuser": {"sum": ["c", "l"]},
    "voices": [{"name": "a", "prefix": "p", "conditions": {"x": "1", "x": "2"}}],
    "prefix_sinks": {"speaker_wavs": {"dropped_token": true}},
    "speaker_mimi": {"prefix": "speaker_mimi", "mimi": $MIMI},
    "embeddings_ext": ["a"], "languages": ["en", "fr"]})"));
  ASSERT_TRUE(c.has_value()) << c.error().Display();
  EXPECT_EQ(c->flow_lm_gelu(), Gelu::kErf);  // a model id selects erf
  // The model id is still set here, yet an explicit choice wins over the erf it would select.
  EXPECT_EQ(c->resolve_gelu(Gelu::kTanh), Gelu::kTanh);
  ASSERT_EQ(c->conditioners.size(), 2u);
  EXPECT_EQ(c->conditioners[0].kind, ConditionerConfig::Kind::kContinuous);
  // The snippet gives no max_period, so this is the default.
  EXPECT_EQ(c->conditioners[0].continuous.max_period, 10000.0f);
  EXPECT_EQ(c->conditioners[1].kind, ConditionerConfig::Kind::kLut);
  EXPECT_FALSE(c->conditioners[1].lut.possible_values.has_value());
  // The key "x" occurs twice in the snippet, and the later value replaces the earlier one.
  EXPECT_EQ(c->voices[0].conditions.at("x"), "2");
  EXPECT_TRUE(c->prefix_sinks.at("speaker_wavs").dropped_token);
  EXPECT_EQ(c->speaker_mimi->prefix, "speaker_mimi");
  EXPECT_EQ(c->fuser->sum.size(), 2u);
  const TTSConfig copy = c->clone();
  EXPECT_EQ(copy.voices[0].prefix, "p");
}

// `record` with `"key": <old>` replaced by `"key": value`.
std::string WithValue(std::string record, const std::string& key, const std::string& value) {
  // The opening quote belongs to the pattern; without it "kernel_size" would also match inside
  // "last_kernel_size". The first match is the one replaced.
  const std::size_t at = record.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key;
  // The 4 covers two quotes, the colon and the space: for "dim" the value starts 7 characters
  // after the match.
  const std::size_t from = at + key.size() + 4;
  // An array runs to its closing bracket, inclusive. Cutting [6, 5, 4] at the first comma would
  // leave "5, 4]" behind the new value.
  const std::size_t to =
      record[from] == '[' ? record.find(']', from) + 1 : record.find_first_of(",}", from);
  return record.replace(from, to - from, value);
}

// Every size of the file has an upper bound, refused at its key before anything is sized from
// it: the bound itself reads, one more names the key and the bound, and so do the layer counts
// that used to reach an allocation (10^12, 2·10^18, the largest u64).
TEST(TTSConfigReader, RefusesSizesAboveTheirBoundsNamingTheKey) {
  struct Row {
    const char* where;  // flow, mimi, top, lut, continuous
    std::string key;
    std::uint64_t bound;
  };
  const std::vector<Row> rows = {
      {"flow", "d_model", kMaxConfigWidth},
      {"flow", "num_heads", kMaxConfigHeads},
      {"flow", "num_layers", kMaxConfigLayers},
      {"flow", "dim_feedforward", kMaxConfigWidth},
      {"flow", "n_bins", kMaxConfigTableRows},
      {"flow", "lut_dim", kMaxConfigWidth},
      {"flow", "flow_dim", kMaxConfigWidth},
      {"flow", "flow_depth", kMaxConfigLayers},
      {"flow", "ldim", kMaxConfigWidth},
      {"mimi", "channels", kMaxConfigAudioChannels},
      {"mimi", "sample_rate", kMaxConfigSampleRate},
      {"mimi", "dimension", kMaxConfigWidth},
      {"mimi", "quantizer_dimension", kMaxConfigWidth},
      {"mimi", "quantizer_output_dimension", kMaxConfigWidth},
      {"mimi", "n_filters", kMaxConfigWidth},
      {"mimi", "n_residual_layers", kMaxConfigLayers},
      {"mimi", "kernel_size", kMaxConfigKernel},
      {"mimi", "last_kernel_size", kMaxConfigKernel},
      {"mimi", "residual_kernel_size", kMaxConfigKernel},
      {"mimi", "dilation_base", kMaxConfigDilationBase},
      {"mimi", "compress", kMaxConfigCompress},
      {"mimi", "transformer_d_model", kMaxConfigWidth},
      {"mimi", "transformer_num_heads", kMaxConfigHeads},
      {"mimi", "transformer_num_layers", kMaxConfigLayers},
      {"mimi", "transformer_context", kMaxConfigContext},
      {"mimi", "transformer_dim_feedforward", kMaxConfigWidth},
      {"speaker", "transformer_num_layers", kMaxConfigLayers},
      {"top", "lsd_decode_steps", kMaxConfigFlowSteps},
      {"lut", "n_bins", kMaxConfigTableRows},
      {"lut", "dim", kMaxConfigWidth},
      {"continuous", "dim", kMaxConfigWidth},
  };
  const std::string lut = R"({"n_bins": 3, "dim": 4, "tokenizer": "noop"})";
  const std::string continuous = R"({"scale_factor": 2, "dim": 4})";
  auto file = [&](const Row& row, const std::string& value) {
    const std::string w = row.where;
    std::string flow = w == "flow" ? WithValue(kFlow, row.key, value) : kFlow;
    std::string mimi = w == "mimi" ? WithValue(kMimi, row.key, value) : kMimi;
    std::string text = R"({"flow_lm": )" + flow + R"(, "mimi": )" + mimi +
                       R"(, "lsd_decode_steps": )" + (w == "top" ? value : "1") +
                       R"(, "eos_threshold": 0)";
    // The main codec record stays valid here, so a refusal can only come from the nested one.
    if (w == "speaker") {
      text +=
          R"(, "speaker_mimi": {"prefix": "s", "mimi": )" + WithValue(kMimi, row.key, value) + "}";
    }
    if (w == "lut") {
      text += R"(, "conditioners": [{"type": "lut", "name": "l", "lut": )" +
              WithValue(lut, row.key, value) + "}]";
    }
    if (w == "continuous") {
      text += R"(, "conditioners": [{"type": "continuous", "name": "c", "continuous": )" +
              WithValue(continuous, row.key, value) + "}]";
    }
    return text + "}";
  };
  for (const Row& row : rows) {
    const std::string name = std::string(row.where) + " " + row.key;
    auto at_bound = ParseTTSConfig(file(row, std::to_string(row.bound)));
    // The error is read only when the expectation fails, since the streamed message is not
    // evaluated on success.
    EXPECT_TRUE(at_bound.has_value()) << name << ": " << at_bound.error().Display();
    std::vector<std::string> over = {std::to_string(row.bound + 1)};
    if (row.key == "num_layers" || row.key == "transformer_num_layers") {
      over.insert(over.end(), {"1000000000000", "2000000000000000000", "18446744073709551615"});
    }
    for (const std::string& value : over) {
      auto r = ParseTTSConfig(file(row, value));
      ASSERT_FALSE(r.has_value()) << name << " = " << value;
      // The text stops before the column number, which depends on where the key sits in the file,
      // and only this prefix is compared.
      const std::string want = "invalid value: integer `" + value + "`, expected `" + row.key +
                               "` of at most " + std::to_string(row.bound) + " at line 1 column ";
      EXPECT_EQ(r.error().Display().substr(0, want.size()), want) << name;
    }
  }
}

TEST(TTSConfigReader, BoundsTheRatiosAndTheirCount) {
  auto ratios = [](const std::string& list) {
    return ParseTTSConfig(Expand(R"({"flow_lm": $FLOW, "lsd_decode_steps": 1, "eos_threshold": 0,
      "mimi": )" + WithValue(kMimi, "ratios", list) +
                                 "}"));
  };
  // One entry plus 63 from the loop make the 64 allowed. The bracket stays open so that the
  // refused case can append a 65th.
  std::string many = "[2";
  for (std::uint64_t i = 1; i < kMaxConfigRatios; ++i) many += ", 2";
  // The product of these ratios is 2^64, yet the file reads: the reader bounds the entries and
  // their count, and the overflow of the product is left to DeriveMimi.
  EXPECT_TRUE(ratios(many + "]").has_value());
  EXPECT_TRUE(ratios("[1024, 1]").has_value());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {many + ", 2]", "invalid length 65, expected `ratios` of at most 64 entries at line 2"},
      {"[6, 1025]", "invalid value: integer `1025`, expected `ratios` of at most 1024 at line 2"},
      {"[6, 100000000000]",
       "invalid value: integer `100000000000`, expected `ratios` of at most 1024 at line 2"},
  };
  for (const auto& [list, want] : refused) {
    auto r = ratios(list);
    ASSERT_FALSE(r.has_value()) << list;
    EXPECT_EQ(r.error().Display().substr(0, want.size()), want);
  }
}

TEST(MimiConfig, DerivesRatesOfThe24kHzCodec) {
  auto c = ParseTTSConfig(Expand("{$REQ}"));
  ASSERT_TRUE(c.has_value());
  MimiConfig m = c->mimi;
  // The ratios multiply to a hop of 960 samples, so 24000 / 960 gives 25 frames per second.
  // Reaching 12.5 takes a stride of 2, and one final frame spans 960 · 2 = 1920 samples.
  m.ratios = {8, 6, 5, 4};
  auto d = DeriveMimi(m);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->hop, 960.0);
  EXPECT_EQ(d->seanet_frame_rate, 25.0);
  EXPECT_EQ(d->resample_stride, 2u);
  EXPECT_EQ(d->frame_size, 1920u);
  m.frame_rate = 25.0;
  EXPECT_FALSE(DeriveMimi(m)->resample_stride.has_value());
  // A rate this close to 25 still counts as equal, so no resampling stage appears.
  m.frame_rate = 25.005;
  EXPECT_FALSE(DeriveMimi(m)->resample_stride.has_value());
  // An empty product is 1, so the rate before resampling is the sample rate itself, and the frame
  // rate is set to match it.
  m.ratios = {};
  m.frame_rate = 24000;
  EXPECT_EQ(DeriveMimi(m)->hop, 1.0);
}

TEST(MimiConfig, RefusesRatesNoCodecCanBeBuiltFrom) {
  auto c = ParseTTSConfig(Expand("{$REQ}"));
  ASSERT_TRUE(c.has_value());
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ratios;
    double frame_rate;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"zero ratio", {8, 0, 5}, 12.5, "ratios hold a 0"},
      {"hop overflow", {1ull << 32, 1ull << 32}, 12.5, "beyond 64 bits"},
      {"zero frame rate", {8, 6, 5, 4}, 0.0, "is not a positive number"},
      {"negative frame rate", {8, 6, 5, 4}, -12.5, "is not a positive number"},
      {"NaN frame rate", {8, 6, 5, 4}, std::nan(""), "is not a positive number"},
      {"infinite frame rate",
       {8, 6, 5, 4},
       std::numeric_limits<double>::infinity(),
       "is not a positive number"},
      {"stride truncating to 0", {8, 6, 5, 4}, 50.0, "resampling stride of 0.5"},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh copy, so no bad value carries over into the next.
    MimiConfig m = c->mimi;
    m.ratios = k.ratios;
    m.frame_rate = k.frame_rate;
    auto d = DeriveMimi(m);
    ASSERT_FALSE(d.has_value()) << k.name;
    EXPECT_NE(d.error().find(k.message_part), std::string::npos) << k.name << ": " << d.error();
  }
}

TEST(DurationToSamples, RoundsHalfAwayAndClampsOutsideValues) {
  EXPECT_EQ(DurationToSamples(10.0f, 24000), 240000u);
  EXPECT_EQ(DurationToSamples(0.5f, 3), 2u);  // 1.5 rounds away from zero
  // 2.5 tells the rounding rules apart: rounding half to even would give 2, while the 1.5 above
  // gives 2 under both.
  EXPECT_EQ(DurationToSamples(0.5f, 5), 3u);
  EXPECT_EQ(DurationToSamples(-1.0f, 24000), 0u);
  EXPECT_EQ(DurationToSamples(std::nanf(""), 24000), 0u);
  EXPECT_EQ(DurationToSamples(std::numeric_limits<float>::infinity(), 24000),
            std::numeric_limits<std::uint64_t>::max());
  // The duration is finite, but its product with the rate is far beyond 64 bits. Converting such a
  // value to an integer is undefined in C++, so it has to be clamped first.
  EXPECT_EQ(DurationToSamples(3e38f, 24000), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace talvo
