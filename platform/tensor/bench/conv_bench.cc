// conv1d and conv_transpose1d at the codec's sizes (bench/conv_cases.txt); bench/run times
// PyTorch on the same cases in the same run and prints the ratios.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "random_tensor.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace {

using tensor::Tensor;

struct ConvCase {
  std::string kind;
  std::string impl = "ours";
  std::size_t cin, cout, kernel, stride, groups, steps;
  std::string Name() const {
    std::ostringstream s;
    s << kind << "/" << impl << "/c" << cin << "-" << cout << "_k" << kernel << "_s" << stride
      << "_g" << groups << "_t" << steps;
    return s.str();
  }
};

using tensor_bench::RandomTensor;

void Run(benchmark::State& state, ConvCase c, int threads) {
  tensor::set_num_threads(threads);
  // The kernels that ran, which bench/run prints beside the ratio.
  state.SetLabel(std::string("f32 ") + tensor::F32KernelIsa());
  const Tensor x = RandomTensor({1, c.cin, c.steps}, 1);
  const Tensor bias = RandomTensor({c.cout}, 3);
  if (c.kind == "conv1d") {
    const Tensor w = RandomTensor({c.cout, c.cin / c.groups, c.kernel}, 2);
    for (auto _ : state)
      benchmark::DoNotOptimize(tensor::conv1d(x, w, bias, {c.stride, 1, c.groups}).value());
  } else if (c.kind == "conv1d_laid") {
    // A weight laid out as a layer keeps it: "ours" as the codec's residual blocks lay out
    // theirs (fewer products where the kernel is 3), "in_place" without that option.
    const bool fewer = c.impl == "ours";
    const tensor::Conv1dWeight w =
        tensor::Conv1dWeight::Pack(RandomTensor({c.cout, c.cin / c.groups, c.kernel}, 2), c.groups,
                                   true, fewer)
            .value();
    for (auto _ : state)
      benchmark::DoNotOptimize(tensor::conv1d(x, w, bias, {c.stride, 1, c.groups}).value());
  } else {
    // Laid out once, as the codec's layers keep their weights (over pairs of steps where the
    // kernel is twice the stride).
    const tensor::ConvTranspose1dWeight w =
        tensor::ConvTranspose1dWeight::Pack(RandomTensor({c.cin, c.cout / c.groups, c.kernel}, 2),
                                            c.groups, c.kernel == 2 * c.stride)
            .value();
    for (auto _ : state)
      benchmark::DoNotOptimize(tensor::conv_transpose1d(x, w, bias, {c.stride, c.groups}).value());
  }
}

int Register() {
  const char* path = std::getenv("TENSOR_CONV_CASES");
  std::ifstream in(path ? path : "platform/tensor/bench/conv_cases.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    ConvCase c;
    s >> c.kind >> c.cin >> c.cout >> c.kernel >> c.stride >> c.groups >> c.steps;
    std::vector<ConvCase> runs = {c};
    if (c.kind == "conv1d" && c.groups == 1) {
      ConvCase laid = c;
      laid.kind = "conv1d_laid";
      runs.push_back(laid);
      laid.impl = "in_place";
      runs.push_back(laid);
    }
    for (const ConvCase& r : runs)
      for (int t : {1, 4})
        benchmark::RegisterBenchmark((r.Name() + "/t" + std::to_string(t)).c_str(), Run, r, t)
            ->UseRealTime();
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
