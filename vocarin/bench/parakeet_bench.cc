// What the Parakeet runtime costs on top of the program it drives, with the scripted reference
// program (whose methods do almost nothing): the greedy decoder per joint call and the
// windowed step per window over ten minutes of audio, each against the bare method calls it
// makes; and word grouping over long transcripts at three lengths, to show it is linear.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "etref/inspect.h"
#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "executorch_engine.h"
#include "parakeet_tdt_decoder.h"
#include "tokenizer_utils.h"

namespace {

using executorch::aten::ScalarType;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::runtime::EValue;

constexpr int64_t kFrame = 1280;                 // samples per encoder frame
constexpr int64_t kMinutes10 = 10 * 60 * 16000;  // samples
constexpr int64_t kBlank = 120;

// A model directory in a scratch folder: the reference program sized for ten minutes of audio
// and the fixture tokenizer.
class ModelDir {
 public:
  ModelDir()
      : path_(std::filesystem::temp_directory_path() /
              ("vocarin_parakeet_bench_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
    std::ofstream(path_ / "model.pte") << R"(ETREF-PROGRAM 1
{"kind": "parakeet_tdt",
 "constants": {"num_rnn_layers": 2, "pred_hidden": 640, "vocab_size": 120, "blank_id": 120,
               "sample_rate": 16000, "window_stride": 0.01, "encoder_subsampling_factor": 8},
 "methods": {
  "preprocessor": {"inputs": [{"dtype": "Float", "sizes": [9600000]}, {"dtype": "Long", "sizes": [1]}]},
  "encoder": {"inputs": [{"dtype": "Float", "sizes": [1, 1, 60000]}, {"dtype": "Long", "sizes": [1]}]},
  "decoder_step": {"inputs": [{"dtype": "Long", "sizes": [1, 1]}, {"dtype": "Float", "sizes": [2, 1, 640]},
                              {"dtype": "Float", "sizes": [2, 1, 640]}]},
  "joint": {"inputs": [{"dtype": "Float", "sizes": [1, 1, 640]}, {"dtype": "Float", "sizes": [1, 1, 640]}]}},
 "params": {"proj_dim": 640}}
)";
    std::filesystem::copy_file(VOCARIN_PARAKEET_TESTDATA "/tokenizer.model",
                               path_ / "tokenizer.model",
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~ModelDir() { std::filesystem::remove_all(path_); }
  std::string program() const { return (path_ / "model.pte").string(); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

const ModelDir& Dir() {
  static const ModelDir dir;
  return dir;
}

// Ten minutes of speech: tokens of three frames with a frame of silence between them.
std::vector<float>& Speech() {
  static std::vector<float> audio = [] {
    std::vector<float> a;
    a.reserve(kMinutes10);
    int64_t token = 5;
    while (static_cast<int64_t>(a.size()) + 4 * kFrame <= kMinutes10) {
      a.insert(a.end(), 3 * kFrame, static_cast<float>(token) / 1000.0f);
      a.insert(a.end(), kFrame, 0.0f);
      token = token % 100 + 5;
    }
    a.resize(kMinutes10, 0.0f);
    return a;
  }();
  return audio;
}

struct Encoded {
  std::unique_ptr<Module> module;
  std::vector<EValue> outputs;
  int64_t length = 0;
};

Encoded Encode() {
  Encoded e;
  e.module = std::make_unique<Module>(Dir().program(), Module::LoadMode::Mmap);
  (void)e.module->load();
  std::vector<float>& audio = Speech();
  int64_t n = static_cast<int64_t>(audio.size());
  auto pre =
      e.module->execute("preprocessor", {EValue(from_blob(audio.data(), {static_cast<int32_t>(n)})),
                                         EValue(from_blob(&n, {1}, ScalarType::Long))});
  int64_t features = 0;
  vocarin::readFirstLong(*pre, 1, &features);
  auto enc = e.module->execute("encoder",
                               {(*pre)[0], EValue(from_blob(&features, {1}, ScalarType::Long))});
  e.outputs = *enc;
  vocarin::readFirstLong(e.outputs, 1, &e.length);
  return e;
}

// The greedy decoder over all frames of ten minutes; time per joint call.
void BM_Ours_DecodePerJointCall(benchmark::State& state) {
  Encoded e = Encode();
  const auto& f_proj = e.outputs[0].toTensor();
  int64_t joint_calls = 0;
  for (auto _ : state) {
    const int64_t before = etref::call_count(Dir().program(), "joint");
    auto r = vocarin::greedyDecodeExecutorchTdt(*e.module, f_proj, e.length, kBlank, 2, 640, 10, 0,
                                                e.length, nullptr, vocarin::CancelCheck());
    benchmark::DoNotOptimize(r);
    joint_calls += etref::call_count(Dir().program(), "joint") - before;
  }
  state.counters["calls"] =
      static_cast<double>(joint_calls) / static_cast<double>(state.iterations());
}

// The same method calls made bare: one joint call per decoder joint call and one
// decoder_step per token, over prebuilt inputs, without the decoder's checks and copies.
void BM_Bare_DecodePerJointCall(benchmark::State& state) {
  Encoded e = Encode();
  const int64_t before = etref::call_count(Dir().program(), "joint");
  const int64_t steps_before = etref::call_count(Dir().program(), "decoder_step");
  (void)vocarin::greedyDecodeExecutorchTdt(*e.module, e.outputs[0].toTensor(), e.length, kBlank, 2,
                                           640, 10, 0, e.length, nullptr, vocarin::CancelCheck());
  const int64_t joints = etref::call_count(Dir().program(), "joint") - before;
  const int64_t steps = etref::call_count(Dir().program(), "decoder_step") - steps_before;
  std::vector<float> f(640, 0.0f), g(640, 0.0f), h(1280, 0.0f), c(1280, 0.0f);
  f[0] = 1.0f;
  f[1] = 7.0f;
  f[3] = 3.0f;
  int64_t token = 7;
  auto ft = from_blob(f.data(), {1, 1, 640});
  auto gt = from_blob(g.data(), {1, 1, 640});
  auto ht = from_blob(h.data(), {2, 1, 640});
  auto ct = from_blob(c.data(), {2, 1, 640});
  auto tt = from_blob(&token, {1, 1}, ScalarType::Long);
  const std::vector<EValue> joint_in = {EValue(ft), EValue(gt)};
  const std::vector<EValue> step_in = {EValue(tt), EValue(ht), EValue(ct)};
  for (auto _ : state) {
    for (int64_t i = 0; i < joints; ++i)
      benchmark::DoNotOptimize(e.module->execute("joint", joint_in));
    for (int64_t i = 0; i < steps; ++i) {
      benchmark::DoNotOptimize(e.module->execute("decoder_step", step_in));
    }
  }
  state.counters["calls"] = static_cast<double>(joints);
}

constexpr int64_t kChunk = 16, kLeft = 8, kRight = 8;  // frames (1.28 s chunks)

// The engine over the bench's model directory, loaded once.
vocarin::ExecuTorchEngine& Engine() {
  static vocarin::ExecuTorchEngine engine;
  static const bool loaded = engine.load({Dir().path(), ""}).code == 0;
  if (!loaded) std::abort();
  return engine;
}

// Runs the windowed steps over ten minutes on the engine; returns the number of steps.
int64_t RunWindowedSteps(vocarin::ExecuTorchEngine& engine) {
  const std::vector<float>& audio = Speech();
  const int64_t frames = static_cast<int64_t>(audio.size()) / kFrame;
  int64_t steps = 0;
  std::optional<vocarin::ParakeetStreamState> carried;
  for (int64_t start = 0; start < frames; start += kChunk) {
    const int64_t end = std::min(start + kChunk, frames);
    const int64_t left = std::min(kLeft, start), right = std::min(kRight, frames - end);
    vocarin::ParakeetStepInput in;
    in.data = audio.data() + (start - left) * kFrame;
    in.sample_count = static_cast<size_t>((left + end - start + right) * kFrame);
    in.sample_rate_hz = 16000;
    in.left_context_frames = left;
    in.decode_frames = end - start;
    in.lookahead_frames = kRight;
    in.state_in = std::move(carried);
    vocarin::ParakeetStepResult r = engine.parakeetTranscribeStep(in);
    if (r.result.code != 0) std::abort();
    carried = std::move(r.state_out);
    ++steps;
  }
  return steps;
}

// Windowed steps over ten minutes, as the chunked processor cuts them (left context, chunk,
// lookahead); time per step.
void BM_Ours_WindowedStep(benchmark::State& state) {
  vocarin::ExecuTorchEngine& engine = Engine();
  int64_t steps = 0;
  for (auto _ : state) steps = RunWindowedSteps(engine);
  state.counters["calls"] = static_cast<double>(steps);
}

// The bare method calls of the same windows over prebuilt inputs: preprocessor and encoder
// per window, and as many joint and decoder_step calls as the steps made.
void BM_Bare_WindowedStep(benchmark::State& state) {
  const std::string program = Dir().program();
  const int64_t j0 = etref::call_count(program, "joint");
  const int64_t d0 = etref::call_count(program, "decoder_step");
  const int64_t windows = RunWindowedSteps(Engine());
  const int64_t joints = etref::call_count(program, "joint") - j0;
  const int64_t decoder_steps = etref::call_count(program, "decoder_step") - d0;

  Module module(program, Module::LoadMode::Mmap);
  (void)module.load();
  std::vector<float> audio(static_cast<size_t>((kLeft + kChunk + kRight) * kFrame), 0.005f);
  std::vector<float> f(640, 0.0f), g(640, 0.0f), h(1280, 0.0f), c(1280, 0.0f);
  int64_t token = 7, n = static_cast<int64_t>(audio.size());
  auto ft = from_blob(f.data(), {1, 1, 640});
  auto gt = from_blob(g.data(), {1, 1, 640});
  auto ht = from_blob(h.data(), {2, 1, 640});
  auto ct = from_blob(c.data(), {2, 1, 640});
  auto tt = from_blob(&token, {1, 1}, ScalarType::Long);
  auto at = from_blob(audio.data(), {static_cast<int32_t>(n)});
  auto nt = from_blob(&n, {1}, ScalarType::Long);
  const std::vector<EValue> joint_in = {EValue(ft), EValue(gt)};
  const std::vector<EValue> step_in = {EValue(tt), EValue(ht), EValue(ct)};
  for (auto _ : state) {
    for (int64_t w = 0; w < windows; ++w) {
      auto pre = module.execute("preprocessor", {EValue(at), EValue(nt)});
      int64_t features = 0;
      vocarin::readFirstLong(*pre, 1, &features);
      auto fl = from_blob(&features, {1}, ScalarType::Long);
      benchmark::DoNotOptimize(module.execute("encoder", {(*pre)[0], EValue(fl)}));
    }
    for (int64_t i = 0; i < joints; ++i) {
      benchmark::DoNotOptimize(module.execute("joint", joint_in));
    }
    for (int64_t i = 0; i < decoder_steps; ++i) {
      benchmark::DoNotOptimize(module.execute("decoder_step", step_in));
    }
  }
  state.counters["calls"] = static_cast<double>(windows);
}

// A long transcript: words with punctuation, delimiter tokens before punctuation and a long
// run of delimiter tokens at the end (where a forward scan per token would be quadratic).
void BM_WordOffsets(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<vocarin::TokenWithTextInfo> tokens;
  tokens.reserve(static_cast<size_t>(n));
  const std::string mark = "\xE2\x96\x81";
  for (int64_t i = 0; static_cast<int64_t>(tokens.size()) < n / 2; ++i) {
    tokens.push_back({5, mark + "word", " word", i, i + 1});
    tokens.push_back({6, "ing", "ing", i, i + 1});
    if (i % 7 == 0) tokens.push_back({7, mark, " ", i, i});
    if (i % 5 == 0) tokens.push_back({8, ",", ",", i, i});
  }
  while (static_cast<int64_t>(tokens.size()) < n) tokens.push_back({7, mark, " ", n, n});
  const std::unordered_set<std::string> punctuation = {",", ".", "?", "!"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vocarin::getWordOffsets(tokens, punctuation, " "));
  }
  state.counters["calls"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_Ours_DecodePerJointCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_DecodePerJointCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_WindowedStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_WindowedStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordOffsets)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
