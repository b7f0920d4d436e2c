// f32 matrix-vector and matrix-matrix products at the model's sizes, ours against OpenBLAS
// (loaded at run time, so the library is only needed to measure), plus a plain streaming read
// of the weight's bytes as the bandwidth ceiling.
//
// Names are <group>/<implementation>/<case>; bench/run prints ours / theirs per case.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <immintrin.h>

#include <cstdio>
#include <string>
#include <vector>

#include "random_tensor.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace {

using tensor::Tensor;

// Matrices (out, in) at the model's sizes.
struct Size {
  std::size_t out, in;
};
constexpr Size kSizes[] = {{1024, 1024}, {4096, 1024}, {1024, 4096}};
constexpr int kThreads[] = {1, 4};
// Rows of the matrix-matrix product: a prompt's worth of positions.
constexpr std::size_t kRows = 64;

using tensor_bench::RandomTensor;

// OpenBLAS through dlopen.
struct Blas {
  using Sgemv = void (*)(int, int, int, int, float, const float*, int, const float*, int, float,
                         float*, int);
  using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                         float, float*, int);
  using SetThreads = void (*)(int);
  Sgemv sgemv = nullptr;
  Sgemm sgemm = nullptr;
  SetThreads set_threads = nullptr;

  static const Blas& Get() {
    static Blas blas = [] {
      Blas b;
      void* h = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
      if (!h) h = dlopen("libopenblas.so", RTLD_NOW | RTLD_LOCAL);
      if (!h) return b;
      b.sgemv = reinterpret_cast<Sgemv>(dlsym(h, "cblas_sgemv"));
      b.sgemm = reinterpret_cast<Sgemm>(dlsym(h, "cblas_sgemm"));
      b.set_threads = reinterpret_cast<SetThreads>(dlsym(h, "openblas_set_num_threads"));
      return b;
    }();
    return blas;
  }
  bool ok() const { return sgemv && sgemm && set_threads; }
};
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void OursMatVec(benchmark::State& state, Size s, int threads) {
  tensor::set_num_threads(threads);
  const Tensor w = RandomTensor({s.out, s.in}, 1), x = RandomTensor({1, s.in}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::linear(x, w).value());
  SetBytes(state, s.out * s.in * 4);
}

void BlasMatVec(benchmark::State& state, Size s, int threads) {
  const Blas& blas = Blas::Get();
  if (!blas.ok()) return state.SkipWithError("OpenBLAS not found");
  blas.set_threads(threads);
  const Tensor w = RandomTensor({s.out, s.in}, 1), x = RandomTensor({1, s.in}, 2);
  std::vector<float> y(s.out);
  const float* wp = w.f32_span()->data();
  const float* xp = x.f32_span()->data();
  for (auto _ : state) {
    blas.sgemv(kRowMajor, kNoTrans, s.out, s.in, 1.0f, wp, s.in, xp, 1, 0.0f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  SetBytes(state, s.out * s.in * 4);
}

void OursMatMul(benchmark::State& state, Size s, int threads) {
  tensor::set_num_threads(threads);
  const Tensor w = RandomTensor({s.out, s.in}, 1), x = RandomTensor({kRows, s.in}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::linear(x, w).value());
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * kRows * s.out * s.in * state.iterations(),
                         benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BlasMatMul(benchmark::State& state, Size s, int threads) {
  const Blas& blas = Blas::Get();
  if (!blas.ok()) return state.SkipWithError("OpenBLAS not found");
  blas.set_threads(threads);
  const Tensor w = RandomTensor({s.out, s.in}, 1), x = RandomTensor({kRows, s.in}, 2);
  std::vector<float> y(kRows * s.out);
  const float* wp = w.f32_span()->data();
  const float* xp = x.f32_span()->data();
  for (auto _ : state) {
    // y (rows, out) = x (rows, in) · Wᵀ, as `linear` computes it.
    blas.sgemm(kRowMajor, kNoTrans, kTrans, kRows, s.out, s.in, 1.0f, xp, s.in, wp, s.in, 0.0f,
               y.data(), s.out);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * kRows * s.out * s.in * state.iterations(),
                         benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

__attribute__((target("avx2"))) float SumRange(const float* p, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0;
  for (float v : out) s += v;
  for (; i < n; ++i) s += p[i];
  return s;
}

// A plain read of the matrix's bytes, split over the same pool the kernels use.
void StreamRead(benchmark::State& state, Size s, int threads) {
  tensor::set_num_threads(threads);
  const Tensor w = RandomTensor({s.out, s.in}, 1);
  const float* p = w.f32_span()->data();
  std::vector<float> partial(s.out);
  for (auto _ : state) {
    tensor::parallel_for(s.out, 16, [&](std::size_t b, std::size_t e) {
      partial[b] = SumRange(p + b * s.in, (e - b) * s.in);
    });
    benchmark::DoNotOptimize(partial.data());
  }
  SetBytes(state, s.out * s.in * 4);
}

std::string Case(Size s, int threads) {
  return std::to_string(s.out) + "x" + std::to_string(s.in) + "/t" + std::to_string(threads);
}

int Register() {
  for (Size s : kSizes) {
    for (int t : kThreads) {
      const std::string c = Case(s, t);
      benchmark::RegisterBenchmark(("matvec/ours/" + c).c_str(), OursMatVec, s, t)->UseRealTime();
      benchmark::RegisterBenchmark(("matvec/openblas/" + c).c_str(), BlasMatVec, s, t)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("matvec/stream/" + c).c_str(), StreamRead, s, t)->UseRealTime();
      benchmark::RegisterBenchmark(("matmul64/ours/" + c).c_str(), OursMatMul, s, t)->UseRealTime();
      benchmark::RegisterBenchmark(("matmul64/openblas/" + c).c_str(), BlasMatMul, s, t)
          ->UseRealTime();
    }
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
