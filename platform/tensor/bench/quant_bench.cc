// q8_0 matrix-vector products at the model's sizes: ours against the GGML library's own
// q8_0 dot kernel (loaded at run time from the library named by TENSOR_GGML_CPU_LIB, which
// bench/quant_oracle.sh installs), driven over the same thread pool and row split, plus a plain
// streaming read of the weight's bytes as the bandwidth ceiling. Each runs on one weight that
// stays in cache ("cached") and rotating through copies larger than the last-level cache, as
// decoding reads its weights: in 4 KiB pages ("memory") and in huge pages ("memory-huge"), each
// side reading copies of the same blocks in its own layout, of the same size, in the same kind of
// pages. The q8_0_matvec2 group does the same for two activation rows at
// once (guidance's two branches); GGML then takes two dots per weight row.
//
// Names are <group>/<implementation>/<case> and labels name the kernels each ran; bench/run
// prints ours / theirs per case with both sides' kernels and cores.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "random_tensor.h"
#include "rotation.h"
#include "tensor/qmatrix.h"
#include "tensor/quant.h"
#include "tensor/thread_pool.h"

namespace {

using tensor::GgmlType;
using tensor::QMatrix;

struct Size {
  std::size_t out, in;
};
constexpr Size kSizes[] = {{1024, 1024}, {4096, 1024}, {1024, 4096}};
constexpr int kThreads[] = {1, 4};

std::vector<float> Values(Size s) { return tensor_bench::RandomValues(s.out * s.in, 1); }

const QMatrix& Weights(Size s) {
  static std::vector<std::pair<std::size_t, QMatrix>> cache;
  const std::size_t key = s.out * 100000 + s.in;
  for (auto& [k, m] : cache) {
    if (k == key) return m;
  }
  cache.emplace_back(key, QMatrix::Quantize(GgmlType::kQ8_0, Values(s), s.out, s.in).value());
  return cache.back().second;
}

// The same weights in GGML's own layout, which its kernel reads (ours keeps q8_0 blocks in
// another order).
const std::vector<uint8_t>& GgmlBlocks(Size s) {
  static std::vector<std::pair<std::size_t, std::vector<uint8_t>>> cache;
  const std::size_t key = s.out * 100000 + s.in;
  for (auto& [k, b] : cache) {
    if (k == key) return b;
  }
  const std::vector<float> v = Values(s);
  const std::size_t row_bytes = *tensor::RowBytes(GgmlType::kQ8_0, s.in);
  std::vector<uint8_t> blocks(s.out * row_bytes);
  for (std::size_t r = 0; r < s.out; ++r)
    tensor::QuantizeRow(GgmlType::kQ8_0, v.data() + r * s.in, blocks.data() + r * row_bytes, s.in);
  cache.emplace_back(key, std::move(blocks));
  return cache.back().second;
}

// Where each iteration's weight lies: the one matrix over and over (in cache), or the next of
// its copies spread over more than the last-level cache (from memory), in 4 KiB pages or in huge
// pages.
enum class Source { kCached, kMemory, kMemoryHuge };

// The weight bytes each iteration reads, from `source`: ours, or with `ggml` the same blocks in
// GGML's layout. One set of copies is held at a time; each side reads copies of its own of the
// same size in the same kind of pages.
struct Rotated {
  Rotated(Size s, Source source, bool ggml) {
    const QMatrix& w = Weights(s);
    const uint8_t* bytes = ggml ? GgmlBlocks(s).data() : w.row(0);
    if (source == Source::kCached) {
      mats.push_back(ggml ? QMatrix::OverCopy(w, bytes, nullptr) : w);
      return;
    }
    static std::unique_ptr<tensor_bench::Rotation> held;
    static std::size_t held_key = 0;
    const std::size_t key =
        ((s.out * 100000 + s.in) * 2 + (source == Source::kMemoryHuge)) * 2 + ggml;
    if (!held || held_key != key) {
      held.reset();
      held = std::make_unique<tensor_bench::Rotation>(
          bytes, w.rows() * w.row_bytes(),
          source == Source::kMemoryHuge ? tensor_bench::Pages::kHuge : tensor_bench::Pages::k4KiB);
      held_key = key;
    }
    // Fewer than half the copies in huge pages measure neither kind.
    if (source == Source::kMemoryHuge && held->huge_bytes() < held->bytes() / 2)
      why_not = "the system gave no huge pages";
    for (std::size_t i = 0; i < held->count(); ++i)
      mats.push_back(QMatrix::OverCopy(w, held->copy(i), held->keep_alive()));
  }
  // The next copy; with `ggml`, row(r) gives GGML's blocks of row r.
  const QMatrix& next() { return mats[at++ % mats.size()]; }

  std::vector<QMatrix> mats;
  std::size_t at = 0;
  const char* why_not = nullptr;
};

// The instruction sets a GGML CPU library can say it was compiled for: the end of the name of
// its ggml_cpu_has_* function, and the name printed.
constexpr std::pair<const char*, const char*> kGgmlFeatures[] = {{"avx", "AVX"},
                                                                 {"avx2", "AVX2"},
                                                                 {"fma", "FMA"},
                                                                 {"f16c", "F16C"},
                                                                 {"avx_vnni", "AVX-VNNI"},
                                                                 {"avx512", "AVX-512"},
                                                                 {"avx512_vbmi", "AVX-512-VBMI"},
                                                                 {"avx512_vnni", "AVX-512-VNNI"},
                                                                 {"avx512_bf16", "AVX-512-BF16"},
                                                                 {"amx_int8", "AMX-INT8"}};

// The GGML CPU library through dlopen: the two functions the comparison calls, and what it
// was built for.
struct Ggml {
  using VecDot = void (*)(int n, float* s, std::size_t bs, const void* vx, std::size_t bx,
                          const void* vy, std::size_t by, int nrc);
  using QuantizeRow = void (*)(const float* x, void* y, int64_t k);
  using Init = void (*)();
  using Has = int (*)();
  VecDot vec_dot = nullptr;
  QuantizeRow quantize = nullptr;
  std::string why = "TENSOR_GGML_CPU_LIB is not set";
  // The library's file, its kernel and the instruction sets the library was compiled for (its
  // ggml_cpu_has_* answers are its build's, not the machine's), as the benchmarks' label.
  std::string label;

  static const Ggml& Get() {
    static Ggml g = [] {
      Ggml g;
      const char* path = std::getenv("TENSOR_GGML_CPU_LIB");
      if (!path || !*path) return g;
      void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        g.why = std::string("cannot load ") + path + ": " + dlerror();
        return g;
      }
      if (auto init = reinterpret_cast<Init>(dlsym(h, "ggml_cpu_init"))) init();
      g.vec_dot = reinterpret_cast<VecDot>(dlsym(h, "ggml_vec_dot_q8_0_q8_0"));
      g.quantize = reinterpret_cast<QuantizeRow>(dlsym(h, "quantize_row_q8_0"));
      if (!g.vec_dot || !g.quantize) g.why = std::string(path) + " lacks the q8_0 kernels";
      const char* base = std::strrchr(path, '/');
      g.label =
          std::string("GGML ") + (base ? base + 1 : path) + " ggml_vec_dot_q8_0_q8_0, compiled for";
      const char* none = " no x86 vector extension";
      for (const auto& [fn, name] : kGgmlFeatures) {
        auto has = reinterpret_cast<Has>(dlsym(h, (std::string("ggml_cpu_has_") + fn).c_str()));
        if (has && has()) {
          g.label += std::string(" ") + name;
          none = "";
        }
      }
      g.label += none;
      return g;
    }();
    return g;
  }
  bool ok() const { return vec_dot && quantize; }
};

void SetBytes(benchmark::State& state, const QMatrix& w) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.rows() * w.row_bytes()));
}

// `rows` activation rows at once (two: guidance's two branches).
void OursMatVec(benchmark::State& state, Size s, int threads, Source source, std::size_t rows) {
  tensor::set_num_threads(threads);
  Rotated ws(s, source, false);
  if (ws.why_not) return state.SkipWithError(ws.why_not);
  const QMatrix& w = Weights(s);
  const std::vector<float> x = tensor_bench::RandomValues(rows * s.in, 2);
  std::vector<float> y(rows * s.out);
  for (auto _ : state) {
    if (!tensor::MatMul(ws.next(), x, rows, y)) return state.SkipWithError("MatMul failed");
    benchmark::DoNotOptimize(y.data());
  }
  SetBytes(state, w);
  state.SetLabel(std::string("q8_0 ") + tensor::QuantKernelIsa());
}

// GGML's way: quantize the activations with its q8_0 quantizer, then one dot per weight row
// and activation row.
void GgmlMatVec(benchmark::State& state, Size s, int threads, Source source, std::size_t rows) {
  const Ggml& g = Ggml::Get();
  if (!g.ok()) return state.SkipWithError(g.why.c_str());
  tensor::set_num_threads(threads);
  Rotated ws(s, source, true);
  if (ws.why_not) return state.SkipWithError(ws.why_not);
  const QMatrix& w = Weights(s);
  const std::vector<float> x = tensor_bench::RandomValues(rows * s.in, 2);
  const std::size_t row_bytes = s.in / 32 * sizeof(tensor::BlockQ8_0);
  std::vector<uint8_t> xq(rows * row_bytes);
  std::vector<float> y(rows * s.out);
  const std::size_t min_rows = std::max<std::size_t>(1, (64u << 10) / w.row_bytes());
  for (auto _ : state) {
    const QMatrix& wi = ws.next();
    for (std::size_t i = 0; i < rows; ++i)
      g.quantize(x.data() + i * s.in, xq.data() + i * row_bytes, static_cast<int64_t>(s.in));
    tensor::parallel_for(s.out, min_rows, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        for (std::size_t i = 0; i < rows; ++i)
          g.vec_dot(static_cast<int>(s.in), &y[i * s.out + r], 0, wi.row(r), 0,
                    xq.data() + i * row_bytes, 0, 1);
      }
    });
    benchmark::DoNotOptimize(y.data());
  }
  SetBytes(state, w);
  state.SetLabel(g.label);
}

// The sum of `n` bytes at `p`, read front to back in 128-byte steps with nothing else: what
// one core reads from memory with its hardware prefetchers alone. A software prefetch 8 KiB
// ahead of each line (to cross the page ends where the hardware prefetchers stop) made the read
// slower on the machines measured, 24-26.7 GB/s on one core where a plain read reached 29-34,
// so it understated the ceiling that the kernels' share of the read is taken against.
__attribute__((target("avx2"))) int64_t SumBytes(const uint8_t* p, std::size_t n) {
  __m256i a[4] = {};
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    for (int k = 0; k < 4; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * k));
      a[k] = _mm256_add_epi64(a[k], _mm256_sad_epu8(v, zero));
    }
  }
  alignas(32) int64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                     _mm256_add_epi64(_mm256_add_epi64(a[0], a[1]), _mm256_add_epi64(a[2], a[3])));
  int64_t s = out[0] + out[1] + out[2] + out[3];
  for (; i < n; ++i) s += p[i];
  return s;
}

// The read ceiling: a plain read of the matrix's blocks, split over the same pool and rows as
// the kernels.
void StreamRead(benchmark::State& state, Size s, int threads, Source source) {
  tensor::set_num_threads(threads);
  Rotated ws(s, source, false);
  if (ws.why_not) return state.SkipWithError(ws.why_not);
  const QMatrix& w = Weights(s);
  std::vector<int64_t> partial(s.out);
  const std::size_t min_rows = std::max<std::size_t>(1, (64u << 10) / w.row_bytes());
  for (auto _ : state) {
    const QMatrix& wi = ws.next();
    tensor::parallel_for(s.out, min_rows, [&](std::size_t b, std::size_t e) {
      partial[b] = SumBytes(wi.row(b), (e - b) * wi.row_bytes());
    });
    benchmark::DoNotOptimize(partial.data());
  }
  SetBytes(state, w);
  state.SetLabel("plain read, AVX2 loads");
}

std::string Case(Size s, Source source, int threads) {
  const char* where = source == Source::kCached   ? "/cached/t"
                      : source == Source::kMemory ? "/memory/t"
                                                  : "/memory-huge/t";
  return std::to_string(s.out) + "x" + std::to_string(s.in) + where + std::to_string(threads);
}

int Register() {
  if (!Ggml::Get().ok()) std::fprintf(stderr, "skipping ggml: %s\n", Ggml::Get().why.c_str());
  for (Size s : kSizes) {
    for (int t : kThreads) {
      for (Source src : {Source::kCached, Source::kMemory, Source::kMemoryHuge}) {
        const std::string c = Case(s, src, t);
        for (std::size_t rows : {1, 2}) {
          const std::string g = rows == 1 ? "q8_0_matvec/" : "q8_0_matvec2/";
          benchmark::RegisterBenchmark((g + "ours/" + c).c_str(), OursMatVec, s, t, src, rows)
              ->UseRealTime();
          benchmark::RegisterBenchmark((g + "ggml/" + c).c_str(), GgmlMatVec, s, t, src, rows)
              ->UseRealTime();
          benchmark::RegisterBenchmark((g + "stream/" + c).c_str(), StreamRead, s, t, src)
              ->UseRealTime();
        }
      }
    }
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
