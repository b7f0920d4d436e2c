// Text to PCM at true size (bench/synth_weights.py writes the random checkpoint, its
// configuration and a word-level tokenizer into $TALVO_SYNTH_DIR): a synthesiser built through
// the builder speaks one English sentence through a session, in f32 and q8_0, at 1, 2 and 4
// tensor threads. End of speech is disabled, so every chunk runs its whole frame budget.
// Counters: real-time factor (wall time over seconds of audio), time to the first PCM chunk
// from the stream call, session creation (the voice already primed), and peak RSS.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "config.h"
#include "synth_builder.h"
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

struct Spoken {
  double total_ms = 0, first_ms = 0, session_ms = 0, audio_s = 0;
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
  std::size_t samples = 0;
  for (;;) {
    auto next = stream->next();
    if (!next) Fail(next.error().to_string());
    if (!*next) break;
    if (samples == 0) out.first_ms = Ms(Clock::now() - streaming);
    samples += (*next)->size();
  }
  out.total_ms = Ms(Clock::now() - streaming);
  out.audio_s = static_cast<double>(samples) / synth.sample_rate();
  return out;
}

void Speech(benchmark::State& state, bool quantized, std::size_t threads) {
  tensor::set_num_threads(threads);
  const std::string text = ReadFile(Dir() + "/sentence.txt");
  const auto& synth = Synth(quantized);
  Speak(synth, text);  // primes the voice into the synthesiser's cache
  Spoken sum;
  for (auto _ : state) {
    const Spoken s = Speak(synth, text);
    state.SetIterationTime(s.total_ms / 1e3);
    sum.total_ms += s.total_ms;
    sum.first_ms += s.first_ms;
    sum.session_ms += s.session_ms;
    sum.audio_s += s.audio_s;
  }
  const double n = static_cast<double>(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rtf"] = sum.total_ms / 1e3 / sum.audio_s;
  state.counters["first_audio_ms"] = sum.first_ms / n;
  state.counters["session_ms"] = sum.session_ms / n;
  state.counters["audio_s"] = sum.audio_s / n;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int Register() {
  for (bool q : {false, true}) {
    for (std::size_t t : {1, 2, 4}) {
      const std::string name =
          std::string("speak/") + (q ? "q8_0" : "f32") + "/t" + std::to_string(t);
      benchmark::RegisterBenchmark(name.c_str(), Speech, q, t)->UseManualTime()->Iterations(3);
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
