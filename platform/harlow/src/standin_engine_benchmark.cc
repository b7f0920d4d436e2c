// The stand-in's own generation rate with callbacks that do nothing: the ceiling for what the
// add-on can deliver to JavaScript when the stand-in generates without delay.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harlow/engines.h"

namespace {

void BM_GenerateWithEmptyCallbacks(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "harlow_standin_benchmark.json";
  std::ofstream(path) << R"({"harlow_standin_model": 1, "kind": "main", "reply": ")"
                      << std::string(static_cast<std::size_t>(state.range(0)), 'a') << R"("})";
  harlow::LlamaV4 engine(false);
  engine.LoadModel(path.string());
  std::int64_t outputs = 0;
  for (auto _ : state) {
    auto [result, stats] = engine.Predict(
        {"", {}}, {}, [&](const harlow::SamplingOutput&) { ++outputs; },
        [](harlow::EventType, const harlow::EventPayload&) {});
    benchmark::DoNotOptimize(result);
  }
  state.counters["outputs/s"] =
      benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateWithEmptyCallbacks)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
