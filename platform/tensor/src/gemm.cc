#include "gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/thread_pool.h"

namespace tensor::kernels {
namespace {

constexpr std::size_t kMR = 6;    // rows of A per micro-tile
constexpr std::size_t kNR = 16;   // columns of C per micro-tile (two 8-lane vectors)
constexpr std::size_t kKC = 256;  // depth of one packed block
// Up to this many rows of A, and with contiguous rows on both sides, C is computed as dot
// products straight from B (the weight): no packing, one pass over the weight.
constexpr std::size_t kDotMaxRows = 4;

bool DetectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const bool kHaveAvx2 = DetectAvx2();
bool kAvx2 = kHaveAvx2;

// ---- Dot products: R rows of B against one contiguous row of A ----

template <int R>
void DotRowsScalar(const float* a, const float* const* b, std::size_t k, float* out) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t p = 0;
    for (; p + 8 <= k; p += 8)
      for (int l = 0; l < 8; ++l) acc[l] += a[p + l] * b[r][p + l];
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; p < k; ++p) s += a[p] * b[r][p];
    out[r] = s;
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

// Per row: two 8-lane accumulators over 16-element steps, one more 8-element step into the
// first, the two added and summed across lanes, then the scalar tail in order.
template <int R>
__attribute__((target("avx2,fma"))) void DotRowsAvx2(const float* a, const float* const* b,
                                                     std::size_t k, float* out) {
  __m256 acc0[R], acc1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
  std::size_t p = 0;
  for (; p + 16 <= k; p += 16) {
    const __m256 x0 = _mm256_loadu_ps(a + p);
    const __m256 x1 = _mm256_loadu_ps(a + p + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      acc0[r] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(b[r] + p), acc0[r]);
      acc1[r] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(b[r] + p + 8), acc1[r]);
    }
  }
  if (p + 8 <= k) {
    const __m256 x0 = _mm256_loadu_ps(a + p);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc0[r] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(b[r] + p), acc0[r]);
    p += 8;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float s = HSum(_mm256_add_ps(acc0[r], acc1[r]));
    for (std::size_t q = p; q < k; ++q) s = std::fma(a[q], b[r][q], s);
    out[r] = s;
  }
}

template <int R>
void DotRows(const float* a, const float* const* b, std::size_t k, float* out) {
  if (kAvx2) {
    DotRowsAvx2<R>(a, b, k, out);
  } else {
    DotRowsScalar<R>(a, b, k, out);
  }
}

// C[i][j0..j1) for every i < m, by dot products. Rows of A and B are contiguous.
void DotRange(std::size_t m, std::size_t k, MatRef a, MatRef b, float* c, std::size_t ldc,
              std::size_t j0, std::size_t j1) {
  std::size_t j = j0;
  float out[4];
  for (; j + 4 <= j1; j += 4) {
    const float* rows[4] = {b.data + j * b.row_stride, b.data + (j + 1) * b.row_stride,
                            b.data + (j + 2) * b.row_stride, b.data + (j + 3) * b.row_stride};
    for (std::size_t i = 0; i < m; ++i) {
      DotRows<4>(a.data + i * a.row_stride, rows, k, out);
      std::memcpy(c + i * ldc + j, out, sizeof(out));
    }
  }
  for (; j < j1; ++j) {
    const float* rows[1] = {b.data + j * b.row_stride};
    for (std::size_t i = 0; i < m; ++i)
      DotRows<1>(a.data + i * a.row_stride, rows, k, c + i * ldc + j);
  }
}

// ---- Packed tiles: C[i][j] accumulates A(i, p) * B(j, p) over p in order, one fused
// multiply-add per step, starting from 0 at p = 0 and from the stored C at later blocks. ----

// Packs columns [j0, j0 + 16·panels) of Bᵀ over depth [p0, p0 + kc) into panels of
// kc x 16, zero-padded past n.
void PackB(MatRef b, std::size_t n, std::size_t j0, std::size_t panels, std::size_t p0,
           std::size_t kc, float* dst) {
  for (std::size_t q = 0; q < panels; ++q) {
    const std::size_t jb = j0 + q * kNR;
    const std::size_t cols = jb < n ? std::min(kNR, n - jb) : 0;
    float* panel = dst + q * kc * kNR;
    if (b.col_stride == 1) {
      for (std::size_t jj = 0; jj < cols; ++jj) {
        const float* src = b.data + (jb + jj) * b.row_stride + p0;
        for (std::size_t p = 0; p < kc; ++p) panel[p * kNR + jj] = src[p];
      }
    } else {
      for (std::size_t p = 0; p < kc; ++p) {
        const float* src = b.data + (p0 + p) * b.col_stride + jb * b.row_stride;
        float* row = panel + p * kNR;
        if (b.row_stride == 1) {
          std::memcpy(row, src, cols * sizeof(float));
        } else {
          for (std::size_t jj = 0; jj < cols; ++jj) row[jj] = src[jj * b.row_stride];
        }
      }
    }
    if (cols < kNR)
      for (std::size_t p = 0; p < kc; ++p)
        std::fill(panel + p * kNR + cols, panel + (p + 1) * kNR, 0.0f);
  }
}

template <int R>
__attribute__((target("avx2,fma"))) void TileAvx2(const float* const* arow, std::size_t acs,
                                                  const float* bp, std::size_t kc, float* c,
                                                  std::size_t ldc, std::size_t cols, bool load) {
  __m256 c0[R], c1[R];
  float tmp[kNR];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    if (!load) {
      c0[r] = c1[r] = _mm256_setzero_ps();
    } else if (cols == kNR) {
      c0[r] = _mm256_loadu_ps(c + r * ldc);
      c1[r] = _mm256_loadu_ps(c + r * ldc + 8);
    } else {
      std::fill(tmp, tmp + kNR, 0.0f);
      std::memcpy(tmp, c + r * ldc, cols * sizeof(float));
      c0[r] = _mm256_loadu_ps(tmp);
      c1[r] = _mm256_loadu_ps(tmp + 8);
    }
  }
  for (std::size_t p = 0; p < kc; ++p) {
    const __m256 b0 = _mm256_load_ps(bp + p * kNR);
    const __m256 b1 = _mm256_load_ps(bp + p * kNR + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(arow[r] + p * acs);
      c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    if (cols == kNR) {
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
void TileScalar(const float* const* arow, std::size_t acs, const float* bp, std::size_t kc,
                float* c, std::size_t ldc, std::size_t cols, bool load) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float acc[kNR];
    for (std::size_t jj = 0; jj < kNR; ++jj) acc[jj] = load && jj < cols ? c[r * ldc + jj] : 0.0f;
    for (std::size_t p = 0; p < kc; ++p) {
      const float av = arow[r][p * acs];
      for (std::size_t jj = 0; jj < kNR; ++jj) acc[jj] += av * bp[p * kNR + jj];
    }
    std::memcpy(c + r * ldc, acc, cols * sizeof(float));
  }
}

template <int R>
void Tile(const float* const* arow, std::size_t acs, const float* bp, std::size_t kc, float* c,
          std::size_t ldc, std::size_t cols, bool load) {
  if (kAvx2) {
    TileAvx2<R>(arow, acs, bp, kc, c, ldc, cols, load);
  } else {
    TileScalar<R>(arow, acs, bp, kc, c, ldc, cols, load);
  }
}

using TileFn = void (*)(const float* const*, std::size_t, const float*, std::size_t, float*,
                        std::size_t, std::size_t, bool);
constexpr TileFn kTiles[kMR + 1] = {nullptr, Tile<1>, Tile<2>, Tile<3>, Tile<4>, Tile<5>, Tile<6>};

// Panels packed at once: 16 x 256 x 16 floats, 256 KiB, which stays in the L2 cache.
constexpr std::size_t kPanelsPerPack = 16;

// C[all rows][panels [q0, q1) of 16 columns].
void PackedRange(std::size_t m, std::size_t n, std::size_t k, MatRef a, MatRef b, float* c,
                 std::size_t ldc, std::size_t q0, std::size_t q1) {
  thread_local std::vector<float> buffer;
  const std::size_t need = kPanelsPerPack * kKC * kNR + 8;
  if (buffer.size() < need) buffer.resize(need);
  // 32-byte alignment for the aligned panel loads.
  float* packed = buffer.data();
  packed += (32 - reinterpret_cast<std::uintptr_t>(packed) % 32) % 32 / sizeof(float);
  for (std::size_t qa = q0; qa < q1; qa += kPanelsPerPack) {
    const std::size_t panels = std::min(kPanelsPerPack, q1 - qa);
    for (std::size_t p0 = 0; p0 < k; p0 += kKC) {
      const std::size_t kc = std::min(kKC, k - p0);
      PackB(b, n, qa * kNR, panels, p0, kc, packed);
      for (std::size_t i = 0; i < m; i += kMR) {
        const std::size_t rows = std::min(kMR, m - i);
        const float* arow[kMR];
        for (std::size_t r = 0; r < rows; ++r)
          arow[r] = a.data + (i + r) * a.row_stride + p0 * a.col_stride;
        for (std::size_t q = 0; q < panels; ++q) {
          const std::size_t j = (qa + q) * kNR;
          const std::size_t cols = std::min(kNR, n - j);
          kTiles[rows](arow, a.col_stride, packed + q * kc * kNR, kc, c + i * ldc + j, ldc, cols,
                       p0 > 0);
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
      if (kAvx2) {
        AxpyChunkAvx2(arow, a.col_stride, b.data + j, b.col_stride, k, c + i * ldc + j, w);
      } else {
        AxpyChunkScalar(arow, a.col_stride, b.data + j, b.col_stride, k, c + i * ldc + j, w);
      }
    }
  }
}

}  // namespace

bool HaveAvx2() { return kAvx2; }

void UseAvx2ForTesting(bool use) { kAvx2 = use && kHaveAvx2; }

float Dot(const float* a, const float* b, std::size_t k) {
  float out;
  const float* rows[1] = {b};
  DotRows<1>(a, rows, k, &out);
  return out;
}

void GemmNT(std::size_t m, std::size_t n, std::size_t k, MatRef a, MatRef b, float* c,
            std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    return;
  }
  if (m <= kDotMaxRows && a.col_stride == 1 && b.col_stride == 1) {
    // About 64 KiB of weight per range at least.
    const std::size_t min_rows = std::max<std::size_t>(4, (16384 / k + 3) / 4 * 4);
    parallel_for(n, min_rows,
                 [&](std::size_t j0, std::size_t j1) { DotRange(m, k, a, b, c, ldc, j0, j1); });
    return;
  }
  if (m <= kDotMaxRows && b.row_stride == 1) {
    // Ranges of whole chunks, about 64 KiB of B each at least.
    const std::size_t min_rows =
        std::max<std::size_t>(kAxpyChunk, 16384 / k / kAxpyChunk * kAxpyChunk);
    parallel_for((n + kAxpyChunk - 1) / kAxpyChunk, (min_rows + kAxpyChunk - 1) / kAxpyChunk,
                 [&](std::size_t c0, std::size_t c1) {
                   AxpyRange(m, k, a, b, c, ldc, c0 * kAxpyChunk, std::min(n, c1 * kAxpyChunk));
                 });
    return;
  }
  const std::size_t panels = (n + kNR - 1) / kNR;
  // Enough work per range to pay for packing: roughly 2^18 multiply-adds.
  const std::size_t per_panel = m * k * kNR;
  const std::size_t min_panels = std::max<std::size_t>(1, (std::size_t{1} << 18) / per_panel);
  parallel_for(panels, min_panels,
               [&](std::size_t q0, std::size_t q1) { PackedRange(m, n, k, a, b, c, ldc, q0, q1); });
}

}  // namespace tensor::kernels
