// One flow-language-model frame at true size (widths in bench/flow_torch.py) in f32 and q8_0,
// with and without guidance, at 1 and 4 threads: blocks of 16 frames behind a 200-position
// prompt. bench/run times PyTorch eager on the same graph in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flow_lm.h"
#include "loader.h"
#include "tensor/nn.h"
#include "tensor/qmatrix.h"
#include "tensor/thread_pool.h"

namespace {

constexpr std::size_t kPrompt = 200, kBlock = 16;

// The width 1024 of `d_model` is repeated as a literal in the prompt and prefix shapes below and
// must change together with them.
talvo::TTSConfig TrueSize() {
  talvo::TTSConfig c;
  auto& f = c.flow_lm;
  f.d_model = 1024;
  f.num_heads = 16;
  f.num_layers = 6;
  f.dim_feedforward = 4096;
  f.max_period = 10000;
  f.n_bins = 100;
  f.lut_dim = 1024;
  f.flow_dim = 512;
  f.flow_depth = 6;
  f.ldim = 32;
  f.gelu = talvo::Gelu::kTanh;
  c.lsd_decode_steps = 1;
  return c;
}

struct Loaded {
  talvo::FlowLM model;
  talvo::FlowLMState primed;
};

// The first call loads and primes both weight types, whichever is asked for; later calls only pick
// a reference.
const Loaded& Model(bool quantized) {
  auto load = [](bool q) {
    const char* path = std::getenv("TALVO_FLOW_WEIGHTS");
    auto store = talvo::loader::load_weights(path ? path : "/tmp/talvo_flow_bench.safetensors");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
      std::abort();
    }
    auto m = talvo::FlowLM::load(tensor::WeightView(*store).push("flow_lm"), nullptr, TrueSize(),
                                 {}, q ? std::optional(tensor::GgmlType::kQ8_0) : std::nullopt);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().Display().c_str());
      std::abort();
    }
    Loaded l{std::move(*m), {}};
    l.primed.transformer = *l.model.transformer.init_state(1, kPrompt + 64);
    std::vector<float> prompt(kPrompt * 1024);
    for (std::size_t i = 0; i < prompt.size(); ++i)
      prompt[i] = float((i * 37) % 101) / 101.0f - 0.5f;
    (void)l.model.transformer.forward(*tensor::Tensor::from_vec(prompt, {1, kPrompt, 1024}),
                                      l.primed.transformer);
    return l;
  };
  static const Loaded f32 = load(false);
  static const Loaded q8 = load(true);
  return quantized ? q8 : f32;
}

void Step(benchmark::State& state, bool quantized, bool cfg, std::size_t threads) {
  tensor::set_num_threads(threads);
  const Loaded& l = Model(quantized);
  auto prefix = *tensor::Tensor::zeros({1, 0, 1024});
  talvo::NormalRng rng(7, 0.0f, 0.8f);
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from the same 200 primed positions. `with_seq_budget` gives the state
    // buffers of its own, where a plain copy would write its frames into the shared ones. The 200
    // + 16 positions fit the budget of 264, and the copying stays out of the timing.
    talvo::FlowLMState s{*l.primed.transformer.with_seq_budget(kPrompt + 64), std::nullopt};
    talvo::FlowLMState n{*l.primed.transformer.with_seq_budget(kPrompt + 64), std::nullopt};
    state.ResumeTiming();
    // Empty for the first frame; after that each frame takes the latent before it, so the frames
    // of a block must run in order.
    std::optional<tensor::Tensor> prev;
    for (std::size_t i = 0; i < kBlock; ++i) {
      if (cfg) {
        auto r = l.model.sample_next_latent_cfg(prev, prefix, s, n, 1, rng, 1.5f, 0.0f);
        prev = r->first;
      } else {
        auto r = l.model.sample_next_latent_parts(prev, prefix, s, 1, rng);
        prev = r->first;
      }
    }
  }
  // The rate is 0.016 times iterations over seconds, and the inverse is milliseconds per frame: a
  // block of 0.08 s gives 0.016 / 0.08 = 0.2, inverted 5, which is 80 ms over 16 frames.
  state.counters["ms_per_frame"] = benchmark::Counter(
      static_cast<double>(kBlock) * 1e-3,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The kernels that ran, which bench/run prints beside the ratio.
  state.SetLabel((quantized ? std::string("q8_0 ") + tensor::QuantKernelIsa() + ", " : "") +
                 "f32 " + tensor::F32KernelIsa());
}

int Register() {
  for (std::size_t t : {1, 4}) {
    for (bool q : {false, true}) {
      for (bool cfg : {false, true}) {
        const std::string name = std::string("flow_step/ours/") + (q ? "q8_0" : "f32") +
                                 (cfg ? "_cfg" : "") + "/t" + std::to_string(t);
        // Wall time is measured because the main thread's CPU time would miss work done on the
        // pool's other threads.
        benchmark::RegisterBenchmark(name.c_str(), Step, q, cfg, t)->UseRealTime()->MinTime(1.0);
      }
    }
  }
  return 0;
}
// Initialising this constant runs `Register` before main, so the benchmarks exist when
// BENCHMARK_MAIN looks for them.
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
