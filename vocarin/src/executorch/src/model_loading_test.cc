/*
 * Loads model directories written to a scratch folder into an engine and compares what comes back:
 * the result code and message, the engine's log lines, the recorded module calls and the metadata
 * getter. The failure tests are tables in which a case pairs a directory or a set of constants
 * with the text expected after the load prefix. One engine serves a whole failure table, so a
 * model left over from an earlier load would show up in a later case. The last test covers an
 * engine that cannot stream, with and without a model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etref/inspect.h"
#include "etref/log_capture.h"
#include "executorch_engine.h"
#include "parakeet_test_util.h"

namespace vocarin {
namespace {

using executorch::runtime::LogLevel;
using testing::ProgramOptions;
using testing::ScratchDir;

// The text must match the engine's format string to the character: window_stride is printed with
// %.6f, so 0.01 appears as 0.010000. A blank_id equal to vocab_size is valid, because the accepted
// range includes its upper end.
constexpr const char* kMetadataLine =
    "Model metadata: vocab_size=120, blank_id=120, num_rnn_layers=2, pred_hidden=8, "
    "sample_rate=16000, window_stride=0.010000, encoder_subsampling_factor=8";

// Asks for the metadata, which needs a loaded model, and expects the refusal to come with zeroed
// fields. Values kept from an earlier model would fail here even if the code were right.
void ExpectNoModel(const ExecuTorchEngine& engine) {
  const auto [result, meta] = engine.getParakeetModelMetadata();
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.message, "Parakeet getModelMetadata failed: model not loaded");
  EXPECT_EQ(meta.vocab_size, 0);
  EXPECT_EQ(meta.blank_id, 0);
  EXPECT_EQ(meta.num_rnn_layers, 0);
  EXPECT_EQ(meta.pred_hidden, 0);
  EXPECT_EQ(meta.sample_rate, 0);
  EXPECT_EQ(meta.window_stride, 0.0);
  EXPECT_EQ(meta.encoder_subsampling_factor, 0);
}

// The lines of one load, in order, without those of the runtime underneath.
std::vector<std::string> EngineLines(const etref::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    // Matches on the source file that logged the line, so a message moved out of model_loading.cc
    // would vanish from the list and break the comparison.
    if (r.file == "model_loading.cc") lines.push_back(r.message);
  }
  return lines;
}

TEST(ModelLoading, LoadsBothLayoutsAndWarmsUpOnOneSecondOfSilence) {
  ScratchDir dir;
  struct Layout {
    std::string name;
    std::filesystem::path model_dir;
    std::string program;
    std::string data;
  };
  const std::string data = dir.Write("bundle/weights.ptd", "ETREF-DATA 1\n{\"params\": {}}");
  const auto bundle = dir.BundleModel("bundle", {.requires_data = true});
  // Written after BundleModel so that the config present at load time is the one naming data_path.
  // The leading "./" makes the resolver normalise a relative path.
  dir.Write("bundle/et_model_config.json",
            R"({"model_type": "parakeet_tdt", "model_manifest": {"artifacts": {)"
            R"("model_pte": "programs/tdt.pte", "tokenizer": "tok/spm.model",)"
            R"("data_path": "./weights.ptd"}}})");
  const std::vector<Layout> layouts = {
      {"older folder", dir.LegacyModel("legacy"), (dir.path() / "legacy/model.pte").string(), ""},
      {"manifest bundle with a data file", bundle,
       (dir.path() / "bundle/programs/tdt.pte").string(), data},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Records outlive an engine. Without the reset, the second layout would find two load records
    // instead of one.
    etref::reset_records();
    etref::LogCapture logs;
    ExecuTorchEngine engine;
    const Result r = engine.load({layout.model_dir.string(), "/unused/python"});
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.message, "");
    // The whole list is compared, so an extra, missing or reordered line fails too. "Model load
    // complete" comes last because load() logs it after the warm-up has succeeded.
    EXPECT_EQ(EngineLines(logs),
              (std::vector<std::string>{"Loaded model from: " + layout.program, kMetadataLine,
                                        "Running warmup transcription",
                                        "Warmup transcription complete", "Model load complete"}));
    const auto records = etref::load_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].mode, executorch::extension::Module::LoadMode::Mmap);
    EXPECT_EQ(records[0].verification, executorch::runtime::Program::Verification::Minimal);
    // The module must receive the resolved path, without the "./" of the config, hence the
    // canonical form on the expected side. Without a data file the path stays empty.
    EXPECT_EQ(std::filesystem::path(records[0].data_path),
              layout.data.empty() ? std::filesystem::path()
                                  : std::filesystem::weakly_canonical(layout.data));
    // The warm-up ran the whole front end once on 16000 samples: 12 encoder frames of
    // silence, three blanks of four frames.
    EXPECT_EQ(etref::call_count(layout.program, "preprocessor"), 1);
    EXPECT_EQ(etref::call_count(layout.program, "encoder"), 1);
    // A blank leaves the decoder state unchanged, so one decoder step serves the three joint
    // calls, which advance 4 + 4 + 4 = 12 frames.
    EXPECT_EQ(etref::call_count(layout.program, "decoder_step"), 1);
    EXPECT_EQ(etref::call_count(layout.program, "joint"), 3);

    const auto [result, meta] = engine.getParakeetModelMetadata();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(meta.vocab_size, 120);
    EXPECT_EQ(meta.blank_id, 120);
    EXPECT_EQ(meta.num_rnn_layers, 2);
    EXPECT_EQ(meta.pred_hidden, 8);
    EXPECT_EQ(meta.sample_rate, 16000);
    // Exact equality holds because the double is copied from the constant method without
    // arithmetic.
    EXPECT_EQ(meta.window_stride, 0.01);
    EXPECT_EQ(meta.encoder_subsampling_factor, 8);
  }
}

// Every failure answers code 1 with the load prefix and leaves no model, also when a model was
// loaded before.
TEST(ModelLoading, EachFailureLeavesNoModel) {
  ScratchDir dir;
  const auto good = dir.LegacyModel("good");
  auto with = [&](const std::string& name, nlohmann::json constants) {
    return dir.LegacyModel(name, {.constants = std::move(constants)});
  };
  const std::string metadata_failed =
      "Failed to query model metadata. Make sure the model was exported with constant_methods.";
  // A complete folder comes first and then its tokenizer alone is overwritten, so nothing but the
  // tokenizer can stop this load.
  const auto bad_tokenizer = dir.LegacyModel("bad_tokenizer");
  dir.Write("bad_tokenizer/tokenizer.model", "not a model");
  dir.Write("bad_program/model.pte", "ETREF-PROGRAM 1\n{\"kind\": \"nothing\"}");
  // The tokenizer is loaded before the program. Without a readable one here, the case would end at
  // the tokenizer error and never reach the program.
  std::filesystem::copy_file(testing::kParakeetTestdata / "tokenizer.model",
                             dir.path() / "bad_program/tokenizer.model");
  std::filesystem::create_directories(dir.path() / "empty");
  // One-byte files satisfy the bundle resolver, so the failure comes from the Voxtral runner's own
  // load.
  dir.Write("voxtral/a.pte", "x");
  dir.Write("voxtral/b.pte", "x");
  dir.Write("voxtral/t.model", "x");
  dir.Write("voxtral/et_model_config.json",
            R"({"model_type": "voxtral_realtime", "model_manifest": {"artifacts": {)"
            R"("model_pte": "a.pte", "preprocessor_pte": "b.pte", "tokenizer": "t.model"}}})");

  // metadata_log marks the cases where executing a constant method fails, which is logged as an
  // error before the throw. A constant of the wrong kind throws without that log line.
  struct Case {
    std::string name;
    std::filesystem::path model_dir;
    std::string message;  // after "ExecuTorch model load failed: "
    bool metadata_log = false;
  };
  // The Parakeet cases follow the order of a load: finding the program, tokenizer, program,
  // constant methods, then warm-up. Each message shows which step stopped it.
  const std::vector<Case> cases = {
      {"directory without a program", dir.path() / "empty",
       "Could not find any .pte files in: " + (dir.path() / "empty").string()},
      {"tokenizer the loader cannot read", bad_tokenizer,
       "could not load tokenizer from: " + (bad_tokenizer / "tokenizer.model").string()},
      {"program that does not load", dir.path() / "bad_program",
       "could not load model: " + (dir.path() / "bad_program/model.pte").string() +
           " (error=Error::OperatorMissing)"},
      {"program without constant methods",
       with("no_constants", {{"num_rnn_layers", nullptr}, {"window_stride", nullptr}}),
       metadata_failed, true},
      {"constant method that fails",
       with("failing_constant", {{"sample_rate", {{"error", "InvalidState"}}}}), metadata_failed,
       true},
      {"window_stride exported as an integer", with("int_stride", {{"window_stride", 1}}),
       "constant method window_stride did not return a double"},
      {"blank_id exported as a double", with("double_blank", {{"blank_id", 120.5}}),
       "constant method blank_id did not return an integer"},
      {"warm-up that fails",
       dir.LegacyModel("bad_joint", {.faults = nlohmann::json::array(
                                         {{{"method", "joint"}, {"error", "Internal"}}})}),
       "Warmup transcription failed: Parakeet transcribe step failed: joint execution failed"},
      {"program without a joint method", dir.LegacyModel("no_joint", {.drop_methods = {"joint"}}),
       "Warmup transcription failed: Parakeet transcribe step failed: Failed to resolve joint f "
       "dtype"},
      {"Voxtral Realtime bundle whose program does not load", dir.path() / "voxtral",
       "Failed to load model."},
  };
  ExecuTorchEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good model is loaded before each case, so ExpectNoModel proves that the failed load
    // dropped it.
    ASSERT_EQ(engine.load({good.string(), ""}).code, 0);
    // The capture starts after the good load, whose own "Model load complete" would otherwise fail
    // the check below.
    etref::LogCapture logs;
    const Result r = engine.load({c.model_dir.string(), ""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "ExecuTorch model load failed: " + c.message);
    ExpectNoModel(engine);
    EXPECT_FALSE(logs.contains(LogLevel::Info, "Model load complete"));
    if (c.metadata_log) {
      EXPECT_TRUE(logs.contains(LogLevel::Error, metadata_failed));
    }
  }
}

// The constant methods are outside input: a damaged value fails the load cleanly, naming the
// constant, instead of exhausting memory or time in the warm-up or reaching an undefined
// conversion. The program's own frame and blank params are pinned so that it still loads.
TEST(ModelLoading, DamagedMetadataFailsTheLoadCleanly) {
  ScratchDir dir;
  const std::string range = "expected 1 to 2147483647";
  // 2^40 fits int64 but not int32, and its low 32 bits are zero. A value cut to 32 bits before the
  // check would be reported as 0 instead of 1099511627776.
  const int64_t huge = int64_t{1} << 40;
  struct Case {
    std::string name;
    nlohmann::json constants;
    std::string message;  // after "ExecuTorch model load failed: "; empty: the load succeeds
    // The shape that decoder_step declares for its state, [2, 1, 8] by default. It is set apart
    // from the constants so that the two can disagree.
    std::vector<int64_t> state_sizes = {testing::kLayers, 1, testing::kHidden};
  };
  std::vector<Case> cases;
  // Order of the checks decides the message. A huge num_rnn_layers fails the 32-bit range before
  // the declared state is looked at, and a zero vocab_size is refused before blank_id is compared
  // with it.
  for (const char* name :
       {"num_rnn_layers", "pred_hidden", "vocab_size", "blank_id", "encoder_subsampling_factor"}) {
    const std::string n = name;
    const std::string prefix = "constant method " + n + " returned ";
    const bool blank = n == "blank_id";
    const std::string bounds = blank ? "expected 0 to vocab_size (120)" : range;
    cases.push_back({n + " huge", {{n, huge}}, prefix + std::to_string(huge) + ", " + bounds});
    if (!blank) cases.push_back({n + " zero", {{n, 0}}, prefix + "0, " + range});  // 0 is a blank
    cases.push_back({n + " negative", {{n, -1}}, prefix + "-1, " + bounds});
    // JSON has no NaN literal, so the value is given as a string. It arrives as something other
    // than an integer and is refused by kind, before any range check.
    cases.push_back(
        {n + " NaN", {{n, "NaN"}}, "constant method " + n + " did not return an integer"});
    cases.push_back(
        {n + " 1e300", {{n, 1e300}}, "constant method " + n + " did not return an integer"});
  }
  const std::string stride = "constant method window_stride returned ";
  const std::string positive = ", expected a positive finite value";
  // The frame limit applies to window_stride x 8: 450.0 gives exactly 3600 s and passes, while
  // 450.001 gives 3600.008, which %g prints as 3600.01. The state cases compare with input 1
  // first, so its number is the one in the message. In the last case the constants equal the
  // declared sizes and pass validation; its message ends in a space because the text that follows
  // comes from the exception thrown.
  cases.insert(
      cases.end(),
      {
          {"window_stride huge",
           {{"window_stride", 1e300}},
           stride +
               "1e+300, an encoder frame of 8e+300 s (with encoder_subsampling_factor 8) is longer "
               "than an hour"},
          {"window_stride just over an hour per encoder frame",
           {{"window_stride", 450.001}},
           stride + "450.001, an encoder frame of 3600.01 s (with encoder_subsampling_factor 8) is "
                    "longer than an hour"},
          {"window_stride of an hour per encoder frame", {{"window_stride", 450.0}}, ""},
          {"window_stride zero", {{"window_stride", 0.0}}, stride + "0" + positive},
          {"window_stride negative", {{"window_stride", -0.01}}, stride + "-0.01" + positive},
          {"window_stride NaN", {{"window_stride", "NaN"}}, stride + "nan" + positive},
          {"window_stride infinite", {{"window_stride", "Infinity"}}, stride + "inf" + positive},
          {"blank_id past the vocabulary",
           {{"blank_id", 121}},
           "constant method blank_id returned 121, expected 0 to vocab_size (120)"},
          {"num_rnn_layers beyond the declared state",
           {{"num_rnn_layers", 100000000}},
           "constant method num_rnn_layers returned 100000000, more than the 2 layers decoder_step "
           "input 1 declares"},
          {"pred_hidden beyond the declared state",
           {{"pred_hidden", 9}},
           "constant method pred_hidden returned 9, more than the 8 units decoder_step input 1 "
           "declares"},
          {"state declared with another rank",
           {},
           "constant method num_rnn_layers returned 2, but decoder_step input 1 is not declared as "
           "[num_rnn_layers, 1, pred_hidden]",
           {testing::kLayers, testing::kHidden}},
          // Declared and matching, but too large to allocate: the warm-up throws, the load fails.
          {"state too large for memory",
           {{"num_rnn_layers", 2147483647}, {"pred_hidden", 2147483647}},
           "Warmup transcription failed: ",
           {2147483647, 1, 2147483647}},
      });
  // The audio is 16 kHz: a program for any other rate would stretch every time it reports.
  const std::string rate = "constant method sample_rate returned ";
  const std::string sixteen = ", expected 16000 (audio is 16 kHz)";
  // The accepted range is the single value 16000, so both neighbours must fail. 2147483648 lies
  // one past int32 and must be quoted whole, not wrapped to a negative number.
  for (const int64_t r : {int64_t{8000}, int64_t{15999}, int64_t{16001}, int64_t{44100}, int64_t{0},
                          int64_t{-1}, int64_t{2147483647}, int64_t{2147483648}, huge}) {
    cases.push_back({"sample_rate " + std::to_string(r),
                     {{"sample_rate", r}},
                     rate + std::to_string(r) + sixteen});
  }
  // Sets the constant explicitly to its valid value, showing that the refusals above come from the
  // value and not from overriding it.
  cases.push_back({"sample_rate 16000", {{"sample_rate", 16000}}, ""});
  for (const char* value : {"NaN", "Infinity"}) {
    cases.push_back({std::string("sample_rate ") + value,
                     {{"sample_rate", value}},
                     "constant method sample_rate did not return an integer"});
  }
  cases.push_back({"sample_rate 1e300",
                   {{"sample_rate", 1e300}},
                   "constant method sample_rate did not return an integer"});
  const nlohmann::json pinned = {{"hop_samples", 160}, {"subsampling", 8}, {"blank_id", 120}};
  // Some cases succeed, such as the 450.0 stride, so the failure after them also checks that the
  // earlier model is gone.
  ExecuTorchEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = dir.LegacyModel(
        "m", {.state_sizes = c.state_sizes, .params = pinned, .constants = c.constants});
    const Result r = engine.load({model.string(), ""});
    // The folder name is reused, so it is removed before the next case writes to it, and ahead of
    // the checks because the success branch leaves the iteration early.
    std::filesystem::remove_all(model);
    if (c.message.empty()) {
      EXPECT_EQ(r.code, 0) << r.message;
      continue;
    }
    EXPECT_EQ(r.code, 1);
    // A trailing space marks a message whose end is not fixed; rfind from position 0 returns 0
    // when the text starts with the prefix.
    if (c.message.back() == ' ') {
      EXPECT_EQ(r.message.rfind("ExecuTorch model load failed: " + c.message, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, "ExecuTorch model load failed: " + c.message);
    }
    ExpectNoModel(engine);
  }
}

TEST(ExecuTorchEngine, MetadataAndSessionsWithoutAStreamingModel) {
  ExecuTorchEngine engine;
  ExpectNoModel(engine);
  // Returns the exception text, or "no exception" when a session is created, so an unexpected
  // success shows as a plain string mismatch.
  auto session_error = [&] {
    try {
      (void)engine.createStreamingTranscriptionSession({}, [](const auto&) {});
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(session_error(), "ExecuTorchEngine streaming transcription failed: model not loaded");
  ScratchDir dir;
  // With a Parakeet model loaded the refusal must change its reason: the model is present but has
  // no streaming sessions.
  ASSERT_EQ(engine.load({dir.LegacyModel("m").string(), ""}).code, 0);
  EXPECT_EQ(session_error(),
            "ExecuTorchEngine direct streaming transcription sessions are not supported for "
            "Parakeet");

  // The pipeline reaches the engine through both interfaces.
  std::unique_ptr<NonStreamingAsrEngine> owned = std::make_unique<ExecuTorchEngine>();
  // A cast across to the other interface works at run time only if the engine object derives
  // publicly from both, which the static type of the pointer does not tell.
  EXPECT_NE(dynamic_cast<StreamingTranscriptionEngine*>(owned.get()), nullptr);
  EXPECT_NE(dynamic_cast<ExecuTorchEngine*>(owned.get()), nullptr);
}

}  // namespace
}  // namespace vocarin
