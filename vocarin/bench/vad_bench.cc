// What the voice-activity stage costs on top of the program it drives, with the scripted
// Silero program: ten minutes of alternating speech and pauses pushed in 20 ms chunks through
// the engine (framing, scoring, segmenting, the kept audio and its events), against the bare
// forward calls on the same frames with the caller carrying context and state by hand.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "executorch_streaming_vad_engine.h"

namespace {

using executorch::aten::ScalarType;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::runtime::EValue;

// Both step sizes divide 9,600,000 samples evenly, into 30,000 chunks of 320 and 18,750 frames of
// 512. The chunk copy in BM_Ours_VadStream relies on this, since it takes a full kChunk at every
// offset.
constexpr size_t kSamples = 10 * 60 * 16000;
constexpr size_t kChunk = 320;

// The process id keeps concurrent runs apart, but two instances in one process share a path, and
// the first one destroyed removes the file for both. Keep one alive at a time.
class ProgramFile {
 public:
  ProgramFile()
      : path_(std::filesystem::temp_directory_path() /
              ("vocarin_vad_bench_" + std::to_string(::getpid()) + ".pte")) {
    // The temporary stream is destroyed at the end of this statement, so the program is flushed
    // and closed before a benchmark loads it.
    std::ofstream(path_) << R"(ETREF-PROGRAM 1
{"kind": "silero_vad",
 "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [1, 576]},
                                    {"dtype": "Float", "sizes": [2, 1, 128]}]}}}
)";
  }
  ~ProgramFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Two seconds of speech, then one of silence, over and over.
const std::vector<float>& Audio() {
  static const std::vector<float> audio = [] {
    std::vector<float> a(kSamples);
    for (size_t i = 0; i < a.size(); ++i) {
      // Seconds 0 and 1 are speech and second 2 is a pause: sample 32,000 gives 2 % 3 == 2, and
      // sample 48,000 starts speech again.
      const bool speech = (i / 16000) % 3 != 2;
      a[i] = speech ? (i % 2 ? 0.7f : -0.7f) : 0.001f * static_cast<float>(i % 5);
    }
    return a;
  }();
  return audio;
}

void BM_Ours_VadStream(benchmark::State& state) {
  ProgramFile file;
  const std::vector<float>& audio = Audio();
  vocarin::StreamingVadParams params;
  params.model_path = file.path();
  size_t kept = 0;
  for (auto _ : state) {
    // Built anew per iteration so that no stream state carries over; loading is therefore timed,
    // as it is in BM_Bare_VadForward.
    vocarin::ExecuTorchStreamingVadEngine engine;
    if (engine.load(params).code != 0 || engine.initStream(params).code != 0) {
      state.SkipWithError("load failed");
      return;
    }
    // `kept` is declared outside the loop, so it outlives the engine that holds this reference.
    engine.setOutputEventCallback([&kept](std::unique_ptr<vocarin::StreamingVadEvent> e) {
      if (auto* a = std::get_if<vocarin::SpeechAudioEvent>(e.get())) kept += a->samples.size();
    });
    for (size_t offset = 0; offset < audio.size(); offset += kChunk) {
      auto chunk = std::make_unique<vocarin::OwnedInternalStreamAudioChunk>();
      chunk->samples.assign(audio.begin() + offset, audio.begin() + offset + kChunk);
      chunk->sample_rate = 16000;
      chunk->stream_start_sample = static_cast<int64_t>(offset);
      if (engine.addAudioChunk(std::move(chunk)).code != 0) state.SkipWithError("push failed");
    }
    if (engine.finish(vocarin::FinishMode::Flush).code != 0) state.SkipWithError("finish failed");
  }
  benchmark::DoNotOptimize(kept);
  state.counters["frames"] = static_cast<double>(kSamples / 512);
}
BENCHMARK(BM_Ours_VadStream)->Unit(benchmark::kMillisecond);

void BM_Bare_VadForward(benchmark::State& state) {
  ProgramFile file;
  const std::vector<float>& audio = Audio();
  for (auto _ : state) {
    Module module(file.path(), Module::LoadMode::Mmap);
    if (module.load() != executorch::runtime::Error::Ok) {
      state.SkipWithError("load failed");
      return;
    }
    // A frame is 64 samples of context followed by 512 new ones; context and recurrent state
    // restart as zeros in every iteration.
    std::array<float, 576> frame{};
    std::array<float, 256> recurrent{};
    // from_blob wraps the arrays without copying, so writing to `frame` and `recurrent` is enough
    // to change the next call's input.
    auto frame_tensor = from_blob(frame.data(), {1, 576}, ScalarType::Float);
    auto state_tensor = from_blob(recurrent.data(), {2, 1, 128}, ScalarType::Float);
    float sum = 0.0f;
    for (size_t offset = 0; offset + 512 <= audio.size(); offset += 512) {
      std::copy(audio.begin() + offset, audio.begin() + offset + 512, frame.begin() + 64);
      auto out = module.forward({EValue(frame_tensor), EValue(state_tensor)});
      if (!out.ok()) {
        state.SkipWithError("forward failed");
        return;
      }
      sum += (*out)[0].toTensor().const_data_ptr<float>()[0];
      const float* next = (*out)[1].toTensor().const_data_ptr<float>();
      std::copy(next, next + 256, recurrent.begin());
      // The last 64 samples become the next frame's context. This must follow the forward call,
      // which reads the old context, and precede the next copy, which overwrites the source.
      std::copy(frame.end() - 64, frame.end(), frame.begin());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["frames"] = static_cast<double>(kSamples / 512);
}
BENCHMARK(BM_Bare_VadForward)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
