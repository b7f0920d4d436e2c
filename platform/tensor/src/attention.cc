#include "attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "activations.h"
#include "gemm.h"

namespace tensor::kernels {
namespace {

// Keys (or value columns) per pass: twelve accumulators, the rows' vector and a broadcast stay in
// the sixteen vector registers.
constexpr int kBlock = 12;

// Positions ahead of the ones read that the kernels ask for.
constexpr std::size_t kAhead = 64;

// out[n · 8 + i] = Σ_x lanes[x · 8 + i] · b[x · b_step + n · b_col] for n < N, i < 8, one fused
// multiply-add per x in order from 0: the scores (x an element of the width, n a key) and the
// weighted values (x a key, n an element). Each step also asks for the line at
// b[x · b_step + ahead + (x mod N) · turn]: the runs of a layout with positions side by side (a
// window's keys and values) are streams of their own, which the prefetchers do not follow far
// enough.
template <int N>
__attribute__((target("avx2,fma"))) void Lanes(const float* lanes, std::size_t steps,
                                               const float* b, std::size_t b_step,
                                               std::size_t b_col, std::size_t ahead,
                                               std::size_t turn, float* out) {
  __m256 acc[N];
#pragma GCC unroll 12
  for (int n = 0; n < N; ++n) acc[n] = _mm256_setzero_ps();
  for (std::size_t x = 0; x < steps; ++x) {
    const __m256 lv = _mm256_load_ps(lanes + x * kAttendLanes);
    const float* bx = b + x * b_step;
    _mm_prefetch(reinterpret_cast<const char*>(bx + ahead + x % N * turn), _MM_HINT_T0);
#pragma GCC unroll 12
    for (int n = 0; n < N; ++n)
      acc[n] = _mm256_fmadd_ps(lv, _mm256_broadcast_ss(bx + n * b_col), acc[n]);
  }
#pragma GCC unroll 12
  for (int n = 0; n < N; ++n) _mm256_store_ps(out + n * kAttendLanes, acc[n]);
}

using LanesFn = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t,
                         std::size_t, std::size_t, float*);

// Lanes<N> at index N (1 to kBlock): the count of a pass picks it (the last may be partial).
constexpr LanesFn kLanes[kBlock + 1] = {nullptr,   Lanes<1>,  Lanes<2>, Lanes<3>, Lanes<4>,
                                        Lanes<5>,  Lanes<6>,  Lanes<7>, Lanes<8>, Lanes<9>,
                                        Lanes<10>, Lanes<11>, Lanes<12>};

__attribute__((target("avx2,fma"))) void AttendLanesAvx2(const AttendHead& h, float* qt, float* w,
                                                         float* mt) {
  constexpr std::size_t L = kAttendLanes;
  // The query rows turned into lanes; lanes past the rows are 0 and their results dropped.
  for (std::size_t e = 0; e < h.width; ++e)
    for (std::size_t i = 0; i < L; ++i) qt[e * L + i] = i < h.rows ? h.q[i * h.q_row + e] : 0.0f;
  for (std::size_t j = 0; j < h.keys; j += kBlock) {
    const std::size_t n = std::min<std::size_t>(kBlock, h.keys - j);
    kLanes[n](qt, h.width, h.k + j * h.k_pos, h.k_dim, h.k_pos, (n + kAhead) * h.k_pos, 0,
              w + j * L);
  }
  // The mask's rows turned into lanes.
  if (h.mask) {
    for (std::size_t j = 0; j < h.keys; ++j)
      for (std::size_t i = h.rows; i < L; ++i) mt[j * L + i] = 0.0f;
    for (std::size_t i = 0; i < h.rows; ++i)
      for (std::size_t j = 0; j < h.keys; ++j)
        mt[j * L + i] = h.mask[i * h.mask_row + j * h.mask_col];
  }
  // Scaled as affine(s, scale, 0) scales (a product, then + 0), then masked.
  const __m256 scale = _mm256_set1_ps(h.scale), zero = _mm256_setzero_ps();
  __m256 mx = _mm256_set1_ps(-INFINITY);
  for (std::size_t j = 0; j < h.keys; ++j) {
    __m256 s = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(w + j * L), scale), zero);
    if (h.mask) s = _mm256_add_ps(s, _mm256_load_ps(mt + j * L));
    _mm256_store_ps(w + j * L, s);
    // std::max(mx, s): a NaN score leaves the largest as it was; so does an equal one.
    mx = _mm256_max_ps(s, mx);
  }
  for (std::size_t j = 0; j < h.keys; ++j)
    _mm256_store_ps(w + j * L, _mm256_sub_ps(_mm256_load_ps(w + j * L), mx));
  Activate(Activation::kExp, 0.0f, w, w, h.keys * L);
  __m256 sum = zero;
  for (std::size_t j = 0; j < h.keys; ++j) sum = _mm256_add_ps(sum, _mm256_load_ps(w + j * L));
  const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
  for (std::size_t j = 0; j < h.keys; ++j)
    _mm256_store_ps(w + j * L, _mm256_mul_ps(_mm256_load_ps(w + j * L), inv));
  alignas(32) float o[kBlock * L];
  for (std::size_t e = 0; e < h.width; e += kBlock) {
    const std::size_t n = std::min<std::size_t>(kBlock, h.width - e);
    kLanes[n](w, h.keys, h.v + e * h.v_dim, h.v_pos, h.v_dim, kAhead * h.v_pos, h.v_dim, o);
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t i = 0; i < h.rows; ++i) h.out[i * h.out_row + e + c] = o[c * L + i];
  }
}

}  // namespace

std::size_t AttendScratchFloats(std::size_t width, std::size_t keys) {
  return (width + 2 * keys) * kAttendLanes + kLineFloats;
}

void AttendLanes(const AttendHead& head, float* scratch) {
  float* qt = AlignedToLine(scratch);
  float* w = qt + head.width * kAttendLanes;
  AttendLanesAvx2(head, qt, w, w + head.keys * kAttendLanes);
}

}  // namespace tensor::kernels
