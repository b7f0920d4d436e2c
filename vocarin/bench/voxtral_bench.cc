// What one 80 ms streaming step of the Voxtral Realtime runtime costs on top of the program,
// with the scripted programs in zero-cost mode (they rewrite only what changes): the window
// assembly, the mel chunk, the BFloat16 conversion of features and embeddings, and the arg-max
// over 131,072 logits. A user would at least pay an arg-max over the same logits buffer, so
// that is measured beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "voxtral_realtime/voxtral_realtime_runner.h"

namespace {

constexpr int64_t kVocab = 131072;
constexpr int64_t kStep = 1280;

// A BFloat16 model of real width (dim 3072, 128 mel bins, the full vocabulary) whose Float
// logits come back as [1, 1, V].
class ModelDir {
 public:
  ModelDir()
      : path_(std::filesystem::temp_directory_path() /
              ("vocarin_voxtral_bench_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
    std::ofstream(path_ / "model.pte") << R"(ETREF-PROGRAM 1
{"kind": "voxtral_realtime",
 "constants": {"max_seq_len": 4096, "vocab_size": 131072, "dim": 3072, "streaming": 1,
               "num_mel_bins": 128, "chunk_mel_len": 8, "max_enc_len": 750, "enc_dim": 1280,
               "conv1_pad": 2, "conv2_pad": 2, "step_samples": 1280, "stft_left_overlap": 320,
               "stft_right_lookahead": 40, "mel_skip_frames": 2, "delay_tokens": 6,
               "sliding_window": 1},
 "methods": {
  "encode_audio_chunk": {"inputs": [{"dtype": "BFloat16", "sizes": [1, 128, 8]},
                                    {"dtype": "Long", "sizes": [4]}]},
  "token_embedding": {"inputs": [{"dtype": "Long", "sizes": [1, 1]}]},
  "text_decoder": {"inputs": [{"dtype": "BFloat16", "sizes": [1, 1, 3072]},
                              {"dtype": "Long", "sizes": [1]}]}},
 "params": {"zero_cost": true}}
)";
    std::ofstream(path_ / "preprocessor.pte") << R"(ETREF-PROGRAM 1
{"kind": "voxtral_preprocessor",
 "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [4800000]}]}},
 "params": {"bins": 128, "hop": 160}}
)";
    std::filesystem::copy_file(VOCARIN_TESTDATA "/voxtral/bundle/tekken.json",
                               path_ / "tekken.json",
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~ModelDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

ModelDir& Dir() {
  static ModelDir dir;
  return dir;
}

// One step per iteration: each push of 1280 samples completes exactly one step.
void BM_Ours_StreamingStep(benchmark::State& state) {
  voxtral_realtime::VoxtralRealtimeRunner runner(Dir().file("model.pte"), Dir().file("tekken.json"),
                                                 Dir().file("preprocessor.pte"), "", true);
  int64_t pieces = 0;
  auto session = runner.create_streaming_session({}, [&](const std::string&) { ++pieces; });
  std::vector<float> audio(kStep, 0.25f);
  session->feed_audio(audio.data(), 40);  // the look-ahead of the first step
  for (auto _ : state) {
    benchmark::DoNotOptimize(session->feed_audio(audio.data(), kStep));
  }
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_Ours_StreamingStep)->Unit(benchmark::kMicrosecond);

// The arg-max alone over a Float logits row of the same size and content.
void BM_PlainArgmax(benchmark::State& state) {
  std::vector<float> logits(kVocab, 0.0f);
  logits[kVocab / 3] = 1.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(logits.data());
    int64_t best = 0;
    float best_value = logits[0];
    for (int64_t i = 1; i < kVocab; ++i) {
      if (logits[i] > best_value) {
        best = i;
        best_value = logits[i];
      }
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainArgmax)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
