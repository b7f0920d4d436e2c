#include "gemm.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "row_streams.h"
#include "tensor/thread_pool.h"

namespace tensor::kernels {
namespace {

constexpr std::size_t kKC = 256;  // depth of one packed block

Isa DetectIsa() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Isa::kScalar;
  return __builtin_cpu_supports("avx512f") ? Isa::kAvx512 : Isa::kAvx2;
}

const Isa kMachineIsa = DetectIsa();
Isa g_isa = kMachineIsa;

// ---- Dot products: M contiguous rows of A against R rows of B ----
//
// out[i · ldo + r] = row i of A · row r of B. Every (i, r) takes the steps of the one-row
// product, whatever M and R are; M > 1 only loads each vector of B once for all M rows.

template <int M, int R>
void DotBlockScalar(const float* const* a, const float* const* b, std::size_t k, float* out,
                    std::size_t ldo, std::size_t /*ahead*/) {
#pragma GCC unroll 4
  for (int i = 0; i < M; ++i) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      std::size_t p = 0;
      for (; p + 8 <= k; p += 8)
        for (int l = 0; l < 8; ++l) acc[l] += a[i][p + l] * b[r][p + l];
      float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
      for (; p < k; ++p) s += a[i][p] * b[r][p];
      out[i * ldo + r] = s;
    }
  }
}

__attribute__((target("avx2,fma"))) inline float HSum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehl_ps(lo, lo);
  lo = _mm_add_ps(lo, sh);
  sh = _mm_shuffle_ps(lo, lo, 1);
  return _mm_cvtss_f32(_mm_add_ss(lo, sh));
}

// Per (row, output): two 8-lane accumulators over 16-element steps, one more 8-element step
// into the first, the two added and summed across lanes, then the scalar tail in order. With
// M > 1 and `ahead` not 0, each step also asks for each weight row `ahead` floats further on.
template <int M, int R>
__attribute__((target("avx2,fma"))) void DotBlockAvx2(const float* const* a, const float* const* b,
                                                      std::size_t k, float* out, std::size_t ldo,
                                                      std::size_t ahead) {
  __m256 acc0[M][R], acc1[M][R];
#pragma GCC unroll 4
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc0[i][r] = acc1[i][r] = _mm256_setzero_ps();
  std::size_t p = 0;
  for (; p + 16 <= k; p += 16) {
    __m256 x0[M], x1[M];
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
      x0[i] = _mm256_loadu_ps(a[i] + p);
      x1[i] = _mm256_loadu_ps(a[i] + p + 8);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      if constexpr (M > 1)
        if (ahead) _mm_prefetch(reinterpret_cast<const char*>(b[r] + p + ahead), _MM_HINT_T0);
      const __m256 w0 = _mm256_loadu_ps(b[r] + p), w1 = _mm256_loadu_ps(b[r] + p + 8);
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i) {
        acc0[i][r] = _mm256_fmadd_ps(x0[i], w0, acc0[i][r]);
        acc1[i][r] = _mm256_fmadd_ps(x1[i], w1, acc1[i][r]);
      }
    }
  }
  if (p + 8 <= k) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 w0 = _mm256_loadu_ps(b[r] + p);
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i)
        acc0[i][r] = _mm256_fmadd_ps(_mm256_loadu_ps(a[i] + p), w0, acc0[i][r]);
    }
    p += 8;
  }
#pragma GCC unroll 4
  for (int i = 0; i < M; ++i) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      float s = HSum(_mm256_add_ps(acc0[i][r], acc1[i][r]));
      for (std::size_t q = p; q < k; ++q) s = std::fma(a[i][q], b[r][q], s);
      out[i * ldo + r] = s;
    }
  }
}

// Sum of the 16 lanes as a tree: lane l + lane l+8, then l + l+4, l + l+2, l + l+1. In
// registers: a store and narrow reloads of it stall on store forwarding, which cost a fifth of
// a matrix-vector product at 1024 columns.
__attribute__((target("avx512f,fma"))) inline float HSum512(__m512 v) {
  // (Masked extracts: GCC 12 warns about the "undefined" operand inside the plain forms.)
  const __m512d d = _mm512_castps_pd(v);
  const __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, d, 0));
  const __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, d, 1));
  return HSum(_mm256_add_ps(lo, hi));
}

// Per (row, output): two 16-lane accumulators over 32-element steps, one more 16-element step
// into the first, the remaining elements (fewer than 16) as a masked step into the second,
// then the two added and summed across lanes.
template <int M, int R>
__attribute__((target("avx512f,fma"))) void DotBlockAvx512(const float* const* a,
                                                           const float* const* b, std::size_t k,
                                                           float* out, std::size_t ldo,
                                                           std::size_t ahead) {
  __m512 acc0[M][R], acc1[M][R];
#pragma GCC unroll 4
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc0[i][r] = acc1[i][r] = _mm512_setzero_ps();
  std::size_t p = 0;
  for (; p + 32 <= k; p += 32) {
    __m512 x0[M], x1[M];
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
      x0[i] = _mm512_loadu_ps(a[i] + p);
      x1[i] = _mm512_loadu_ps(a[i] + p + 16);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      if constexpr (M > 1) {
        _mm_prefetch(reinterpret_cast<const char*>(b[r] + p + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b[r] + p + ahead + 16), _MM_HINT_T0);
      }
      const __m512 w0 = _mm512_loadu_ps(b[r] + p), w1 = _mm512_loadu_ps(b[r] + p + 16);
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i) {
        acc0[i][r] = _mm512_fmadd_ps(x0[i], w0, acc0[i][r]);
        acc1[i][r] = _mm512_fmadd_ps(x1[i], w1, acc1[i][r]);
      }
    }
  }
  if (p + 16 <= k) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 w0 = _mm512_loadu_ps(b[r] + p);
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i)
        acc0[i][r] = _mm512_fmadd_ps(_mm512_loadu_ps(a[i] + p), w0, acc0[i][r]);
    }
    p += 16;
  }
  if (p < k) {
    const __mmask16 m = static_cast<__mmask16>((1u << (k - p)) - 1u);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 w1 = _mm512_maskz_loadu_ps(m, b[r] + p);
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i)
        acc1[i][r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a[i] + p), w1, acc1[i][r]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) out[i * ldo + r] = HSum512(_mm512_add_ps(acc0[i][r], acc1[i][r]));
}

template <int R>
void DotRows(const float* a, const float* const* b, std::size_t k, float* out) {
  const float* rows[1] = {a};
  switch (g_isa) {
    case Isa::kAvx512:
      return DotBlockAvx512<1, R>(rows, b, k, out, R, 0);
    case Isa::kAvx2:
      return DotBlockAvx2<1, R>(rows, b, k, out, R, 0);
    default:
      return DotBlockScalar<1, R>(rows, b, k, out, R, 0);
  }
}

using DotBlockFn = void (*)(const float* const*, const float* const*, std::size_t, float*,
                            std::size_t, std::size_t);

// C[i][j0..j1) for i < M (2 to 4 rows), R rows of B at a time with `Block` and the last ones
// one at a time with `One`: each weight row is read once for all rows of A.
template <int M, int R, DotBlockFn Block, DotBlockFn One>
void DotRangeRows(std::size_t k, MatRef a, MatRef b, float* c, std::size_t ldc, std::size_t j0,
                  std::size_t j1) {
  const float* arows[M];
  for (int i = 0; i < M; ++i) arows[i] = a.data + i * a.row_stride;
  // The weight comes from memory, and with the arithmetic of several rows the hardware
  // prefetchers alone leave its reads short of the one-row product's pace. Each block fetches
  // ahead: rows of up to 1024 floats (a page each, where the prefetchers stop) the next block's
  // rows at the same offset, longer rows 2 KiB further along their own.
  const std::size_t ahead = R * b.row_stride <= 4096 ? R * b.row_stride : 512;
  std::size_t j = j0;
  for (; j + R <= j1; j += R) {
    const float* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = b.data + (j + r) * b.row_stride;
    Block(arows, rows, k, c + j, ldc, ahead);
  }
  for (; j < j1; ++j) {
    const float* rows[1] = {b.data + j * b.row_stride};
    One(arows, rows, k, c + j, ldc, ahead);
  }
}

// C[i][j0..j1) for i < M under AVX2, the range read as S concurrent streams (ForStreams), one
// row of each per call and no software prefetch: from memory, two rows took about the one-row
// product's time this way (then reading eight adjacent rows), where two adjacent rows per call
// fetching ahead took up to 1.45 times as long; one row as eight streams took a fifth less time
// than as eight adjacent rows in the flow transformer.
template <int M, int S>
void DotStreamsAvx2(std::size_t k, MatRef a, MatRef b, float* c, std::size_t ldc, std::size_t j0,
                    std::size_t j1) {
  const float* arows[M];
  for (int i = 0; i < M; ++i) arows[i] = a.data + i * a.row_stride;
  ForStreams<S>(b.data + j0 * b.row_stride, b.row_stride, j1 - j0, c + j0,
                [&]<int K>(const float* const* rows, float* const* dst) {
                  float out[M * K];
                  DotBlockAvx2<M, K>(arows, rows, k, out, K, 0);
                  for (int i = 0; i < M; ++i)
                    for (int s = 0; s < K; ++s) dst[s][i * ldc] = out[i * K + s];
                });
}

// The block of weight rows per call at each instruction set: 2·M·R accumulators and 2·M
// vectors of A stay in the 32 (AVX-512) or 16 (AVX2) vector registers. Except two rows under
// AVX2, as four streams: their 16 accumulators leave A to be reloaded from the cache and two of
// them to the stack, which a weight from memory does not notice (a cached one of 4 MiB took
// about as long as before); three or four rows so took longer than one weight row at a time on
// a cached weight.
template <int M>
void DotRangeFew(std::size_t k, MatRef a, MatRef b, float* c, std::size_t ldc, std::size_t j0,
                 std::size_t j1) {
  constexpr int kR512 = M == 2 ? 4 : 2;
  switch (g_isa) {
    case Isa::kAvx512:
      return DotRangeRows<M, kR512, DotBlockAvx512<M, kR512>, DotBlockAvx512<M, 1>>(k, a, b, c, ldc,
                                                                                    j0, j1);
    case Isa::kAvx2:
      if constexpr (M == 2)
        return DotStreamsAvx2<M, 4>(k, a, b, c, ldc, j0, j1);
      else
        return DotRangeRows<M, 1, DotBlockAvx2<M, 1>, DotBlockAvx2<M, 1>>(k, a, b, c, ldc, j0, j1);
    default:
      return DotRangeRows<M, 4, DotBlockScalar<M, 4>, DotBlockScalar<M, 1>>(k, a, b, c, ldc, j0,
                                                                            j1);
  }
}

// C[i][j0..j1) for every i < m, by dot products. Rows of A and B are contiguous. One row: eight
// rows of B at a time, whose sixteen accumulator chains keep the FMA units busy, and each load
// of A serves eight rows; under AVX2 one row of each of eight streams. Two to four rows: each
// load of B serves all of them.
void DotRange(std::size_t m, std::size_t k, MatRef a, MatRef b, float* c, std::size_t ldc,
              std::size_t j0, std::size_t j1) {
  switch (m) {
    case 1:
      if (g_isa == Isa::kAvx2) return DotStreamsAvx2<1, 8>(k, a, b, c, ldc, j0, j1);
      break;
    case 2:
      return DotRangeFew<2>(k, a, b, c, ldc, j0, j1);
    case 3:
      return DotRangeFew<3>(k, a, b, c, ldc, j0, j1);
    case 4:
      return DotRangeFew<4>(k, a, b, c, ldc, j0, j1);
  }
  std::size_t j = j0;
  float out[8];
  for (; j + 8 <= j1; j += 8) {
    const float* rows[8];
    for (int r = 0; r < 8; ++r) rows[r] = b.data + (j + r) * b.row_stride;
    for (std::size_t i = 0; i < m; ++i) {
      DotRows<8>(a.data + i * a.row_stride, rows, k, out);
      std::memcpy(c + i * ldc + j, out, sizeof(out));
    }
  }
  for (; j + 4 <= j1; j += 4) {
    const float* rows[4];
    for (int r = 0; r < 4; ++r) rows[r] = b.data + (j + r) * b.row_stride;
    for (std::size_t i = 0; i < m; ++i) {
      DotRows<4>(a.data + i * a.row_stride, rows, k, out);
      std::memcpy(c + i * ldc + j, out, 4 * sizeof(float));
    }
  }
  for (; j < j1; ++j) {
    const float* rows[1] = {b.data + j * b.row_stride};
    for (std::size_t i = 0; i < m; ++i)
      DotRows<1>(a.data + i * a.row_stride, rows, k, c + i * ldc + j);
  }
}

// ---- Packed tiles: C[i][j] accumulates A(i, p) * B(j, p) over p in order, one fused
// multiply-add per step, starting from 0 at p = 0 and from the stored C at later blocks. The
// AVX2 (6 x 16) and AVX-512 (12 x 32) tiles therefore give the same bits. ----

// dst[q * dst_stride + i] = src[i][q] for i, q < 8.
__attribute__((target("avx2"), always_inline)) inline void Transpose8x8(const float* const* src,
                                                                        float* dst,
                                                                        std::size_t dst_stride) {
  const __m256 r0 = _mm256_loadu_ps(src[0]), r1 = _mm256_loadu_ps(src[1]);
  const __m256 r2 = _mm256_loadu_ps(src[2]), r3 = _mm256_loadu_ps(src[3]);
  const __m256 r4 = _mm256_loadu_ps(src[4]), r5 = _mm256_loadu_ps(src[5]);
  const __m256 r6 = _mm256_loadu_ps(src[6]), r7 = _mm256_loadu_ps(src[7]);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  _mm256_storeu_ps(dst + 0 * dst_stride, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(dst + 1 * dst_stride, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(dst + 2 * dst_stride, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(dst + 3 * dst_stride, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(dst + 4 * dst_stride, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(dst + 5 * dst_stride, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(dst + 6 * dst_stride, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(dst + 7 * dst_stride, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// panel[p][jj] = src[jj][p] for p < kc, jj < NR: NR rows of B become the panel's columns.
template <std::size_t NR>
__attribute__((target("avx2"))) void PackRowsAvx2(const float* const* src, std::size_t kc,
                                                  float* panel) {
  // Eight rows at a time: rows of a weight are often 4 KiB apart, and more of them at once
  // would share too few L1 cache sets.
  const std::size_t whole = kc / 8 * 8;
  for (std::size_t jj = 0; jj < NR; jj += 8) {
    const float* rows[8];
    for (std::size_t p = 0; p < whole; p += 8) {
      for (std::size_t i = 0; i < 8; ++i) rows[i] = src[jj + i] + p;
      Transpose8x8(rows, panel + p * NR + jj, NR);
    }
  }
  for (std::size_t p = whole; p < kc; ++p)
    for (std::size_t jj = 0; jj < NR; ++jj) panel[p * NR + jj] = src[jj][p];
}

// Transpose at AVX2: blocks of 8 x 8, then the leftover rows and columns one by one.
__attribute__((target("avx2"))) void TransposeAvx2(const float* src, std::size_t rows,
                                                   std::size_t cols, std::size_t src_stride,
                                                   float* dst) {
  const std::size_t whole_rows = rows / 8 * 8, whole_cols = cols / 8 * 8;
  for (std::size_t i = 0; i < whole_rows; i += 8) {
    const float* block[8];
    for (std::size_t s = 0; s < whole_cols; s += 8) {
      for (std::size_t ii = 0; ii < 8; ++ii) block[ii] = src + (i + ii) * src_stride + s;
      Transpose8x8(block, dst + s * rows + i, rows);
    }
  }
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t s = i < whole_rows ? whole_cols : 0; s < cols; ++s)
      dst[s * rows + i] = src[i * src_stride + s];
}

// Packs columns [j0, j0 + NR·panels) of Bᵀ over depth [p0, p0 + kc) into panels of
// kc x NR, zero-padded past n.
template <std::size_t NR>
void PackB(MatRef b, std::size_t n, std::size_t j0, std::size_t panels, std::size_t p0,
           std::size_t kc, float* dst) {
  for (std::size_t q = 0; q < panels; ++q) {
    const std::size_t jb = j0 + q * NR;
    const std::size_t cols = jb < n ? std::min(NR, n - jb) : 0;
    float* panel = dst + q * kc * NR;
    if (b.col_stride == 1 && b.col_group == 1 && cols == NR) {
      // Rows of B become columns of the panel: read NR rows side by side, write whole
      // panel rows.
      const float* src[NR];
      for (std::size_t jj = 0; jj < NR; ++jj) src[jj] = b.data + (jb + jj) * b.row_stride + p0;
      if (g_isa != Isa::kScalar) {
        PackRowsAvx2<NR>(src, kc, panel);
      } else {
        for (std::size_t p = 0; p < kc; ++p)
          for (std::size_t jj = 0; jj < NR; ++jj) panel[p * NR + jj] = src[jj][p];
      }
    } else if (b.col_stride == 1 && b.col_group == 1) {
      for (std::size_t jj = 0; jj < cols; ++jj) {
        const float* src = b.data + (jb + jj) * b.row_stride + p0;
        for (std::size_t p = 0; p < kc; ++p) panel[p * NR + jj] = src[p];
      }
    } else {
      // Column p0 + p lies at (p / col_group) · col_stride + (p % col_group) · col_step,
      // walked without dividing per column.
      std::size_t group = (p0 / b.col_group) * b.col_stride, in_group = p0 % b.col_group;
      const float* base = b.data + jb * b.row_stride;
      for (std::size_t p = 0; p < kc; ++p) {
        const float* src = base + group + in_group * b.col_step;
        if (++in_group == b.col_group) {
          in_group = 0;
          group += b.col_stride;
        }
        float* row = panel + p * NR;
        if (b.row_stride == 1 && cols == NR) {
          std::memcpy(row, src, NR * sizeof(float));
        } else if (b.row_stride == 1) {
          std::memcpy(row, src, cols * sizeof(float));
        } else {
          for (std::size_t jj = 0; jj < cols; ++jj) row[jj] = src[jj * b.row_stride];
        }
      }
    }
    if (cols < NR)
      for (std::size_t p = 0; p < kc; ++p)
        std::fill(panel + p * NR + cols, panel + (p + 1) * NR, 0.0f);
  }
}

// How far ahead the AVX-512 tiles fetch B. Panels lie one after another, so 4 KiB ahead keeps a
// laid-out weight that comes from memory streaming while a few rows' arithmetic runs on it.
// With eight rows this reads at 80-95% of a plain streaming read of the same bytes on one core;
// distances of 1-8 KiB, the other hints (T1, T2, NTA), one fetch per step, a second far
// distance, and two panels at once (a second pass of the rows then reads from the L2 cache
// while memory waits) all read slower or no faster. Two streams in place of one (the next panel
// fetched as its two halves while the tile works on one, or a range's panels walked as two runs
// side by side in turns of 8 KiB) read a weight that comes wholly from memory 20-40% faster,
// but a decoder's step, whose weights partly stay in the last-level cache, no faster, and a
// weight read just after much was written to memory slower.
constexpr std::size_t kPrefetchFloats = 1024;

// How far ahead the AVX2 tiles fetch B. Rows that take several tiles read a panel packed whole a
// block at a time (TileSet::stream_depth) and fetch the next block (16 KiB on), so that it comes
// from memory while all of them work on this one, each tile of the pass asking for its share of
// its lines: measured on one core over weights from memory, eight rows took 20-30% less time
// than with no fetching when the first tile asked for the whole block, and 8-16% less again
// with the asking shared (the first tile's asking had stopped while the second read the block
// from the L1 cache); 1-4 KiB ahead gained half as much, 24 KiB no more, passes of 128 or 512
// steps, the other hints, or a range's panels walked as two to four runs in turns of a block
// (each asking for its own next block) no more. One tile reading a whole panel fetches 1 KiB ahead:
// two rows took up to 8% less time than with no fetching, and up to 6% less than 16 KiB ahead.
constexpr std::size_t kPrefetchFloatsAvx2 = 256;

// Which lines of B a tile asks for ahead of its reads: at step p, the line at
// at + p · step / 64 bytes (step in 64ths of a byte, so that tiles sharing a run of lines can
// each ask for every second or third of them).
struct Ahead {
  const char* at;
  std::size_t step;
};

// A tile reads B's step p (nr columns) at bp + p · bs: bs = nr in a packed panel. Only the AVX2
// tiles take `ahead`.
using TileFn = void (*)(const float* const*, std::size_t, const float*, std::size_t, std::size_t,
                        float*, std::size_t, std::size_t, bool, Ahead);

// kPrefetchFloatsAvx2 ahead of each step of B read at bp + p · bs.
Ahead FetchAhead(const float* bp, std::size_t bs) {
  return {reinterpret_cast<const char*>(bp + kPrefetchFloatsAvx2), bs * sizeof(float) * 64};
}

template <int R>
__attribute__((target("avx2,fma"))) void TileAvx2(const float* const* arow, std::size_t acs,
                                                  const float* bp, std::size_t bs, std::size_t kc,
                                                  float* c, std::size_t ldc, std::size_t cols,
                                                  bool load, Ahead ahead) {
  constexpr std::size_t NR = 16;
  __m256 c0[R], c1[R];
  float tmp[NR];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (!load) {
      c0[r] = c1[r] = _mm256_setzero_ps();
    } else if (cols == NR) {
      c0[r] = _mm256_loadu_ps(c + r * ldc);
      c1[r] = _mm256_loadu_ps(c + r * ldc + 8);
    } else {
      std::fill(tmp, tmp + NR, 0.0f);
      std::memcpy(tmp, c + r * ldc, cols * sizeof(float));
      c0[r] = _mm256_loadu_ps(tmp);
      c1[r] = _mm256_loadu_ps(tmp + 8);
    }
  }
  for (std::size_t p = 0; p < kc; ++p) {
    _mm_prefetch(ahead.at + ((p * ahead.step) >> 6), _MM_HINT_T0);
    const __m256 b0 = _mm256_loadu_ps(bp + p * bs);
    const __m256 b1 = _mm256_loadu_ps(bp + p * bs + 8);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(arow[r] + p * acs);
      c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (cols == NR) {
      _mm256_storeu_ps(c + r * ldc, c0[r]);
      _mm256_storeu_ps(c + r * ldc + 8, c1[r]);
    } else {
      _mm256_storeu_ps(tmp, c0[r]);
      _mm256_storeu_ps(tmp + 8, c1[r]);
      std::memcpy(c + r * ldc, tmp, cols * sizeof(float));
    }
  }
}

template <int R>
__attribute__((target("avx512f,fma"))) void TileAvx512(const float* const* arow, std::size_t acs,
                                                       const float* bp, std::size_t bs,
                                                       std::size_t kc, float* c, std::size_t ldc,
                                                       std::size_t cols, bool load, Ahead) {
  __m512 c0[R], c1[R];
  // Column masks of the two 16-lane halves, for a partial tile.
  const std::size_t lo = std::min<std::size_t>(cols, 16), hi = cols > 16 ? cols - 16 : 0;
  const __mmask16 m0 = static_cast<__mmask16>((1u << lo) - 1u);
  const __mmask16 m1 = static_cast<__mmask16>((1u << hi) - 1u);
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (!load) {
      c0[r] = c1[r] = _mm512_setzero_ps();
    } else {
      c0[r] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      c1[r] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
    }
  }
  for (std::size_t p = 0; p < kc; ++p) {
    _mm_prefetch(reinterpret_cast<const char*>(bp + p * bs + kPrefetchFloats), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(bp + p * bs + kPrefetchFloats + 16), _MM_HINT_T0);
    const __m512 b0 = _mm512_loadu_ps(bp + p * bs);
    const __m512 b1 = _mm512_loadu_ps(bp + p * bs + 16);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(arow[r][p * acs]);
      c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, m0, c0[r]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, c1[r]);
  }
}

template <int R, std::size_t NR>
void TileScalar(const float* const* arow, std::size_t acs, const float* bp, std::size_t bs,
                std::size_t kc, float* c, std::size_t ldc, std::size_t cols, bool load, Ahead) {
  for (int r = 0; r < R; ++r) {
    float acc[NR];
    for (std::size_t jj = 0; jj < NR; ++jj) acc[jj] = load && jj < cols ? c[r * ldc + jj] : 0.0f;
    for (std::size_t p = 0; p < kc; ++p) {
      const float av = arow[r][p * acs];
      for (std::size_t jj = 0; jj < NR; ++jj) acc[jj] += av * bp[p * bs + jj];
    }
    std::memcpy(c + r * ldc, acc, cols * sizeof(float));
  }
}

// A tile shape and its kernels, indexed by the number of rows (1 .. MR).
struct TileSet {
  std::size_t mr, nr;
  // The fewest rows whose tile keeps the multiply-add units busy: fewer rows make too few
  // accumulator chains, and each step waits on them. Rows that would end in such a tile after
  // whole ones end in two tiles of about half the last mr + few rows instead (seven to nine rows
  // over a laid-out weight in the cache at AVX2: 6-12% less time).
  std::size_t min_rows;
  // Over B packed whole, rows that take several tiles read each panel in passes of this depth
  // (0: the whole depth in one), so that the tiles after the first read it from the L1 cache.
  std::size_t stream_depth;
  TileFn tiles[13];
};

const TileSet kAvx512Tiles = {12,
                              32,
                              1,
                              0,
                              {nullptr, TileAvx512<1>, TileAvx512<2>, TileAvx512<3>, TileAvx512<4>,
                               TileAvx512<5>, TileAvx512<6>, TileAvx512<7>, TileAvx512<8>,
                               TileAvx512<9>, TileAvx512<10>, TileAvx512<11>, TileAvx512<12>}};
const TileSet kAvx2Tiles = {
    6,
    16,
    4,
    kKC,
    {nullptr, TileAvx2<1>, TileAvx2<2>, TileAvx2<3>, TileAvx2<4>, TileAvx2<5>, TileAvx2<6>}};
const TileSet kScalarTiles = {6,
                              16,
                              1,
                              0,
                              {nullptr, TileScalar<1, 16>, TileScalar<2, 16>, TileScalar<3, 16>,
                               TileScalar<4, 16>, TileScalar<5, 16>, TileScalar<6, 16>}};

// The rows of the tile that starts at row i of [i, end) (see TileSet::min_rows).
std::size_t TileRows(const TileSet& ts, std::size_t i, std::size_t end) {
  const std::size_t left = end - i;
  if (left <= ts.mr) return left;
  return left - ts.mr >= ts.min_rows ? ts.mr : (left + 1) / 2;
}

const TileSet& Tiles() {
  switch (g_isa) {
    case Isa::kAvx512:
      return kAvx512Tiles;
    case Isa::kAvx2:
      return kAvx2Tiles;
    default:
      return kScalarTiles;
  }
}

// Packed at once: 256 KiB of B, which stays in the L2 cache.
constexpr std::size_t kPackFloats = 64 * 1024;

// B packed whole lies panel after panel, each panel (nr columns) over the whole depth: its
// block p0 starts at q · k · nr + p0 · nr. A few rows then read it as one run in order, each
// panel once, and many rows read its depth blocks as they read panels packed on the fly.
float* PackWhole(const TileSet& ts, std::size_t n, std::size_t k, MatRef b, float* packed) {
  const std::size_t nr = ts.nr;
  const std::size_t panels = (n + nr - 1) / nr;
  for (std::size_t q = 0; q < panels; ++q) {
    for (std::size_t p0 = 0; p0 < k; p0 += kKC) {
      const std::size_t kc = std::min(kKC, k - p0);
      float* dst = packed + q * k * nr + p0 * nr;
      if (nr == 32) {
        PackB<32>(b, n, q * nr, 1, p0, kc, dst);
      } else {
        PackB<16>(b, n, q * nr, 1, p0, kc, dst);
      }
    }
  }
  return packed;
}

// Up to this many rows over B packed whole, each panel is read once from memory over its whole
// depth, with C in registers throughout: one tile call per panel and row block, no C stored
// between depth blocks. A panel (at most a few hundred KiB) stays in the L2 cache for the
// other row blocks. (Or in passes of TileSet::stream_depth, C stored between them.)
constexpr std::size_t kStreamRows = 31;

// C[all rows][panels [q0, q1) of nr columns]. `whole`, when given, is B packed whole
// (PackWhole); otherwise B is packed here, a few panels at a time.
void PackedRange(const TileSet& ts, std::size_t m, std::size_t n, std::size_t k, MatRef a, MatRef b,
                 float* c, std::size_t ldc, std::size_t q0, std::size_t q1, const float* whole) {
  const std::size_t nr = ts.nr;
  if (whole && m <= kStreamRows) {
    const bool passes = m > ts.mr && ts.stream_depth;
    const std::size_t depth = passes ? ts.stream_depth : k;
    std::size_t tiles = 0;  // per pass
    for (std::size_t i = 0; i < m; i += TileRows(ts, i, m)) ++tiles;
    for (std::size_t q = q0; q < q1; ++q) {
      const std::size_t j = q * nr;
      const std::size_t cols = std::min(nr, n - j);
      for (std::size_t p0 = 0; p0 < k; p0 += depth) {
        const std::size_t kc = std::min(depth, k - p0);
        const float* bp = whole + q * k * nr + p0 * nr;
        // In passes, the tiles share the asking for the next block (in this panel or the next
        // one), each for its part of its lines, so that memory keeps working while the later
        // tiles read this block from the L1 cache.
        const char* next = reinterpret_cast<const char*>(bp + kc * nr);
        const std::size_t part = kc * nr * sizeof(float) / tiles;
        for (std::size_t i = 0, t = 0, rows; i < m; i += rows, ++t) {
          rows = TileRows(ts, i, m);
          const float* arow[12];
          for (std::size_t r = 0; r < rows; ++r)
            arow[r] = a.data + (i + r) * a.row_stride + p0 * a.col_stride;
          const Ahead ahead =
              passes ? Ahead{next + t * part, nr * sizeof(float) * 64 / tiles} : FetchAhead(bp, nr);
          ts.tiles[rows](arow, a.col_stride, bp, nr, kc, c + i * ldc + j, ldc, cols, p0 > 0, ahead);
        }
      }
    }
    return;
  }
  thread_local std::vector<float> buffer;
  // Otherwise a few panels at a time stay in the L2 cache while every row block reads them.
  const std::size_t per_pack = std::max<std::size_t>(1, kPackFloats / (kKC * nr));
  float* packed = nullptr;
  if (!whole) {
    const std::size_t need = per_pack * kKC * nr + kLineFloats;
    if (buffer.size() < need) buffer.resize(need);
    // 64-byte alignment for the aligned panel loads.
    packed = AlignedToLine(buffer.data());
  }
  // A small B with contiguous columns (B(j, p) at p · col_stride + j, the values of attention)
  // already holds each panel's steps as runs of nr floats, and stays in the L2 cache as a packed
  // copy would: its whole panels are read in place, only a partial last one is packed.
  const bool in_place =
      !whole && b.row_stride == 1 && b.col_group == 1 && k * b.col_stride <= kPackFloats;
  for (std::size_t qa = q0; qa < q1; qa += per_pack) {
    const std::size_t panels = std::min(per_pack, q1 - qa);
    // Panels [qa, qa + whole_panels) are read in place.
    const std::size_t whole_panels = in_place ? std::min(panels, n / nr > qa ? n / nr - qa : 0) : 0;
    for (std::size_t p0 = 0; p0 < k; p0 += kKC) {
      const std::size_t kc = std::min(kKC, k - p0);
      // Block p0 of the first panel, and the distance from one panel's to the next.
      const float* block;
      std::size_t panel_stride;
      if (whole) {
        block = whole + qa * k * nr + p0 * nr;
        panel_stride = k * nr;
      } else {
        const std::size_t from = qa + whole_panels;
        if (whole_panels < panels) {
          if (nr == 32) {
            PackB<32>(b, n, from * nr, panels - whole_panels, p0, kc, packed);
          } else {
            PackB<16>(b, n, from * nr, panels - whole_panels, p0, kc, packed);
          }
        }
        block = packed;
        panel_stride = kc * nr;
      }
      for (std::size_t i = 0, rows; i < m; i += rows) {
        rows = TileRows(ts, i, m);
        const float* arow[12];
        for (std::size_t r = 0; r < rows; ++r)
          arow[r] = a.data + (i + r) * a.row_stride + p0 * a.col_stride;
        for (std::size_t q = 0; q < panels; ++q) {
          const std::size_t j = (qa + q) * nr;
          const std::size_t cols = std::min(nr, n - j);
          if (q < whole_panels) {
            const float* bp = b.data + j + p0 * b.col_stride;
            ts.tiles[rows](arow, a.col_stride, bp, b.col_stride, kc, c + i * ldc + j, ldc, cols,
                           p0 > 0, FetchAhead(bp, b.col_stride));
          } else {
            const float* bp = block + (q - whole_panels) * panel_stride;
            ts.tiles[rows](arow, a.col_stride, bp, nr, kc, c + i * ldc + j, ldc, cols, p0 > 0,
                           FetchAhead(bp, nr));
          }
        }
      }
    }
  }
}

// ---- Few rows of A against B laid out with contiguous columns (B(j, p) at p * col_stride + j):
// C[i][j] accumulates A(i, p) · B(j, p) over p in order, one multiply-add per step. ----

constexpr std::size_t kAxpyChunk = 64;  // eight 8-lane accumulators, kept in registers

template <std::size_t kVecs>
__attribute__((target("avx2,fma"))) void AxpyFullAvx2(const float* arow, std::size_t acs,
                                                      const float* b, std::size_t bcs,
                                                      std::size_t k, float* c) {
  __m256 acc[kVecs];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVecs; ++v) acc[v] = _mm256_setzero_ps();
  for (std::size_t p = 0; p < k; ++p) {
    const __m256 a = _mm256_set1_ps(arow[p * acs]);
    const float* brow = b + p * bcs;
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVecs; ++v)
      acc[v] = _mm256_fmadd_ps(a, _mm256_loadu_ps(brow + v * 8), acc[v]);
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVecs; ++v) _mm256_storeu_ps(c + v * 8, acc[v]);
}

__attribute__((target("avx2,fma"))) void AxpyChunkAvx2(const float* arow, std::size_t acs,
                                                       const float* b, std::size_t bcs,
                                                       std::size_t k, float* c, std::size_t w) {
  if (w == kAxpyChunk) return AxpyFullAvx2<kAxpyChunk / 8>(arow, acs, b, bcs, k, c);
  // A partial chunk: whole vectors one at a time, then the leftover columns; each column
  // still accumulates over p in order with one fused multiply-add per step.
  std::size_t j = 0;
  for (; j + 8 <= w; j += 8) AxpyFullAvx2<1>(arow, acs, b + j, bcs, k, c + j);
  for (; j < w; ++j) {
    float acc = 0.0f;
    for (std::size_t p = 0; p < k; ++p) acc = std::fma(arow[p * acs], b[p * bcs + j], acc);
    c[j] = acc;
  }
}

void AxpyChunkScalar(const float* arow, std::size_t acs, const float* b, std::size_t bcs,
                     std::size_t k, float* c, std::size_t w) {
  std::fill(c, c + w, 0.0f);
  for (std::size_t p = 0; p < k; ++p) {
    const float av = arow[p * acs];
    const float* brow = b + p * bcs;
    for (std::size_t j = 0; j < w; ++j) c[j] += av * brow[j];
  }
}

void AxpyRange(std::size_t m, std::size_t k, MatRef a, MatRef b, float* c, std::size_t ldc,
               std::size_t j0, std::size_t j1) {
  for (std::size_t j = j0; j < j1; j += kAxpyChunk) {
    const std::size_t w = std::min(kAxpyChunk, j1 - j);
    for (std::size_t i = 0; i < m; ++i) {
      const float* arow = a.data + i * a.row_stride;
      if (g_isa != Isa::kScalar) {
        AxpyChunkAvx2(arow, a.col_stride, b.data + j, b.col_stride, k, c + i * ldc + j, w);
      } else {
        AxpyChunkScalar(arow, a.col_stride, b.data + j, b.col_stride, k, c + i * ldc + j, w);
      }
    }
  }
}

// B packed whole, for PackedByRows: up to 16 MiB.
constexpr std::size_t kSharedPackFloats = std::size_t{4} << 20;

// `whole`, when given, is B packed whole (PackWhole).
void PackedByRows(const TileSet& ts, std::size_t m, std::size_t n, std::size_t k, MatRef a,
                  MatRef b, float* c, std::size_t ldc, const float* whole) {
  const std::size_t nr = ts.nr;
  const std::size_t panels = (n + nr - 1) / nr;
  std::vector<float> buffer;
  if (!whole) {
    buffer.resize(k * panels * nr + kLineFloats);
    whole = PackWhole(ts, n, k, b, AlignedToLine(buffer.data()));
  }
  const std::size_t blocks = (m + ts.mr - 1) / ts.mr;
  parallel_for(blocks, 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t p0 = 0; p0 < k; p0 += kKC) {
      const std::size_t kc = std::min(kKC, k - p0);
      const std::size_t end = std::min(m, r1 * ts.mr);
      for (std::size_t i = r0 * ts.mr, rows; i < end; i += rows) {
        rows = TileRows(ts, i, end);
        const float* arow[12];
        for (std::size_t r = 0; r < rows; ++r)
          arow[r] = a.data + (i + r) * a.row_stride + p0 * a.col_stride;
        for (std::size_t q = 0; q < panels; ++q) {
          const std::size_t j = q * nr;
          const float* bp = whole + q * k * nr + p0 * nr;
          ts.tiles[rows](arow, a.col_stride, bp, nr, kc, c + i * ldc + j, ldc, std::min(nr, n - j),
                         p0 > 0, FetchAhead(bp, nr));
        }
      }
    }
  });
}

}  // namespace

Isa ActiveIsa() { return g_isa; }

void SetIsaForTesting(Isa isa) { g_isa = std::min(isa, kMachineIsa); }

namespace {

__attribute__((target("avx2,fma"))) inline void AxpyAvx2(std::size_t n, float a, const float* x,
                                                         float* y) {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void AxpyScalar(std::size_t n, float a, const float* x, float* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// Sixteen lanes of AxpyAvx2's per-element multiply-adds: the same bits.
__attribute__((target("avx512f,fma"))) void AxpyEachAvx512(std::size_t n, const float* alpha,
                                                           const float* x, std::size_t x_stride,
                                                           float* y, std::size_t y_stride,
                                                           std::size_t k) {
  for (std::size_t i = 0; i < n; ++i) {
    const float* xi = x + i * x_stride;
    float* yi = y + i * y_stride;
    const __m512 av = _mm512_set1_ps(alpha[i]);
    std::size_t j = 0;
    for (; j + 16 <= k; j += 16)
      _mm512_storeu_ps(yi + j,
                       _mm512_fmadd_ps(av, _mm512_loadu_ps(xi + j), _mm512_loadu_ps(yi + j)));
    if (j < k) {
      const __mmask16 m = static_cast<__mmask16>((1u << (k - j)) - 1u);
      _mm512_mask_storeu_ps(
          yi + j, m,
          _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, xi + j), _mm512_maskz_loadu_ps(m, yi + j)));
    }
  }
}

__attribute__((target("avx2,fma"))) void AxpyEachAvx2(std::size_t n, const float* alpha,
                                                      const float* x, std::size_t x_stride,
                                                      float* y, std::size_t y_stride,
                                                      std::size_t k) {
  for (std::size_t i = 0; i < n; ++i) AxpyAvx2(k, alpha[i], x + i * x_stride, y + i * y_stride);
}

}  // namespace

void Axpy(std::size_t n, float a, const float* x, float* y) {
  if (g_isa != Isa::kScalar) return AxpyAvx2(n, a, x, y);
  AxpyScalar(n, a, x, y);
}

void AxpyEach(std::size_t n, const float* alpha, const float* x, std::size_t x_stride, float* y,
              std::size_t y_stride, std::size_t k) {
  if (g_isa == Isa::kAvx512) return AxpyEachAvx512(n, alpha, x, x_stride, y, y_stride, k);
  if (g_isa == Isa::kAvx2) return AxpyEachAvx2(n, alpha, x, x_stride, y, y_stride, k);
  for (std::size_t i = 0; i < n; ++i) AxpyScalar(k, alpha[i], x + i * x_stride, y + i * y_stride);
}

namespace {

template <std::size_t kVecs>
__attribute__((target("avx512f,fma"))) inline void TapBlockAvx512(std::size_t s, std::size_t count,
                                                                  const float* w,
                                                                  const float* const* taps,
                                                                  float* out, __mmask16 tail) {
  __m512 acc[kVecs];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kVecs; ++v) acc[v] = _mm512_setzero_ps();
  for (std::size_t j = 0; j < count; ++j) {
    const __m512 wv = _mm512_set1_ps(w[j]);
    const float* src = taps[j] + s;
#pragma GCC unroll 4
    for (std::size_t v = 0; v + 1 < kVecs; ++v)
      acc[v] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(src + 16 * v), acc[v]);
    acc[kVecs - 1] =
        _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(tail, src + 16 * (kVecs - 1)), acc[kVecs - 1]);
  }
#pragma GCC unroll 4
  for (std::size_t v = 0; v + 1 < kVecs; ++v) _mm512_storeu_ps(out + s + 16 * v, acc[v]);
  _mm512_mask_storeu_ps(out + s + 16 * (kVecs - 1), tail, acc[kVecs - 1]);
}

__attribute__((target("avx512f,fma"))) void TapSumAvx512(std::size_t n, std::size_t count,
                                                         const float* w, const float* const* taps,
                                                         float* out) {
  std::size_t s = 0;
  for (; s + 64 <= n; s += 64) TapBlockAvx512<4>(s, count, w, taps, out, 0xFFFF);
  while (s < n) {
    const std::size_t left = std::min<std::size_t>(16, n - s);
    TapBlockAvx512<1>(s, count, w, taps, out, static_cast<__mmask16>((1u << left) - 1u));
    s += left;
  }
}

template <std::size_t kVecs>
__attribute__((target("avx2,fma"))) inline void TapBlockAvx2(std::size_t s, std::size_t count,
                                                             const float* w,
                                                             const float* const* taps, float* out) {
  __m256 acc[kVecs];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kVecs; ++v) acc[v] = _mm256_setzero_ps();
  for (std::size_t j = 0; j < count; ++j) {
    const __m256 wv = _mm256_set1_ps(w[j]);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVecs; ++v)
      acc[v] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(taps[j] + s + 8 * v), acc[v]);
  }
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kVecs; ++v) _mm256_storeu_ps(out + s + 8 * v, acc[v]);
}

__attribute__((target("avx2,fma"))) void TapSumAvx2(std::size_t n, std::size_t count,
                                                    const float* w, const float* const* taps,
                                                    float* out) {
  std::size_t s = 0;
  for (; s + 32 <= n; s += 32) TapBlockAvx2<4>(s, count, w, taps, out);
  for (; s + 8 <= n; s += 8) TapBlockAvx2<1>(s, count, w, taps, out);
  for (; s < n; ++s) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < count; ++j) acc = std::fma(w[j], taps[j][s], acc);
    out[s] = acc;
  }
}

// Plain (unmasked) loads and stores, which forward from the stores of earlier steps.
__attribute__((target("avx2"))) void OverlapAddAvx2(std::size_t steps, std::size_t rows,
                                                    std::size_t width, std::size_t stride,
                                                    const float* y, std::size_t y_stride,
                                                    float* out, std::size_t out_stride) {
  for (std::size_t s = 0; s < steps; ++s) {
    const float* yr = y + s * y_stride;
    for (std::size_t c = 0; c < rows; ++c) {
      const float* src = yr + c * width;
      float* dst = out + c * out_stride + s * stride;
      std::size_t j = 0;
      for (; j + 8 <= width; j += 8)
        _mm256_storeu_ps(dst + j,
                         _mm256_add_ps(_mm256_loadu_ps(dst + j), _mm256_loadu_ps(src + j)));
      for (; j < width; ++j) dst[j] += src[j];
    }
  }
}

__attribute__((target("avx2"))) void AddConstantAvx2(std::size_t n, float v, float* y) {
  const __m256 vv = _mm256_set1_ps(v);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), vv));
  for (; i < n; ++i) y[i] += v;
}

// The largest of the samples' magnitude bits, sixteen or eight lanes at a time.
// (Masked forms with every lane set: GCC 12 warns about the "undefined" operand inside the plain
// ones.)
__attribute__((target("avx512f"))) std::uint32_t LargestBitsAvx512(const float* x, std::size_t n) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512i largest = _mm512_setzero_si512();
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? kAll : static_cast<__mmask16>((1u << (n - i)) - 1u);
    largest = _mm512_maskz_max_epu32(
        kAll, largest, _mm512_and_si512(_mm512_maskz_loadu_epi32(m, x + i), magnitude));
  }
  std::uint32_t lanes[16];
  _mm512_storeu_si512(lanes, largest);
  std::uint32_t out = 0;
  for (std::uint32_t v : lanes) out = std::max(out, v);
  return out;
}

__attribute__((target("avx2"))) std::uint32_t LargestBitsAvx2(const float* x, std::size_t n) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  __m256i largest = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    largest = _mm256_max_epu32(
        largest,
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), magnitude));
  std::uint32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), largest);
  std::uint32_t out = 0;
  for (std::uint32_t v : lanes) out = std::max(out, v);
  for (; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    out = std::max(out, bits & 0x7FFFFFFFu);
  }
  return out;
}

// Phases of strides up to 8, eight steps at a time: the rows of 8 floats that start `stride`
// apart are transposed in registers, and the first `stride` columns are the phases.
__attribute__((target("avx2"))) std::size_t DeinterleaveAvx2(const float* src, std::size_t n,
                                                             std::size_t stride, float* dst,
                                                             std::size_t dst_stride) {
  std::size_t m = 0;
  for (; (m + 7) * stride + 8 <= n; m += 8) {
    const float* p = src + m * stride;
    const __m256 r0 = _mm256_loadu_ps(p), r1 = _mm256_loadu_ps(p + stride);
    const __m256 r2 = _mm256_loadu_ps(p + 2 * stride), r3 = _mm256_loadu_ps(p + 3 * stride);
    const __m256 r4 = _mm256_loadu_ps(p + 4 * stride), r5 = _mm256_loadu_ps(p + 5 * stride);
    const __m256 r6 = _mm256_loadu_ps(p + 6 * stride), r7 = _mm256_loadu_ps(p + 7 * stride);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 cols[8] = {
        _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
        _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
        _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
        _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (std::size_t q = 0; q < stride; ++q) _mm256_storeu_ps(dst + q * dst_stride + m, cols[q]);
  }
  return m;
}

// ---- ConvRows: output channels as the tile's rows (their weights broadcast from the layout),
// steps as its columns (read from the signal at each tap's offset). ----

using ConvTileFn = void (*)(const float*, const float* const*, std::size_t, std::size_t,
                            std::size_t, const float*, const float*, float*, std::size_t);

// Up to 16 columns from `at`: all of them when kFull, else the lanes of `m` (zeros elsewhere).
template <bool kFull>
__attribute__((target("avx512f"), always_inline)) inline __m512 LoadCols(__mmask16 m,
                                                                         const float* at) {
  return kFull ? _mm512_loadu_ps(at) : _mm512_maskz_loadu_ps(m, at);
}

// The tile's body; kFull: all 32 columns, read and written without masks.
template <int R, bool kFull>
__attribute__((target("avx512f,fma"), always_inline)) inline void ConvTileBodyAvx512(
    const float* w, const float* const* taps, std::size_t depth, std::size_t s, std::size_t cols,
    const float* bias, const float* residual, float* out, std::size_t out_stride) {
  const std::size_t lo = std::min<std::size_t>(cols, 16), hi = cols > 16 ? cols - 16 : 0;
  const __mmask16 m0 = kFull ? 0xFFFF : static_cast<__mmask16>((1u << lo) - 1u);
  const __mmask16 m1 = kFull ? 0xFFFF : static_cast<__mmask16>((1u << hi) - 1u);
  if (residual) {
    // The residual the output pass reads, on its way while the products run.
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      _mm_prefetch(reinterpret_cast<const char*>(residual + r * out_stride + s), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(residual + r * out_stride + s + 16), _MM_HINT_T0);
    }
  }
  __m512 c0[R], c1[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
  for (std::size_t p = 0; p < depth; ++p) {
    const float* src = taps[p] + s;
    const __m512 b0 = LoadCols<kFull>(m0, src);
    const __m512 b1 = LoadCols<kFull>(m1, src + 16);
    const float* wp = w + p * kConvRowBlock;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(wp[r]);
      c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    __m512 v0 = c0[r], v1 = c1[r];
    if (bias) {
      v0 = _mm512_add_ps(v0, _mm512_set1_ps(bias[r]));
      v1 = _mm512_add_ps(v1, _mm512_set1_ps(bias[r]));
    }
    float* o = out + r * out_stride + s;
    if (residual) {
      const float* res = residual + r * out_stride + s;
      v0 = _mm512_add_ps(v0, LoadCols<kFull>(m0, res));
      v1 = _mm512_add_ps(v1, LoadCols<kFull>(m1, res + 16));
    }
    if (kFull) {
      _mm512_storeu_ps(o, v0);
      _mm512_storeu_ps(o + 16, v1);
    } else {
      _mm512_mask_storeu_ps(o, m0, v0);
      _mm512_mask_storeu_ps(o + 16, m1, v1);
    }
  }
}

template <int R>
__attribute__((target("avx512f,fma"))) void ConvTileAvx512(const float* w, const float* const* taps,
                                                           std::size_t depth, std::size_t s,
                                                           std::size_t cols, const float* bias,
                                                           const float* residual, float* out,
                                                           std::size_t out_stride) {
  if (cols == 32)
    return ConvTileBodyAvx512<R, true>(w, taps, depth, s, cols, bias, residual, out, out_stride);
  ConvTileBodyAvx512<R, false>(w, taps, depth, s, cols, bias, residual, out, out_stride);
}

// One row over V vectors of columns, with the steps of ConvTileAvx512: a single row gives that
// tile only two running sums, each waiting for its own last multiply-add; V of them keep the
// multiply-add units busy.
template <int V>
__attribute__((target("avx512f,fma"))) void ConvRowAvx512(const float* w, const float* const* taps,
                                                          std::size_t depth, std::size_t s,
                                                          const float* bias, const float* residual,
                                                          float* out) {
  __m512 c[V];
#pragma GCC unroll 16
  for (int j = 0; j < V; ++j) c[j] = _mm512_setzero_ps();
  for (std::size_t p = 0; p < depth; ++p) {
    const float* src = taps[p] + s;
    const __m512 av = _mm512_set1_ps(w[p * kConvRowBlock]);
#pragma GCC unroll 16
    for (int j = 0; j < V; ++j) c[j] = _mm512_fmadd_ps(av, _mm512_loadu_ps(src + 16 * j), c[j]);
  }
#pragma GCC unroll 16
  for (int j = 0; j < V; ++j) {
    __m512 v = c[j];
    if (bias) v = _mm512_add_ps(v, _mm512_set1_ps(*bias));
    if (residual) v = _mm512_add_ps(v, _mm512_loadu_ps(residual + s + 16 * j));
    _mm512_storeu_ps(out + s + 16 * j, v);
  }
}

// Lane masks of the first n (up to 8) lanes, for maskload and maskstore.
__attribute__((target("avx2"))) inline __m256i FirstLanes(std::size_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Up to 8 columns from `at`: all of them when kFull, else the lanes of `m` (zeros elsewhere).
template <bool kFull>
__attribute__((target("avx2"), always_inline)) inline __m256 LoadCols(__m256i m, const float* at) {
  return kFull ? _mm256_loadu_ps(at) : _mm256_maskload_ps(at, m);
}

// The tile's body; kFull: all 16 columns, read and written without masks (masked loads and
// stores cost several times a plain one here, and most tiles are full).
template <int R, bool kFull>
__attribute__((target("avx2,fma"), always_inline)) inline void ConvTileBodyAvx2(
    const float* w, const float* const* taps, std::size_t depth, std::size_t s, std::size_t cols,
    const float* bias, const float* residual, float* out, std::size_t out_stride) {
  const __m256i m0 = FirstLanes(kFull ? 8 : std::min<std::size_t>(cols, 8));
  const __m256i m1 = FirstLanes(kFull ? 8 : cols > 8 ? cols - 8 : 0);
  if (residual) {
    // The residual the output pass reads, on its way while the products run.
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      _mm_prefetch(reinterpret_cast<const char*>(residual + r * out_stride + s), _MM_HINT_T0);
  }
  __m256 c0[R], c1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
  for (std::size_t p = 0; p < depth; ++p) {
    const float* src = taps[p] + s;
    const __m256 b0 = LoadCols<kFull>(m0, src);
    const __m256 b1 = LoadCols<kFull>(m1, src + 8);
    const float* wp = w + p * kConvRowBlock;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(wp + r);
      c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    __m256 v0 = c0[r], v1 = c1[r];
    if (bias) {
      v0 = _mm256_add_ps(v0, _mm256_set1_ps(bias[r]));
      v1 = _mm256_add_ps(v1, _mm256_set1_ps(bias[r]));
    }
    float* o = out + r * out_stride + s;
    if (residual) {
      const float* res = residual + r * out_stride + s;
      v0 = _mm256_add_ps(v0, LoadCols<kFull>(m0, res));
      v1 = _mm256_add_ps(v1, LoadCols<kFull>(m1, res + 8));
    }
    if (kFull) {
      _mm256_storeu_ps(o, v0);
      _mm256_storeu_ps(o + 8, v1);
    } else {
      _mm256_maskstore_ps(o, m0, v0);
      _mm256_maskstore_ps(o + 8, m1, v1);
    }
  }
}

template <int R>
__attribute__((target("avx2,fma"))) void ConvTileAvx2(const float* w, const float* const* taps,
                                                      std::size_t depth, std::size_t s,
                                                      std::size_t cols, const float* bias,
                                                      const float* residual, float* out,
                                                      std::size_t out_stride) {
  if (cols == 16)
    return ConvTileBodyAvx2<R, true>(w, taps, depth, s, cols, bias, residual, out, out_stride);
  ConvTileBodyAvx2<R, false>(w, taps, depth, s, cols, bias, residual, out, out_stride);
}

// One row over V vectors of columns, with the steps of ConvTileAvx2, for the reason of
// ConvRowAvx512.
template <int V>
__attribute__((target("avx2,fma"))) void ConvRowAvx2(const float* w, const float* const* taps,
                                                     std::size_t depth, std::size_t s,
                                                     const float* bias, const float* residual,
                                                     float* out) {
  __m256 c[V];
#pragma GCC unroll 8
  for (int j = 0; j < V; ++j) c[j] = _mm256_setzero_ps();
  for (std::size_t p = 0; p < depth; ++p) {
    const float* src = taps[p] + s;
    const __m256 av = _mm256_broadcast_ss(w + p * kConvRowBlock);
#pragma GCC unroll 8
    for (int j = 0; j < V; ++j) c[j] = _mm256_fmadd_ps(av, _mm256_loadu_ps(src + 8 * j), c[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < V; ++j) {
    __m256 v = c[j];
    if (bias) v = _mm256_add_ps(v, _mm256_set1_ps(*bias));
    if (residual) v = _mm256_add_ps(v, _mm256_loadu_ps(residual + s + 8 * j));
    _mm256_storeu_ps(out + s + 8 * j, v);
  }
}

// The scalar flavour, with the steps of TileScalar.
template <int R>
void ConvTileScalar(const float* w, const float* const* taps, std::size_t depth, std::size_t s,
                    std::size_t cols, const float* bias, const float* residual, float* out,
                    std::size_t out_stride) {
  for (int r = 0; r < R; ++r) {
    float acc[16] = {};
    for (std::size_t p = 0; p < depth; ++p) {
      const float av = w[p * kConvRowBlock + r];
      const float* src = taps[p] + s;
      for (std::size_t jj = 0; jj < cols; ++jj) acc[jj] += av * src[jj];
    }
    float* o = out + r * out_stride + s;
    for (std::size_t jj = 0; jj < cols; ++jj) {
      float v = bias ? acc[jj] + bias[r] : acc[jj];
      if (residual) v = v + residual[r * out_stride + s + jj];
      o[jj] = v;
    }
  }
}

using ConvRowFn = void (*)(const float*, const float* const*, std::size_t, std::size_t,
                           const float*, const float*, float*);

struct ConvTileSet {
  std::size_t mr, nr;  // rows up to kConvRowBlock, in pieces of mr
  ConvTileFn tiles[13];
  // A lone row's wider pieces first, widest first (none where null).
  struct {
    std::size_t cols;
    ConvRowFn fn;
  } lone[2];
};

const ConvTileSet kConvAvx512 = {
    12,
    32,
    {nullptr, ConvTileAvx512<1>, ConvTileAvx512<2>, ConvTileAvx512<3>, ConvTileAvx512<4>,
     ConvTileAvx512<5>, ConvTileAvx512<6>, ConvTileAvx512<7>, ConvTileAvx512<8>, ConvTileAvx512<9>,
     ConvTileAvx512<10>, ConvTileAvx512<11>, ConvTileAvx512<12>},
    {{128, ConvRowAvx512<8>}, {64, ConvRowAvx512<4>}}};
const ConvTileSet kConvAvx2 = {6,
                               16,
                               {nullptr, ConvTileAvx2<1>, ConvTileAvx2<2>, ConvTileAvx2<3>,
                                ConvTileAvx2<4>, ConvTileAvx2<5>, ConvTileAvx2<6>},
                               {{64, ConvRowAvx2<8>}, {32, ConvRowAvx2<4>}}};
const ConvTileSet kConvScalar = {6,
                                 16,
                                 {nullptr, ConvTileScalar<1>, ConvTileScalar<2>, ConvTileScalar<3>,
                                  ConvTileScalar<4>, ConvTileScalar<5>, ConvTileScalar<6>},
                                 {{0, nullptr}, {0, nullptr}}};

}  // namespace

void TapSum(std::size_t n, std::size_t count, const float* w, const float* const* taps,
            float* out) {
  switch (g_isa) {
    case Isa::kAvx512:
      return TapSumAvx512(n, count, w, taps, out);
    case Isa::kAvx2:
      return TapSumAvx2(n, count, w, taps, out);
    default:
      std::fill(out, out + n, 0.0f);
      for (std::size_t j = 0; j < count; ++j) Axpy(n, w[j], taps[j], out);
  }
}

std::vector<float> LayOutConvRows(std::size_t rows, std::size_t depth, const float* w) {
  const std::size_t blocks = (rows + kConvRowBlock - 1) / kConvRowBlock;
  std::vector<float> out(blocks * depth * kConvRowBlock, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    float* block = out.data() + r / kConvRowBlock * depth * kConvRowBlock + r % kConvRowBlock;
    for (std::size_t p = 0; p < depth; ++p) block[p * kConvRowBlock] = w[r * depth + p];
  }
  return out;
}

void ConvRows(std::size_t r0, std::size_t r1, std::size_t s0, std::size_t s1, std::size_t depth,
              const float* w, const float* const* taps, const float* bias, const float* residual,
              float* out, std::size_t out_stride) {
  const ConvTileSet& ts = g_isa == Isa::kAvx512 ? kConvAvx512
                          : g_isa == Isa::kAvx2 ? kConvAvx2
                                                : kConvScalar;
  for (std::size_t r = r0; r < r1;) {
    // A piece of at most mr rows inside one block of the layout, the block's rows cut in pieces
    // of about the same size: a piece of one or two rows waits on its few running sums.
    const std::size_t in_block = r % kConvRowBlock;
    const std::size_t left = std::min(kConvRowBlock - in_block, r1 - r);
    const std::size_t pieces = (left + ts.mr - 1) / ts.mr;
    const std::size_t rows = (left + pieces - 1) / pieces;
    const float* wb = w + (r - in_block) * depth + in_block;
    const float* res = residual ? residual + r * out_stride : nullptr;
    std::size_t s = s0;
    if (rows == 1) {
      for (const auto& lone : ts.lone)
        for (; lone.fn && s + lone.cols <= s1; s += lone.cols)
          lone.fn(wb, taps, depth, s, bias ? bias + r : nullptr, res, out + r * out_stride);
    }
    for (; s < s1; s += ts.nr) {
      ts.tiles[rows](wb, taps, depth, s, std::min(ts.nr, s1 - s), bias ? bias + r : nullptr, res,
                     out + r * out_stride, out_stride);
    }
    r += rows;
  }
}

void Transpose(const float* src, std::size_t rows, std::size_t cols, std::size_t src_stride,
               float* dst) {
  if (g_isa != Isa::kScalar) return TransposeAvx2(src, rows, cols, src_stride, dst);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t s = 0; s < cols; ++s) dst[s * rows + i] = src[i * src_stride + s];
}

void Deinterleave(const float* src, std::size_t n, std::size_t stride, float* dst,
                  std::size_t dst_stride) {
  const std::size_t done =
      g_isa != Isa::kScalar && stride <= 8 ? DeinterleaveAvx2(src, n, stride, dst, dst_stride) : 0;
  for (std::size_t ph = 0; ph < stride; ++ph)
    for (std::size_t m = done, at = done * stride + ph; at < n; ++m, at += stride)
      dst[ph * dst_stride + m] = src[at];
}

void OverlapAdd(std::size_t steps, std::size_t rows, std::size_t width, std::size_t stride,
                const float* y, std::size_t y_stride, float* out, std::size_t out_stride) {
  if (g_isa != Isa::kScalar)
    return OverlapAddAvx2(steps, rows, width, stride, y, y_stride, out, out_stride);
  for (std::size_t s = 0; s < steps; ++s) {
    const float* yr = y + s * y_stride;
    for (std::size_t c = 0; c < rows; ++c) {
      const float* src = yr + c * width;
      float* dst = out + c * out_stride + s * stride;
      for (std::size_t j = 0; j < width; ++j) dst[j] += src[j];
    }
  }
}

void AddConstant(std::size_t n, float v, float* y) {
  if (g_isa != Isa::kScalar) return AddConstantAvx2(n, v, y);
  for (std::size_t i = 0; i < n; ++i) y[i] += v;
}

std::uint32_t LargestMagnitudeBits(const float* x, std::size_t n) {
  switch (g_isa) {
    case Isa::kAvx512:
      return LargestBitsAvx512(x, n);
    case Isa::kAvx2:
      return LargestBitsAvx2(x, n);
    default: {
      std::uint32_t largest = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        largest = std::max(largest, bits & 0x7FFFFFFFu);
      }
      return largest;
    }
  }
}

float Dot(const float* a, const float* b, std::size_t k) {
  float out;
  const float* rows[1] = {b};
  DotRows<1>(a, rows, k, &out);
  return out;
}

namespace {

// DotEach at one instruction set: the one-row kernel inlined into the loop, so that the
// products' steps overlap.
__attribute__((target("avx512f,fma"), flatten)) void DotEachAvx512(std::size_t n, const float* a,
                                                                   std::size_t a_stride,
                                                                   const float* b,
                                                                   std::size_t b_stride,
                                                                   std::size_t k, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float* rows[1] = {b + i * b_stride};
    const float* arow[1] = {a + i * a_stride};
    DotBlockAvx512<1, 1>(arow, rows, k, out + i, 1, 0);
  }
}

__attribute__((target("avx2,fma"), flatten)) void DotEachAvx2(std::size_t n, const float* a,
                                                              std::size_t a_stride, const float* b,
                                                              std::size_t b_stride, std::size_t k,
                                                              float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float* rows[1] = {b + i * b_stride};
    const float* arow[1] = {a + i * a_stride};
    DotBlockAvx2<1, 1>(arow, rows, k, out + i, 1, 0);
  }
}

}  // namespace

void DotEach(std::size_t n, const float* a, std::size_t a_stride, const float* b,
             std::size_t b_stride, std::size_t k, float* out) {
  switch (g_isa) {
    case Isa::kAvx512:
      return DotEachAvx512(n, a, a_stride, b, b_stride, k, out);
    case Isa::kAvx2:
      return DotEachAvx2(n, a, a_stride, b, b_stride, k, out);
    default:
      for (std::size_t i = 0; i < n; ++i) out[i] = Dot(a + i * a_stride, b + i * b_stride, k);
  }
}

void PackedB::Free::operator()(float* p) const { std::free(p); }

PackedB PackedB::Pack(std::size_t n, std::size_t k, MatRef b) {
  const TileSet& ts = Tiles();
  PackedB p;
  p.n_ = n;
  p.k_ = k;
  p.nr_ = ts.nr;
  const std::size_t panels = (n + ts.nr - 1) / ts.nr;
  const std::size_t floats = k * panels * ts.nr;
  // A layout is streamed from memory once per product, and the hardware prefetchers stop at
  // page ends: a large one lies on 2 MiB boundaries, in huge pages where the system gives them.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t bytes = floats * sizeof(float);
  const std::size_t align = bytes >= kHugePage ? kHugePage : 64;
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + align - 1) / align * align;
  p.buffer_.reset(static_cast<float*>(std::aligned_alloc(align, rounded)));
  if (!p.buffer_) {
    // Without room for the layout GemmNT packs B on every call, as without one.
    p.n_ = p.k_ = 0;
    return p;
  }
  if (align == kHugePage) madvise(p.buffer_.get(), rounded, MADV_HUGEPAGE);
  p.floats_ = floats;
  if (n > 0 && k > 0) PackWhole(ts, n, k, b, p.buffer_.get());
  return p;
}

void GemmNT(std::size_t m, std::size_t n, std::size_t k, MatRef a, MatRef b, float* c,
            std::size_t ldc, const PackedB* packed) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    return;
  }
  const TileSet& ts = Tiles();
  // B laid out beforehand, when it suits the tiles of this instruction set. The tiles then read
  // it for any number of rows: they stream it in order, where the column chunks below would
  // read it in short strided runs.
  const float* whole = packed && packed->nr_ == ts.nr && packed->n_ == n && packed->k_ == k
                           ? packed->data()
                           : nullptr;
  // Dot products for a few rows, except over a laid-out B: its rows get the tiles' steps however
  // few they are, and stream it in order.
  if (m <= kDotMaxRows && !packed && a.col_stride == 1 && b.col_stride == 1 && b.col_group == 1) {
    // About 64 KiB of weight per range at least.
    const std::size_t min_rows = std::max<std::size_t>(4, (16384 / k + 3) / 4 * 4);
    parallel_for(n, min_rows,
                 [&](std::size_t j0, std::size_t j1) { DotRange(m, k, a, b, c, ldc, j0, j1); });
    return;
  }
  if (m <= kDotMaxRows && b.row_stride == 1 && b.col_group == 1 && !whole) {
    // Ranges of whole chunks, about 64 KiB of B each at least.
    const std::size_t min_rows =
        std::max<std::size_t>(kAxpyChunk, 16384 / k / kAxpyChunk * kAxpyChunk);
    parallel_for((n + kAxpyChunk - 1) / kAxpyChunk, (min_rows + kAxpyChunk - 1) / kAxpyChunk,
                 [&](std::size_t c0, std::size_t c1) {
                   AxpyRange(m, k, a, b, c, ldc, c0 * kAxpyChunk, std::min(n, c1 * kAxpyChunk));
                 });
    return;
  }
  const std::size_t panels = (n + ts.nr - 1) / ts.nr;
  if (panels < num_threads() && m >= 2 * ts.mr &&
      (whole || k * panels * ts.nr <= kSharedPackFloats)) {
    // Few columns but many rows (a convolution over a short stretch of signal): B is packed
    // once and the rows are spread instead. Each element sees the same steps either way.
    PackedByRows(ts, m, n, k, a, b, c, ldc, whole);
    return;
  }
  // Enough work per range to pay for packing: roughly 2^18 multiply-adds.
  const std::size_t per_panel = m * k * ts.nr;
  const std::size_t min_panels = std::max<std::size_t>(1, (std::size_t{1} << 18) / per_panel);
  parallel_for(panels, min_panels, [&](std::size_t q0, std::size_t q1) {
    PackedRange(ts, m, n, k, a, b, c, ldc, q0, q1, whole);
  });
}

}  // namespace tensor::kernels
