// The codec decoder at true size, one step of 1 or 4 latent frames (80 ms each), at 1 and 4
// threads. bench/run writes the weights (bench/codec_torch.py), times PyTorch eager on the
// same layers in the same run and prints the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loader.h"
#include "mimi.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace {

// The kernels that ran, as each benchmark's label: bench/run prints it beside the ratio.
std::string Kernels() { return std::string("f32 ") + tensor::F32KernelIsa(); }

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
  state.SetLabel(Kernels());
}

// One stage of a decoder step, named as bench/codec_torch.py names PyTorch's: it maps the
// previous stage's output to its own, advancing its part of `state`.
struct Stage {
  std::string name;
  std::function<tensor::Result<tensor::Tensor>(const tensor::Tensor&, talvo::MimiDecoderState&)>
      run;
};

// `dec` is read only when a stage runs (registration only names them).
std::vector<Stage> Stages(const talvo::MimiDecoder* dec, std::size_t layers) {
  using tensor::Tensor;
  using S = talvo::MimiDecoderState;
  std::vector<Stage> out;
  out.push_back({"upsample", [dec](const Tensor& x, S& s) {
                   return dec->upsample->convtr.forward(x, *s.upsample);
                 }});
  out.push_back({"transformer", [dec](const Tensor& x, S& s) -> tensor::Result<Tensor> {
                   auto ys = dec->transformer.forward(x, s.transformer);
                   if (!ys) return base::Unexpected(ys.error());
                   return (*ys)[0];
                 }});
  out.push_back({"first_conv", [dec](const Tensor& x, S& s) {
                   return dec->seanet.first.forward(x, s.seanet.first);
                 }});
  // A block's input, kept by its first stage for the residual of its last.
  auto block_in = std::make_shared<Tensor>();
  for (std::size_t j = 0; j < layers; ++j) {
    const std::string l = "layer" + std::to_string(j);
    out.push_back({l + "_elu_convtr", [dec, j](const Tensor& x, S& s) -> tensor::Result<Tensor> {
                     auto e = tensor::elu(x, 1.0f);
                     if (!e) return e;
                     return dec->seanet.layers[j].upsample.forward(*e, s.seanet.layers[j].first);
                   }});
    // The block as the decoder runs it: the first convolution applies the ELU that the second
    // one's input needs to its own output, and the second adds the residual as it writes.
    out.push_back({l + "_elu_block_conv1",
                   [dec, j, block_in](const Tensor& x, S& s) -> tensor::Result<Tensor> {
                     *block_in = x;
                     return dec->seanet.layers[j].blocks[0].block[0].forward_then(
                         x, s.seanet.layers[j].second[0][0], true, {nullptr, true});
                   }});
    out.push_back({l + "_elu_block_conv3_residual",
                   [dec, j, block_in](const Tensor& h, S& s) -> tensor::Result<Tensor> {
                     return dec->seanet.layers[j].blocks[0].block[1].forward_then(
                         h, s.seanet.layers[j].second[0][1], false, {block_in.get(), false});
                   }});
  }
  out.push_back({"elu_last_conv", [dec](const Tensor& x, S& s) {
                   return dec->seanet.last.forward_elu(x, s.seanet.last);
                 }});
  return out;
}

// Each stage inside whole steps, timed as bench/codec_torch.py times PyTorch's: the median of
// each stage's time over the steps, in ms, as a counter named by the stage.
void DecodeStages(benchmark::State& state, std::size_t frames) {
  tensor::set_num_threads(1);
  const talvo::MimiDecoder& dec = Decoder();
  const std::vector<Stage> stages = Stages(&dec, dec.seanet.layers.size());
  auto s = dec.init_state(1, 0);
  auto x = tensor::Tensor::full(0.1f, {1, 512, frames});
  std::vector<std::vector<double>> times(stages.size());
  const auto step = [&](bool timed) {
    tensor::Tensor y = *x;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto out = stages[i].run(y, *s);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (!out) {
        state.SkipWithError(out.error().Display().c_str());
        return false;
      }
      if (timed) times[i].push_back(took.count());
      y = std::move(*out);
    }
    return true;
  };
  for (int i = 0; i < 3; ++i)
    if (!step(false)) return;
  for (auto _ : state)
    if (!step(true)) return;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    std::vector<double>& t = times[i];
    if (t.empty()) continue;
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    state.counters[stages[i].name] = t[t.size() / 2];
  }
  state.SetLabel(Kernels());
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
  for (std::size_t f : {1, 4}) {
    benchmark::RegisterBenchmark(("codec_stages/ours/frames" + std::to_string(f) + "/t1").c_str(),
                                 DecodeStages, f)
        ->UseRealTime()
        ->Iterations(200);
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
