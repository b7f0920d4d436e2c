// Text to PCM at true size (bench/synth_weights.py writes the random checkpoint, its
// configuration and a word-level tokenizer into $TALVO_SYNTH_DIR): a synthesiser built through
// the builder speaks one English sentence through a session, in f32 and q8_0, at 1, 2 and 4
// tensor threads. End of speech is disabled, so every chunk runs its whole frame budget.
// Counters: real-time factor (wall time over seconds of audio), time to the first PCM chunk
// from the stream call (median of the runs), session creation (the voice already primed), peak
// RSS, and the cores kept busy (the process's CPU time over the wall time of the runs: a run
// held to one core keeps at most one busy); the label names the kernels. With
// $TALVO_SYNTH_PCM set, the PCM of the last run is written there as raw f32 (one
// file per weight type and thread count) so that two builds can be compared sample by sample.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "synth_builder.h"
#include "tensor/nn.h"
#include "tensor/qmatrix.h"
#include "tensor/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Dir() {
  const char* dir = std::getenv("TALVO_SYNTH_DIR");
  return dir ? dir : "/tmp/talvo_synth_bench";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (run bench/synth_weights.py first)\n", path.c_str());
    std::abort();
  }
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// One synthesiser per weight type, built on first use; run one weight type per process so
// that the peak RSS belongs to it alone.
const talvo::synth::SynthApi& Synth(bool quantized) {
  static std::unique_ptr<talvo::synth::SynthApi> built[2];
  auto& s = built[quantized ? 1 : 0];
  if (!s) {
    auto config = talvo::ParseTTSConfig(ReadFile(Dir() + "/config.json"));
    if (!config) Fail(config.error().Display());
    auto b = talvo::synth::SynthBuilder::New(
        std::move(*config), Dir() + "/model.safetensors",
        talvo::preprocess::Normalize{talvo::preprocess::Normalize::kAll,
                                     talvo::preprocess::Lang::En});
    b.tokenizer_file(Dir() + "/tokenizer.json");
    b.device = talvo::synth::DeviceKind::kCpu;
    if (quantized) b.quant = talvo::synth::Quant::kQ8_0;
    b.eos_threshold = std::numeric_limits<float>::infinity();
    auto synth = std::move(b).build();
    if (!synth) Fail(synth.error().to_string());
    s = std::move(*synth);
  }
  return *s;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of every thread of the process so far, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Spoken {
  double total_ms = 0, first_ms = 0, session_ms = 0, audio_s = 0;
  std::vector<float> pcm;
};

Spoken Speak(const talvo::synth::SynthApi& synth, const std::string& text) {
  Spoken out;
  const auto start = Clock::now();
  auto session = synth.session_default({});
  if (!session) Fail(session.error().to_string());
  const auto streaming = Clock::now();
  out.session_ms = Ms(streaming - start);
  auto stream = (*session)->stream(text);
  if (!stream) Fail(stream.error().to_string());
  for (;;) {
    auto next = stream->next();
    if (!next) Fail(next.error().to_string());
    if (!*next) break;
    if (out.pcm.empty()) out.first_ms = Ms(Clock::now() - streaming);
    out.pcm.insert(out.pcm.end(), (*next)->begin(), (*next)->end());
  }
  out.total_ms = Ms(Clock::now() - streaming);
  out.audio_s = static_cast<double>(out.pcm.size()) / synth.sample_rate();
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void WritePcm(const std::string& name, const std::vector<float>& pcm) {
  const char* dir = std::getenv("TALVO_SYNTH_PCM");
  if (!dir) return;
  std::ofstream out(std::string(dir) + "/" + name + ".f32", std::ios::binary);
  out.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * sizeof(float)));
}

void Speech(benchmark::State& state, bool quantized, std::size_t threads) {
  tensor::set_num_threads(threads);
  const std::string text = ReadFile(Dir() + "/sentence.txt");
  const auto& synth = Synth(quantized);
  Speak(synth, text);  // primes the voice into the synthesiser's cache
  Spoken sum;
  std::vector<double> first;
  const double cpu_start = CpuSeconds();
  const auto wall_start = Clock::now();
  for (auto _ : state) {
    Spoken s = Speak(synth, text);
    state.SetIterationTime(s.total_ms / 1e3);
    sum.total_ms += s.total_ms;
    first.push_back(s.first_ms);
    sum.session_ms += s.session_ms;
    sum.audio_s += s.audio_s;
    sum.pcm = std::move(s.pcm);
  }
  const double cores_busy = (CpuSeconds() - cpu_start) / (Ms(Clock::now() - wall_start) / 1e3);
  WritePcm(std::string(quantized ? "q8_0" : "f32") + "_t" + std::to_string(threads), sum.pcm);
  const double n = static_cast<double>(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rtf"] = sum.total_ms / 1e3 / sum.audio_s;
  state.counters["first_audio_ms"] = Median(first);
  state.counters["session_ms"] = sum.session_ms / n;
  state.counters["audio_s"] = sum.audio_s / n;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["cores_busy"] = cores_busy;
  state.SetLabel((quantized ? std::string("q8_0 ") + tensor::QuantKernelIsa() + ", " : "") +
                 "f32 " + tensor::F32KernelIsa());
}

int Register() {
  for (bool q : {false, true}) {
    for (std::size_t t : {1, 2, 4}) {
      const std::string name =
          std::string("speak/") + (q ? "q8_0" : "f32") + "/t" + std::to_string(t);
      benchmark::RegisterBenchmark(name.c_str(), Speech, q, t)->UseManualTime()->Iterations(5);
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
