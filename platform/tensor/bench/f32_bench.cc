// f32 matrix-vector and matrix-matrix products at the model's sizes, ours against OpenBLAS
// (loaded at run time, so the library is only needed to measure), plus a plain streaming read
// of the weight's bytes as the bandwidth ceiling. Matrix-vector products run twice: on one
// weight that stays in cache ("cached") and rotating through copies larger than the
// last-level cache ("memory"), as decoding reads its weights. The matvec2 group does the same
// for two rows at once (guidance's two branches; OpenBLAS through sgemm). The fewrows group
// measures a few rows against a laid-out weight from memory (the codec's transformer and its
// first convolutions at a few frames per step) against the streaming read of the same bytes.
//
// The program prints which OpenBLAS kernel it measures and refuses to run when OpenBLAS is
// missing or OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set (bench/run unsets them for it).
//
// Names are <group>/<implementation>/<case> and labels name the kernels each ran; bench/run
// prints ours / theirs per case with both sides' kernels and cores.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "random_tensor.h"
#include "rotation.h"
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
  using Text = const char* (*)();
  Sgemv sgemv = nullptr;
  Sgemm sgemm = nullptr;
  SetThreads set_threads = nullptr;
  Text config = nullptr, corename = nullptr;

  static const Blas& Get() {
    static Blas blas = [] {
      Blas b;
      void* h = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
      if (!h) h = dlopen("libopenblas.so", RTLD_NOW | RTLD_LOCAL);
      if (!h) return b;
      b.sgemv = reinterpret_cast<Sgemv>(dlsym(h, "cblas_sgemv"));
      b.sgemm = reinterpret_cast<Sgemm>(dlsym(h, "cblas_sgemm"));
      b.set_threads = reinterpret_cast<SetThreads>(dlsym(h, "openblas_set_num_threads"));
      b.config = reinterpret_cast<Text>(dlsym(h, "openblas_get_config"));
      b.corename = reinterpret_cast<Text>(dlsym(h, "openblas_get_corename"));
      return b;
    }();
    return blas;
  }
  bool ok() const { return sgemv && sgemm && set_threads && config && corename; }
  // Its build and the kernel it chose for this machine, as the benchmarks' label.
  std::string label() const { return std::string(config()) + ", kernel " + corename(); }
};

// Says which OpenBLAS is measured; ends the program when it is missing or would run degraded.
void CheckBlas() {
  for (const char* v : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"}) {
    if (std::getenv(v)) {
      std::fprintf(stderr, "%s is set: OpenBLAS would not run at its best; unset it\n", v);
      std::exit(2);
    }
  }
  const Blas& blas = Blas::Get();
  if (!blas.ok()) {
    std::fprintf(stderr, "OpenBLAS (libopenblas.so.0) not found; nothing to compare against\n");
    std::exit(2);
  }
  std::fprintf(stderr, "competitor BLAS: %s\n", blas.label().c_str());
}
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

// Copies of the weight of size `s` to rotate through, in pages of the given kind; one size and
// kind is held at a time.
const tensor_bench::Rotation& Copies(Size s, tensor_bench::Pages pages) {
  static std::unique_ptr<tensor_bench::Rotation> held;
  static std::size_t held_key = 0;
  const std::size_t key = (s.out * 100000 + s.in) * 2 + (pages == tensor_bench::Pages::kHuge);
  if (!held || held_key != key) {
    held.reset();
    const Tensor w = RandomTensor({s.out, s.in}, 1);
    held = std::make_unique<tensor_bench::Rotation>(w.f32_span()->data(), s.out * s.in * 4, pages);
    held_key = key;
  }
  return *held;
}

// The weight each iteration reads: one copy over and over (cached), or the next copy each
// time (memory).
struct Weights {
  Weights(Size s, bool from_memory, tensor_bench::Pages pages = tensor_bench::Pages::k4KiB) {
    if (!from_memory) {
      const Tensor w = RandomTensor({s.out, s.in}, 1);
      tensors.push_back(w);
      ptrs.push_back(w.f32_span()->data());
      return;
    }
    const tensor_bench::Rotation& r = Copies(s, pages);
    for (std::size_t i = 0; i < r.count(); ++i) {
      auto storage =
          tensor::Storage::Borrow(tensor::DType::kF32, r.copy(i), s.out * s.in, r.keep_alive());
      tensors.push_back(Tensor::from_storage(storage, {s.out, s.in}).value());
      ptrs.push_back(reinterpret_cast<const float*>(r.copy(i)));
    }
  }
  const Tensor& tensor() { return tensors[next_t++ % tensors.size()]; }
  const float* data() { return ptrs[next_p++ % ptrs.size()]; }

  std::vector<Tensor> tensors;
  std::vector<const float*> ptrs;
  std::size_t next_t = 0, next_p = 0;
};

void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Each benchmark's label names what it ran on; bench/run prints it beside every ratio.
void LabelOurs(benchmark::State& state) {
  state.SetLabel(std::string("f32 ") + tensor::F32KernelIsa());
}

// `rows` activation rows at once (two: guidance's two branches).
void OursMatVec(benchmark::State& state, Size s, int threads, bool from_memory, std::size_t rows) {
  tensor::set_num_threads(threads);
  Weights w(s, from_memory);
  const Tensor x = RandomTensor({rows, s.in}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::linear(x, w.tensor()).value());
  SetBytes(state, s.out * s.in * 4);
  LabelOurs(state);
}

// One row through sgemv; more through sgemm, as `linear` computes them.
void BlasMatVec(benchmark::State& state, Size s, int threads, bool from_memory, std::size_t rows) {
  const Blas& blas = Blas::Get();
  blas.set_threads(threads);
  Weights w(s, from_memory);
  const Tensor x = RandomTensor({rows, s.in}, 2);
  std::vector<float> y(rows * s.out);
  const float* xp = x.f32_span()->data();
  for (auto _ : state) {
    if (rows == 1) {
      blas.sgemv(kRowMajor, kNoTrans, s.out, s.in, 1.0f, w.data(), s.in, xp, 1, 0.0f, y.data(), 1);
    } else {
      blas.sgemm(kRowMajor, kNoTrans, kTrans, rows, s.out, s.in, 1.0f, xp, s.in, w.data(), s.in,
                 0.0f, y.data(), s.out);
    }
    benchmark::DoNotOptimize(y.data());
  }
  SetBytes(state, s.out * s.in * 4);
  state.SetLabel(blas.label());
}

// The laid-out weights the fewrows group reads: copies of one (out, in) weight, each laid out
// as a layer lays out its own, over more memory than the last-level cache. One size is held at
// a time.
const std::vector<tensor::LinearWeight>& LaidOutCopies(Size s) {
  static std::vector<tensor::LinearWeight> held;
  static std::size_t held_key = 0;
  const std::size_t key = s.out * 100000 + s.in;
  if (held.empty() || held_key != key) {
    held.clear();
    const Tensor w = RandomTensor({s.out, s.in}, 1);
    const std::size_t bytes = s.out * s.in * 4;
    const std::size_t count =
        std::max<std::size_t>(2, (tensor_bench::Rotation::SpanBytes() + bytes - 1) / bytes);
    for (std::size_t i = 0; i < count; ++i) held.push_back(tensor::LinearWeight::Pack(w).value());
    held_key = key;
  }
  return held;
}

// `rows` rows against the next laid-out copy each iteration.
void OursFewRows(benchmark::State& state, Size s, std::size_t rows, int threads) {
  tensor::set_num_threads(threads);
  const std::vector<tensor::LinearWeight>& copies = LaidOutCopies(s);
  const Tensor x = RandomTensor({rows, s.in}, 2);
  std::size_t next = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(tensor::linear(x, copies[next++ % copies.size()]).value());
  SetBytes(state, s.out * s.in * 4);
  LabelOurs(state);
}

void OursMatMul(benchmark::State& state, Size s, int threads) {
  tensor::set_num_threads(threads);
  const Tensor w = RandomTensor({s.out, s.in}, 1), x = RandomTensor({kRows, s.in}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::linear(x, w).value());
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * kRows * s.out * s.in * state.iterations(),
                         benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  LabelOurs(state);
}

void BlasMatMul(benchmark::State& state, Size s, int threads) {
  const Blas& blas = Blas::Get();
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
  state.SetLabel(blas.label());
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

// A plain read of the matrix's bytes, split over the same pool the kernels use: from copies
// in 4 KiB pages as the plain weights lie, or in huge pages as laid-out weights ask for.
void StreamRead(benchmark::State& state, Size s, int threads, bool from_memory,
                tensor_bench::Pages pages) {
  tensor::set_num_threads(threads);
  Weights w(s, from_memory, pages);
  std::vector<float> partial(s.out);
  for (auto _ : state) {
    const float* p = w.data();
    tensor::parallel_for(s.out, 16, [&](std::size_t b, std::size_t e) {
      partial[b] = SumRange(p + b * s.in, (e - b) * s.in);
    });
    benchmark::DoNotOptimize(partial.data());
  }
  SetBytes(state, s.out * s.in * 4);
  state.SetLabel("plain read, AVX2 loads");
}

std::string Case(Size s, int threads) {
  return std::to_string(s.out) + "x" + std::to_string(s.in) + "/t" + std::to_string(threads);
}

std::string Case(Size s, bool from_memory, int threads) {
  return std::to_string(s.out) + "x" + std::to_string(s.in) +
         (from_memory ? "/memory/t" : "/cached/t") + std::to_string(threads);
}

int Register() {
  CheckBlas();
  for (Size s : kSizes) {
    for (int t : kThreads) {
      for (bool mem : {false, true}) {
        const std::string c = Case(s, mem, t);
        for (std::size_t rows : {1, 2}) {
          const std::string g = rows == 1 ? "matvec/" : "matvec2/";
          benchmark::RegisterBenchmark((g + "ours/" + c).c_str(), OursMatVec, s, t, mem, rows)
              ->UseRealTime();
          benchmark::RegisterBenchmark((g + "openblas/" + c).c_str(), BlasMatVec, s, t, mem, rows)
              ->UseRealTime();
          benchmark::RegisterBenchmark((g + "stream/" + c).c_str(), StreamRead, s, t, mem,
                                       tensor_bench::Pages::k4KiB)
              ->UseRealTime();
        }
      }
      const std::string c = Case(s, t);
      benchmark::RegisterBenchmark(("matmul64/ours/" + c).c_str(), OursMatMul, s, t)->UseRealTime();
      benchmark::RegisterBenchmark(("matmul64/openblas/" + c).c_str(), BlasMatMul, s, t)
          ->UseRealTime();
    }
  }
  // The codec at a few frames per step: its transformer's feed-forward (512 -> 2048 and back),
  // its first convolution (512 -> 1024, kernel 7) and its first transposed convolution
  // (1024 -> 512, kernel 16) as products, at the rows a step gives them.
  for (Size s : {Size{2048, 512}, Size{512, 2048}, Size{1024, 3584}, Size{8192, 1024}}) {
    for (int t : kThreads) {
      for (std::size_t rows : {2, 4, 8, 16, 31}) {
        const std::string c = std::to_string(rows) + "x" + Case(s, true, t);
        benchmark::RegisterBenchmark(("fewrows/ours/" + c).c_str(), OursFewRows, s, rows, t)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("fewrows/stream/" + c).c_str(), StreamRead, s, t, true,
                                     tensor_bench::Pages::kHuge)
            ->UseRealTime();
      }
    }
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
