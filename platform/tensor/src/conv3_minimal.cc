#include "conv3_minimal.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "activations.h"
#include "gemm.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

constexpr std::size_t kM = Conv3Minimal::kTile;
constexpr std::size_t kA = Conv3Minimal::kPoints;

// The transforms at the points 0, 1, −1, 2, −2 and ∞. For a run d[0, kA) of input samples and
// taps g[0, 3): out[i] = Σ_ξ kOut[i][ξ] · (Σ_k kWeight[ξ][k] g[k]) · (Σ_j kIn[ξ][j] d[j]) equals
// Σ_k g[k] d[i + k].
constexpr float kIn[kA][kA] = {
    {4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
    {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1},
};
constexpr double kWeight[kA][3] = {
    {1.0 / 4, 0, 0},
    {-1.0 / 6, -1.0 / 6, -1.0 / 6},
    {-1.0 / 6, 1.0 / 6, -1.0 / 6},
    {1.0 / 24, 1.0 / 12, 1.0 / 6},
    {1.0 / 24, -1.0 / 12, 1.0 / 6},
    {0, 0, 1},
};
constexpr float kOut[kM][kA] = {
    {1, 1, 1, 1, 1, 0},
    {0, 1, -1, 2, -2, 0},
    {0, 1, 1, 4, 4, 0},
    {0, 1, -1, 8, -8, 1},
};

// Runs (of kM output steps) per range of the time axis at most: a range's transformed input,
// kA · cin · runs floats, stays in the L2 cache.
constexpr std::size_t kMaxRangeFloats = 48 * 1024;
// Scratch floats a thread keeps between calls at most (4 MiB).
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;
// A whole number of both tile widths of kernels::ConvRows.
constexpr std::size_t kRunQuantum = 32;

// Input samples from this magnitude on (and infinities and NaN) are not transformed: the
// transforms mix a run's six samples into every point, so one of them would overflow, or turn
// outputs that never read it into NaN. Ranges holding one take the in-place products instead.
constexpr float kSampleLimit = std::bit_cast<float>(kernels::kMixLimitBits);

// The transforms are written once, over a lane type (float, or GCC vectors of 8 or 16
// floats): each lane takes the same operations in the same order, and the file is compiled
// without contraction into fused multiply-adds, so every instruction set gives the same bits.
// Lanes are copied in and out with memcpy (unaligned, no aliasing question), and vectors pass
// by reference or pointer only, never by value across a function's boundary. (The lane types
// are members of a struct: typedef attributes do not survive as template arguments.)
struct Lane1 {
  typedef float V;
};
struct Lane8 {
  typedef float V __attribute__((vector_size(32)));
};
struct Lane16 {
  typedef float V __attribute__((vector_size(64)));
};

template <class L>
__attribute__((always_inline)) inline void Load(typename L::V* out, const float* p) {
  std::memcpy(out, p, sizeof(*out));
}

template <class L>
__attribute__((always_inline)) inline void Store(float* p, const typename L::V& v) {
  std::memcpy(p, &v, sizeof(v));
}

// The input transform of the runs at q (one per lane): run q's samples are ph[j % kM][q + j / kM]
// for j < kA; point ξ's value goes to v[ξ][q]. These are Bᵀ · d with
//   Bᵀ = [4 0 −5 0 1 0; 0 −4 −4 1 1 0; 0 4 −4 −1 1 0; 0 −2 −1 2 1 0; 0 2 −1 −2 1 0; 0 4 0 −5 0 1].
template <class L>
__attribute__((always_inline)) inline void InputFrom(const typename L::V* d, std::size_t q,
                                                     float* const* v) {
  using V = typename L::V;
  const V a = d[4] - d[2] * 4.0f, b = d[3] - d[1] * 4.0f;
  const V c = d[4] - d[2], e = (d[3] - d[1]) * 2.0f;
  const V out[kA] = {(d[0] * 4.0f - d[2] * 5.0f) + d[4], a + b, a - b, c + e, c - e,
                     (d[1] * 4.0f - d[3] * 5.0f) + d[5]};
#pragma GCC unroll 6
  for (std::size_t xi = 0; xi < kA; ++xi) Store<L>(v[xi] + q, out[xi]);
}

template <class L>
__attribute__((always_inline)) inline void InputAt(const float* const* ph, std::size_t q,
                                                   float* const* v) {
  typename L::V d[kA];
#pragma GCC unroll 6
  for (std::size_t j = 0; j < kA; ++j) Load<L>(&d[j], ph[j % kM] + q + j / kM);
  InputFrom<L>(d, q, v);
}

// The output transform of the runs at q: y[i][q] = Σ_ξ A(i, ξ) m[ξ][q] with
//   A = [1 1 1 1 1 0; 0 1 −1 2 −2 0; 0 1 1 4 4 0; 0 1 −1 8 −8 1],
// then + bias (with kBias).
template <class L, bool kBias>
__attribute__((always_inline)) inline void OutputValues(const float* const* m, std::size_t q,
                                                        float bias, typename L::V* out) {
  using V = typename L::V;
  V p[kA];
#pragma GCC unroll 6
  for (std::size_t xi = 0; xi < kA; ++xi) Load<L>(&p[xi], m[xi] + q);
  const V a = p[1] + p[2], b = p[1] - p[2], c = p[3] + p[4], e = p[3] - p[4];
  out[0] = (p[0] + a) + c;
  out[1] = b + e * 2.0f;
  out[2] = a + c * 4.0f;
  out[3] = (b + e * 8.0f) + p[5];
  if constexpr (kBias)
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kM; ++i) out[i] = out[i] + bias;
}

template <class L, bool kBias>
__attribute__((always_inline)) inline void OutputAt(const float* const* m, std::size_t q,
                                                    float bias, float* const* y) {
  typename L::V out[kM];
  OutputValues<L, kBias>(m, q, bias, out);
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kM; ++i) Store<L>(y[i] + q, out[i]);
}

// OutputAt over runs [0, runs) of one row.
template <class L, bool kBias>
__attribute__((always_inline)) inline void OutputRow(const float* const* m, std::size_t runs,
                                                     float bias, float* const* y) {
  constexpr std::size_t kLanes = sizeof(typename L::V) / sizeof(float);
  std::size_t q = 0;
  for (; q + kLanes <= runs; q += kLanes) OutputAt<L, kBias>(m, q, bias, y);
  for (; q < runs; ++q) OutputAt<Lane1, kBias>(m, q, bias, y);
}

// Transformed input of runs [first, runs) of the `runs` runs starting at sample `s0` of each
// of the `cin` rows of `x` (rows of `t` samples; samples at or past t read as 0):
// v[(ξ · cin + c) · runs + q]. `phase` is scratch of kM · (runs + 1) floats. False when a
// sample read is not below kSampleLimit in magnitude (infinite, NaN or huge).
template <class L>
__attribute__((always_inline)) inline bool TransformInputBody(const float* x, std::size_t cin,
                                                              std::size_t t, std::size_t s0,
                                                              std::size_t runs, std::size_t first,
                                                              float* phase, float* v) {
  constexpr std::size_t kLanes = sizeof(typename L::V) / sizeof(float);
  const std::size_t count = runs - first, plen = count + 1, from = s0 + kM * first;
  const std::size_t n = std::min(t - from, kM * plen);
  const float* ph[kM];
  for (std::size_t p = 0; p < kM; ++p) ph[p] = phase + p * plen;
  std::uint32_t largest = 0;
  for (std::size_t c = 0; c < cin; ++c) {
    // phase[p · plen + q] = x[from + kM · q + p], zeros past the signal.
    kernels::Deinterleave(x + c * t + from, n, kM, phase, plen);
    for (std::size_t p = 0; p < kM; ++p) {
      const std::size_t filled = n > p ? (n - p + kM - 1) / kM : 0;
      std::fill(phase + p * plen + filled, phase + (p + 1) * plen, 0.0f);
    }
    // The samples the runs read: kM per run and two more.
    const float* xr = x + c * t;
    for (std::size_t i = from, end = std::min(t, from + kM * count + 2); i < end; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, xr + i, sizeof bits);
      largest = std::max(largest, bits & 0x7fffffffu);
    }
    float* vr[kA];
    for (std::size_t xi = 0; xi < kA; ++xi) vr[xi] = v + (xi * cin + c) * runs + first;
    std::size_t q = 0;
    for (; q + kLanes <= count; q += kLanes) InputAt<L>(ph, q, vr);
    for (; q < count; ++q) InputAt<Lane1>(ph, q, vr);
  }
  return largest < kernels::kMixLimitBits;
}

// y[i · runs + k] for i < kM → out[kM · k + i] for kM · k + i < n.
__attribute__((target("avx512f"))) std::size_t InterleaveAvx512(const float* y, std::size_t runs,
                                                                std::size_t n, float* out) {
  // Pairs of a, b (and of c, d) side by side, then those pairs side by side.
  const __m512i pair_lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i pair_hi =
      _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const __m512i quad_lo = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
  const __m512i quad_hi =
      _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
  std::size_t k = 0;
  for (; kM * (k + 16) <= n; k += 16) {
    const __m512 a = _mm512_loadu_ps(y + k), b = _mm512_loadu_ps(y + runs + k);
    const __m512 c = _mm512_loadu_ps(y + 2 * runs + k), d = _mm512_loadu_ps(y + 3 * runs + k);
    const __m512 ab_lo = _mm512_permutex2var_ps(a, pair_lo, b);
    const __m512 ab_hi = _mm512_permutex2var_ps(a, pair_hi, b);
    const __m512 cd_lo = _mm512_permutex2var_ps(c, pair_lo, d);
    const __m512 cd_hi = _mm512_permutex2var_ps(c, pair_hi, d);
    float* o = out + kM * k;
    _mm512_storeu_ps(o, _mm512_permutex2var_ps(ab_lo, quad_lo, cd_lo));
    _mm512_storeu_ps(o + 16, _mm512_permutex2var_ps(ab_lo, quad_hi, cd_lo));
    _mm512_storeu_ps(o + 32, _mm512_permutex2var_ps(ab_hi, quad_lo, cd_hi));
    _mm512_storeu_ps(o + 48, _mm512_permutex2var_ps(ab_hi, quad_hi, cd_hi));
  }
  return kM * k;
}

// Rows [r0, r1) of the output from the point products m[(ξ · cout + r) · runs + q]: writes
// output steps [s0, s0 + n) of each row (row stride `t_out`), then the output pass. `y` is
// scratch of kM · runs floats.
template <class L>
__attribute__((always_inline)) inline void TransformOutputBody(
    const float* m, std::size_t cout, std::size_t runs, std::size_t r0, std::size_t r1,
    std::size_t s0, std::size_t n, std::size_t t_out, const float* bias, const float* residual,
    bool elu, float* y, float* out) {
  constexpr std::size_t kLanes = sizeof(typename L::V) / sizeof(float);
  float* yr[kM];
  for (std::size_t i = 0; i < kM; ++i) yr[i] = y + i * runs;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* mr[kA];
    for (std::size_t xi = 0; xi < kA; ++xi) mr[xi] = m + (xi * cout + r) * runs;
    if (bias)
      OutputRow<L, true>(mr, runs, bias[r], yr);
    else
      OutputRow<L, false>(mr, runs, 0.0f, yr);
    float* o = out + r * t_out + s0;
    std::size_t k = 0;
    if constexpr (kLanes == 16) k = InterleaveAvx512(y, runs, n, o);
    for (; k < n; ++k) o[k] = y[(k % kM) * runs + k / kM];
    kernels::FinishOutput(residual ? residual + r * t_out + s0 : nullptr, elu, o, n);
  }
}

// TransformInputBody<Lane16> with the phases taken apart in registers: 16 runs read 68 samples
// (masked loads give the zeros past the signal); the same values, so the same bits.
__attribute__((target("avx512f"))) bool TransformInputAvx512(const float* x, std::size_t cin,
                                                             std::size_t t, std::size_t s0,
                                                             std::size_t runs, float* phase,
                                                             float* v) {
  // Samples ≡ 0, 1 (mod 4) of two vectors side by side, and ≡ 2, 3; then the halves of two such
  // vectors joined.
  const __m512i mod01 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
  const __m512i mod23 =
      _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
  const __m512i lows = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  const __m512i highs =
      _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  // A phase moved on by one run: its lanes 1 to 15, then the next sample of that phase.
  const __m512i next0 = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m512i next1 = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17);
  const std::size_t full = runs / 16 * 16;
  const __m512 limit = _mm512_set1_ps(kSampleLimit);
  __mmask16 out_of_range = 0;
  for (std::size_t c = 0; c < cin; ++c) {
    const float* xr = x + c * t;
    float* vr[kA];
    for (std::size_t xi = 0; xi < kA; ++xi) vr[xi] = v + (xi * cin + c) * runs;
    for (std::size_t q = 0; q < full; q += 16) {
      const std::size_t at = s0 + kM * q;
      __m512 in[5];
      for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t from = at + 16 * i;
        const std::size_t n = from < t ? std::min<std::size_t>(16, t - from) : 0;
        in[i] = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), xr + from);
        // The next row's samples here, asked for a row ahead: each row's piece is a short stream
        // the hardware's prefetcher would start on late.
        if (i < 4 && c + 1 < cin)
          _mm_prefetch(reinterpret_cast<const char*>(xr + t + from), _MM_HINT_T0);
        // Of the last vector the runs read two samples.
        out_of_range |=
            _mm512_mask_cmp_ps_mask(i < 4 ? 0xffff : 0x3, _mm512_abs_ps(in[i]), limit, _CMP_NLT_UQ);
      }
      const __m512 ab01 = _mm512_permutex2var_ps(in[0], mod01, in[1]);
      const __m512 ab23 = _mm512_permutex2var_ps(in[0], mod23, in[1]);
      const __m512 cd01 = _mm512_permutex2var_ps(in[2], mod01, in[3]);
      const __m512 cd23 = _mm512_permutex2var_ps(in[2], mod23, in[3]);
      const __m512 d0 = _mm512_permutex2var_ps(ab01, lows, cd01);
      const __m512 d1 = _mm512_permutex2var_ps(ab01, highs, cd01);
      const __m512 d2 = _mm512_permutex2var_ps(ab23, lows, cd23);
      const __m512 d3 = _mm512_permutex2var_ps(ab23, highs, cd23);
      const Lane16::V d[kA] = {d0,
                               d1,
                               d2,
                               d3,
                               _mm512_permutex2var_ps(d0, next0, in[4]),
                               _mm512_permutex2var_ps(d1, next1, in[4])};
      InputFrom<Lane16>(d, q, vr);
    }
  }
  // The last runs through the phases, as the other instruction sets take them.
  const bool tail = full == runs || TransformInputBody<Lane16>(x, cin, t, s0, runs, full, phase, v);
  return tail && out_of_range == 0;
}

// TransformInputBody<Lane8> with the phases taken apart in registers: 8 runs read 34 samples,
// taken while all of them lie in the signal; the same values, so the same bits.
__attribute__((target("avx2"))) bool TransformInputAvx2(const float* x, std::size_t cin,
                                                        std::size_t t, std::size_t s0,
                                                        std::size_t runs, float* phase, float* v) {
  // Runs whose samples all lie in the signal, in whole groups of 8.
  const std::size_t inside = t >= s0 + 2 ? (t - s0 - 2) / kM : 0;
  const std::size_t full = std::min(runs, inside) / 8 * 8;
  // Each pair of lanes' runs back in order after the in-lane transposes (runs 0, 2, 4, 6 in the
  // low half, 1, 3, 5, 7 in the high one), and a phase moved on by one run.
  const __m256i in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 limit = _mm256_set1_ps(kSampleLimit);
  __m256 out_of_range = _mm256_setzero_ps();
  for (std::size_t c = 0; c < cin; ++c) {
    const float* xr = x + c * t;
    float* vr[kA];
    for (std::size_t xi = 0; xi < kA; ++xi) vr[xi] = v + (xi * cin + c) * runs;
    for (std::size_t q = 0; q < full; q += 8) {
      const float* at = xr + s0 + kM * q;
      __m256 in[5];
      for (std::size_t i = 0; i < 4; ++i) in[i] = _mm256_loadu_ps(at + 8 * i);
      // Of the fifth vector the runs read two samples.
      in[4] = _mm256_castpd_ps(
          _mm256_castpd128_pd256(_mm_load_sd(reinterpret_cast<const double*>(at + 32))));
      for (std::size_t i = 0; i < 5; ++i)
        out_of_range = _mm256_or_ps(
            out_of_range, _mm256_cmp_ps(_mm256_and_ps(in[i], magnitude), limit, _CMP_NLT_UQ));
      // Run k's samples 4k .. 4k + 3 are a row of a 4 x 4 block in each half of in[0..3].
      const __m256 ab_lo = _mm256_unpacklo_ps(in[0], in[1]),
                   ab_hi = _mm256_unpackhi_ps(in[0], in[1]);
      const __m256 cd_lo = _mm256_unpacklo_ps(in[2], in[3]),
                   cd_hi = _mm256_unpackhi_ps(in[2], in[3]);
      const __m256 d0 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(ab_lo, cd_lo, 0x44), in_order);
      const __m256 d1 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(ab_lo, cd_lo, 0xEE), in_order);
      const __m256 d2 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(ab_hi, cd_hi, 0x44), in_order);
      const __m256 d3 = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(ab_hi, cd_hi, 0xEE), in_order);
      const Lane8::V d[kA] = {
          d0,
          d1,
          d2,
          d3,
          _mm256_blend_ps(_mm256_permutevar8x32_ps(d0, next), _mm256_broadcast_ss(at + 32), 0x80),
          _mm256_blend_ps(_mm256_permutevar8x32_ps(d1, next), _mm256_broadcast_ss(at + 33), 0x80)};
      InputFrom<Lane8>(d, q, vr);
    }
  }
  // The last runs through the phases, as the other instruction sets take them.
  const bool tail = full == runs || TransformInputBody<Lane8>(x, cin, t, s0, runs, full, phase, v);
  return tail && _mm256_movemask_ps(out_of_range) == 0;
}

bool TransformInputScalar(const float* x, std::size_t cin, std::size_t t, std::size_t s0,
                          std::size_t runs, float* phase, float* v) {
  return TransformInputBody<Lane1>(x, cin, t, s0, runs, 0, phase, v);
}

__attribute__((target("avx512f"))) void TransformOutputAvx512(
    const float* m, std::size_t cout, std::size_t runs, std::size_t r0, std::size_t r1,
    std::size_t s0, std::size_t n, std::size_t t_out, const float* bias, const float* residual,
    bool elu, float* y, float* out) {
  TransformOutputBody<Lane16>(m, cout, runs, r0, r1, s0, n, t_out, bias, residual, elu, y, out);
}

// Steps [4q, 4q + 32) of a row from the output transform of runs q .. q + 7, y[i] holding step
// 4k + i of each run k: a 4 x 4 transpose in each half, then the halves' blocks in step order.
template <bool kBias>
__attribute__((target("avx2"), always_inline)) inline void OutputStepsAvx2(const float* const* m,
                                                                           std::size_t q,
                                                                           float bias, float* o) {
  Lane8::V y[kM];
  OutputValues<Lane8, kBias>(m, q, bias, y);
  const __m256 lo01 = _mm256_unpacklo_ps(y[0], y[1]), hi01 = _mm256_unpackhi_ps(y[0], y[1]);
  const __m256 lo23 = _mm256_unpacklo_ps(y[2], y[3]), hi23 = _mm256_unpackhi_ps(y[2], y[3]);
  // Runs (0 | 4), (1 | 5), (2 | 6), (3 | 7), each run's four steps in order.
  const __m256 k04 = _mm256_shuffle_ps(lo01, lo23, 0x44), k15 = _mm256_shuffle_ps(lo01, lo23, 0xEE);
  const __m256 k26 = _mm256_shuffle_ps(hi01, hi23, 0x44), k37 = _mm256_shuffle_ps(hi01, hi23, 0xEE);
  float* at = o + kM * q;
  _mm256_storeu_ps(at, _mm256_permute2f128_ps(k04, k15, 0x20));
  _mm256_storeu_ps(at + 8, _mm256_permute2f128_ps(k26, k37, 0x20));
  _mm256_storeu_ps(at + 16, _mm256_permute2f128_ps(k04, k15, 0x31));
  _mm256_storeu_ps(at + 24, _mm256_permute2f128_ps(k26, k37, 0x31));
}

// TransformOutputBody<Lane8> with whole groups of 8 runs written to the output from registers
// (the rest through `y`, as there); the same values, so the same bits.
__attribute__((target("avx2"))) void TransformOutputAvx2(const float* m, std::size_t cout,
                                                         std::size_t runs, std::size_t r0,
                                                         std::size_t r1, std::size_t s0,
                                                         std::size_t n, std::size_t t_out,
                                                         const float* bias, const float* residual,
                                                         bool elu, float* y, float* out) {
  // Groups whose 32 steps are all written.
  const std::size_t full = std::min(runs, n / kM) / 8 * 8;
  float* yr[kM];
  for (std::size_t i = 0; i < kM; ++i) yr[i] = y + i * runs;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* mr[kA];
    for (std::size_t xi = 0; xi < kA; ++xi) mr[xi] = m + (xi * cout + r) * runs;
    float* o = out + r * t_out + s0;
    for (std::size_t q = 0; q < full; q += 8) {
      if (bias)
        OutputStepsAvx2<true>(mr, q, bias[r], o);
      else
        OutputStepsAvx2<false>(mr, q, 0.0f, o);
    }
    for (std::size_t q = full; q < runs; ++q) {
      if (bias)
        OutputAt<Lane1, true>(mr, q, bias[r], yr);
      else
        OutputAt<Lane1, false>(mr, q, 0.0f, yr);
    }
    for (std::size_t k = kM * full; k < n; ++k) o[k] = y[(k % kM) * runs + k / kM];
    kernels::FinishOutput(residual ? residual + r * t_out + s0 : nullptr, elu, o, n);
  }
}

void TransformOutputScalar(const float* m, std::size_t cout, std::size_t runs, std::size_t r0,
                           std::size_t r1, std::size_t s0, std::size_t n, std::size_t t_out,
                           const float* bias, const float* residual, bool elu, float* y,
                           float* out) {
  TransformOutputBody<Lane1>(m, cout, runs, r0, r1, s0, n, t_out, bias, residual, elu, y, out);
}

using InputFn = bool (*)(const float*, std::size_t, std::size_t, std::size_t, std::size_t, float*,
                         float*);
using OutputFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, std::size_t,
                          std::size_t, std::size_t, std::size_t, const float*, const float*, bool,
                          float*, float*);

}  // namespace

Conv3Minimal Conv3Minimal::LayOut(std::size_t cout, std::size_t cin, const float* w) {
  Conv3Minimal c;
  c.cout_ = cout;
  c.cin_ = cin;
  const std::size_t blocks = (cout + kernels::kConvRowBlock - 1) / kernels::kConvRowBlock;
  c.point_floats_ = blocks * cin * kernels::kConvRowBlock;
  c.u_.reserve(kA * c.point_floats_);
  c.in_place_ = kernels::LayOutConvRows(cout, cin * 3, w);
  std::vector<float> u(cout * cin);
  for (std::size_t xi = 0; xi < kA; ++xi) {
    // Computed in double and rounded once.
    for (std::size_t i = 0; i < cout * cin; ++i) {
      const float* g = w + i * 3;
      u[i] =
          static_cast<float>(kWeight[xi][0] * g[0] + kWeight[xi][1] * g[1] + kWeight[xi][2] * g[2]);
    }
    const std::vector<float> laid = kernels::LayOutConvRows(cout, cin, u.data());
    c.u_.insert(c.u_.end(), laid.begin(), laid.end());
  }
  return c;
}

bool Conv3Minimal::Gains(std::size_t t_out, std::size_t cin) {
  // From 16 runs, a whole AVX2 tile width (half of an AVX-512 one): over many input channels the
  // in-place products of so few steps read a signal too deep for the L1 cache, and halving them
  // pays even for half-filled tiles. With few input channels the transforms weigh more, and it
  // takes four times as many. The same choice under every instruction set, for the same bits.
  return t_out >= (cin >= 128 ? 64 : 256);
}

void Conv3Minimal::Run(const float* x, std::size_t batch, std::size_t t, const float* bias,
                       const float* residual, bool elu, float* out) const {
  const std::size_t t_out = t - 2;
  const std::size_t runs_all = (t_out + kM - 1) / kM;
  // Runs per range: within the cache, a whole number of tile widths, and enough ranges (or
  // groups of row blocks within a range) for the threads. Neither choice changes any bit.
  std::size_t per = std::max(kRunQuantum, kMaxRangeFloats / (kA * std::max<std::size_t>(cin_, 1)) /
                                              kRunQuantum * kRunQuantum);
  const std::size_t threads = num_threads();
  const std::size_t fair = (runs_all + threads - 1) / threads;
  per = std::min(per, std::max(kRunQuantum, (fair + kRunQuantum - 1) / kRunQuantum * kRunQuantum));
  const std::size_t ranges = (runs_all + per - 1) / per;
  const std::size_t blocks = (cout_ + kernels::kConvRowBlock - 1) / kernels::kConvRowBlock;
  const std::size_t groups = std::clamp<std::size_t>((threads + ranges - 1) / ranges, 1, blocks);
  const std::size_t blocks_per_group = (blocks + groups - 1) / groups;
  const kernels::Isa isa = kernels::ActiveIsa();
  const InputFn input = isa == kernels::Isa::kAvx512 ? TransformInputAvx512
                        : isa == kernels::Isa::kAvx2 ? TransformInputAvx2
                                                     : TransformInputScalar;
  const OutputFn output = isa == kernels::Isa::kAvx512 ? TransformOutputAvx512
                          : isa == kernels::Isa::kAvx2 ? TransformOutputAvx2
                                                       : TransformOutputScalar;
  parallel_for(batch * ranges * groups, 1, [&](std::size_t u0, std::size_t u1) {
    // Scratch kept per thread up to kKeptScratch floats (every element read is written first in
    // this call), so that a streaming caller's steps neither allocate nor clear it again; more
    // than that (many more output than input channels) lives for the call only.
    thread_local std::vector<float> kept;
    thread_local std::vector<const float*> pointers;
    std::vector<float> own;
    // Each part starts on a cache line (per is a multiple of 16): the products read 16 floats
    // of a row at a time, and a read across two lines costs two.
    const std::size_t phase_size = kM * per + kernels::kLineFloats, v_size = kA * cin_ * per;
    const std::size_t m_size = kA * cout_ * per, y_size = kM * per;
    const std::size_t floats = phase_size + v_size + m_size + y_size + kernels::kLineFloats;
    std::vector<float>& scratch = floats <= kKeptScratch ? kept : own;
    if (scratch.size() < floats) scratch.resize(floats);
    if (pointers.size() < kA * cin_) pointers.resize(kA * cin_);
    float* const phase = kernels::AlignedToLine(scratch.data());
    float* const v = phase + phase_size;
    float* const m = v + v_size;
    float* const y = m + m_size;
    // The rows the products read: each point's transformed input rows, or (out of range) the
    // input's rows at each tap.
    const float** const taps = pointers.data();
    for (std::size_t u = u0; u < u1; ++u) {
      const std::size_t bi = u / (ranges * groups), range = u / groups % ranges, g = u % groups;
      const std::size_t q0 = range * per, runs = std::min(per, runs_all - q0);
      const std::size_t s0 = q0 * kM, n = std::min(runs * kM, t_out - s0);
      const float* xb = x + bi * cin_ * t;
      const bool in_range = input(xb, cin_, t, s0, runs, phase, v);
      const std::size_t b0 = g * blocks_per_group, b1 = std::min(blocks, b0 + blocks_per_group);
      float* ob = out + bi * cout_ * t_out;
      const float* rb = residual ? residual + bi * cout_ * t_out : nullptr;
      if (!in_range) {
        // The plain products, read against the signal in place.
        for (std::size_t c = 0; c < cin_; ++c)
          for (std::size_t j = 0; j < 3; ++j) taps[c * 3 + j] = xb + c * t + j;
        const std::size_t r0 = b0 * kernels::kConvRowBlock;
        const std::size_t r1 = std::min(cout_, b1 * kernels::kConvRowBlock);
        kernels::ConvRows(r0, r1, s0, s0 + n, cin_ * 3, in_place_.data(), taps, bias, rb, ob,
                          t_out);
        if (elu)
          for (std::size_t r = r0; r < r1; ++r)
            kernels::Activate(kernels::Activation::kElu, 1.0f, ob + r * t_out + s0,
                              ob + r * t_out + s0, n);
        continue;
      }
      for (std::size_t i = 0; i < kA * cin_; ++i) taps[i] = v + i * runs;
      for (std::size_t blk = b0; blk < b1; ++blk) {
        const std::size_t r0 = blk * kernels::kConvRowBlock;
        const std::size_t r1 = std::min(cout_, r0 + kernels::kConvRowBlock);
        for (std::size_t xi = 0; xi < kA; ++xi) {
          kernels::ConvRows(r0, r1, 0, runs, cin_, u_.data() + xi * point_floats_, taps + xi * cin_,
                            nullptr, nullptr, m + xi * cout_ * runs, runs);
        }
        output(m, cout_, runs, r0, r1, s0, n, t_out, bias, rb, elu, y, ob);
      }
    }
  });
}

std::vector<double> Conv3MinimalBounds(const float* w, std::size_t cin, std::size_t cout,
                                       const float* x, std::size_t t) {
  if (t < 3) return {};
  const std::size_t t_out = t - 2, runs = (t_out + kM - 1) / kM;
  // |G|·|w| per (output channel, input channel, point) and |Bᵀ|·|x| per (input channel, run,
  // point), each formed once rather than for every output that reads it.
  std::vector<double> gw(cout * cin * kA), dx(cin * runs * kA);
  for (std::size_t oc = 0; oc < cout * cin; ++oc) {
    for (std::size_t xi = 0; xi < kA; ++xi) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) sum += std::fabs(kWeight[xi][k] * w[oc * 3 + k]);
      gw[oc * kA + xi] = sum;
    }
  }
  for (std::size_t c = 0; c < cin; ++c) {
    for (std::size_t r = 0; r < runs; ++r) {
      for (std::size_t xi = 0; xi < kA; ++xi) {
        double sum = 0.0;
        for (std::size_t j = 0; j < kA; ++j)
          if (r * kM + j < t)
            sum += std::fabs(kIn[xi][j] * static_cast<double>(x[c * t + r * kM + j]));
        dx[(c * runs + r) * kA + xi] = sum;
      }
    }
  }
  const double u = std::ldexp(1.0, -24);
  std::vector<double> bound(cout * t_out);
  for (std::size_t o = 0; o < cout; ++o) {
    for (std::size_t s = 0; s < t_out; ++s) {
      // The run holding step s, and s's place in it.
      const std::size_t r = s / kM, i = s % kM;
      double transformed = 0.0, plain = 0.0;
      for (std::size_t c = 0; c < cin; ++c) {
        const float* g = w + (o * cin + c) * 3;
        const float* xr = x + c * t;
        for (std::size_t xi = 0; xi < kA; ++xi)
          transformed +=
              std::fabs(kOut[i][xi]) * gw[(o * cin + c) * kA + xi] * dx[(c * runs + r) * kA + xi];
        for (std::size_t k = 0; k < 3; ++k)
          plain += std::fabs(static_cast<double>(g[k]) * xr[s + k]);
      }
      bound[o * t_out + s] = (static_cast<double>(cin) + 10.0) * u * transformed +
                             3.0 * static_cast<double>(cin) * u * plain;
    }
  }
  return bound;
}

}  // namespace tensor
