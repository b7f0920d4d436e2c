// The codec decoder at true size, one step of 1 or 4 latent frames (80 ms each), at 1 and 4
// threads. bench/run writes the weights (bench/codec_torch.py), times PyTorch eager on the
// same layers in the same run and prints the ratios.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "loader.h"
#include "mimi.h"
#include "tensor/thread_pool.h"

namespace {

talvo::MimiConfig TrueSize() {
  talvo::MimiConfig c;
  c.channels = 1;
  c.sample_rate = 24000;
  c.frame_rate = 12.5;
  c.dimension = 512;
  c.quantizer_dimension = 32;
  c.quantizer_output_dimension = 512;
  c.n_filters = 64;
  c.n_residual_layers = 1;
  c.ratios = {8, 6, 5, 4};
  c.kernel_size = 7;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  c.compress = 2;
  c.transformer_d_model = 512;
  c.transformer_num_heads = 8;
  c.transformer_num_layers = 2;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 250;
  c.transformer_max_period = 10000;
  c.transformer_dim_feedforward = 2048;
  c.gelu = talvo::Gelu::kErf;
  return c;
}

const talvo::MimiDecoder& Decoder() {
  static const talvo::MimiDecoder decoder = [] {
    const char* path = std::getenv("TALVO_CODEC_WEIGHTS");
    auto store = talvo::loader::load_weights(path ? path : "/tmp/talvo_codec_bench.safetensors");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
      std::abort();
    }
    auto d = talvo::MimiDecoder::load(tensor::WeightView(*store).push("mimi"), TrueSize());
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().Display().c_str());
      std::abort();
    }
    return std::move(*d);
  }();
  return decoder;
}

void Decode(benchmark::State& state, std::size_t frames, std::size_t threads) {
  tensor::set_num_threads(threads);
  const talvo::MimiDecoder& dec = Decoder();
  auto s = dec.init_state(1, 0);
  auto x = tensor::Tensor::full(0.1f, {1, 512, frames});
  for (int i = 0; i < 3; ++i) (void)dec.decode_from_latent_step(*x, *s);
  for (auto _ : state) {
    auto y = dec.decode_from_latent_step(*x, *s);
    benchmark::DoNotOptimize(y);
  }
  state.counters["ms_per_frame"] = benchmark::Counter(
      static_cast<double>(frames) * 1e-3,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

int Register() {
  for (std::size_t t : {1, 4}) {
    for (std::size_t f : {1, 4}) {
      benchmark::RegisterBenchmark(
          ("codec_decode/ours/frames" + std::to_string(f) + "/t" + std::to_string(t)).c_str(),
          Decode, f, t)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
