#include "tensor/qmatrix.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "row_streams.h"
#include "tensor/thread_pool.h"

namespace tensor {

namespace {

std::atomic<int> g_kernel_limit{static_cast<int>(QuantKernel::kAvx512)};

QuantKernel BestKernel() {
  static const QuantKernel best = [] {
    // FMA (ECX bit 12) and F16C (bit 29) from CPUID leaf 1: not every compiler names them for
    // __builtin_cpu_supports.
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !__builtin_cpu_supports("avx2") ||
        !(ecx & (1u << 12)) || !(ecx & (1u << 29))) {
      return QuantKernel::kPortable;
    }
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512vnni");
    return avx512 ? QuantKernel::kAvx512 : QuantKernel::kAvx2;
  }();
  return best;
}

QuantKernel ActiveKernel() {
  return static_cast<QuantKernel>(
      std::min(g_kernel_limit.load(std::memory_order_relaxed), static_cast<int>(BestKernel())));
}

bool UseAvx2() { return ActiveKernel() != QuantKernel::kPortable; }
bool UseAvx512() { return ActiveKernel() == QuantKernel::kAvx512; }

// Activations quantized for one weight format: levels and per-block scales, split out of
// their blocks so the kernels read them with plain loads.
struct Activations {
  GgmlType type = GgmlType::kQ8_0;  // q8_0, q8_1 or q8_K
  std::vector<int8_t> q;            // cols levels (q8_0 and q8_1)
  std::vector<float> d;             // one scale per block (q8_0 and q8_1)
  std::vector<float> s;             // q8_1: d · sum of the block's levels
  std::vector<BlockQ8K> k;          // q8_K blocks
  // For the AVX-512 q8_0 kernel: per pair of blocks b, b + 1, d[b] eight times then d[b + 1]
  // eight times.
  std::vector<float> dv;
  // For the AVX-512 q8_0 kernel of a few rows: the levels + 128, as unsigned bytes.
  std::vector<uint8_t> qu;
  // For the AVX-512 streamed q8_0 kernel: −128 · the sum of each four neighbouring levels.
  std::vector<int32_t> xb;
};

}  // namespace

GgmlType ActivationTypeFor(GgmlType w) {
  switch (w) {
    case GgmlType::kQ4_1:
    case GgmlType::kQ5_1:
    case GgmlType::kQ8_1:
      return GgmlType::kQ8_1;
    case GgmlType::kQ4K:
    case GgmlType::kQ5K:
    case GgmlType::kQ6K:
    case GgmlType::kQ8K:
      return GgmlType::kQ8K;
    default:
      return GgmlType::kQ8_0;
  }
}

namespace {

// One 32-value activation block as the q8_0/q8_1 reference quantizer makes it: levels
// roundf(x / d) with d = max|x| / 127, non-finite quotients giving 0. Returns the unrounded
// scale d; the block's level sum goes to `sum`.
float QuantizeBlockScalar(const float* x, int8_t* q, int* sum) {
  BlockQ8_1 blk;
  QuantizeRow(GgmlType::kQ8_1, x, &blk, kQK);
  std::memcpy(q, blk.qs, kQK);
  float amax = 0.f;
  for (size_t j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
  *sum = 0;
  for (size_t j = 0; j < kQK; ++j) *sum += q[j];
  return amax / 127;
}

// The same block with vector instructions, giving the same levels: max|x| ignores NaN as the
// scalar loop does, roundf's half-away-from-zero is rebuilt from truncation, and quotients
// outside ±127.5 (only infinities and NaN reach there) become 0.
__attribute__((target("avx2,fma,f16c"))) float QuantizeBlockAvx2(const float* x, int8_t* q,
                                                                 int* sum) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 v[4];
  __m256 amax = _mm256_setzero_ps();
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_loadu_ps(x + 8 * i);
    amax = _mm256_max_ps(_mm256_andnot_ps(sign, v[i]), amax);  // NaN in x: keeps amax
  }
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
  const float d = _mm_cvtss_f32(m4) / 127;
  const __m256 id = _mm256_set1_ps(d ? 1.0f / d : 0.0f);
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 limit = _mm256_set1_ps(127.5f);
  __m256i ints[4];
  for (int i = 0; i < 4; ++i) {
    const __m256 t = _mm256_mul_ps(v[i], id);
    const __m256 r = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(t, r));
    const __m256 step = _mm256_or_ps(_mm256_and_ps(t, sign), one);  // ±1 with t's sign
    __m256 rounded = _mm256_add_ps(r, _mm256_and_ps(_mm256_cmp_ps(frac, half, _CMP_GE_OQ), step));
    rounded = _mm256_and_ps(rounded, _mm256_cmp_ps(_mm256_andnot_ps(sign, t), limit, _CMP_LE_OQ));
    ints[i] = _mm256_cvtps_epi32(rounded);
  }
  // Narrow 32 int32 to int8, undoing the in-lane interleave of the pack instructions.
  const __m256i p16a = _mm256_packs_epi32(ints[0], ints[1]);
  const __m256i p16b = _mm256_packs_epi32(ints[2], ints[3]);
  __m256i p8 = _mm256_packs_epi16(p16a, p16b);
  p8 = _mm256_permutevar8x32_epi32(p8, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), p8);
  const __m256i s32 =
      _mm256_add_epi32(_mm256_add_epi32(ints[0], ints[1]), _mm256_add_epi32(ints[2], ints[3]));
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s32);
  *sum = 0;
  for (int32_t l : lanes) *sum += l;
  return d;
}

void QuantizeActivations(GgmlType act, const float* x, size_t cols, Activations* a) {
  a->type = act;
  if (act == GgmlType::kQ8K) {
    a->k.resize(cols / kQKK);
    QuantizeRow(act, x, a->k.data(), cols);
    return;
  }
  const size_t nb = cols / kQK;
  a->q.resize(cols);
  a->d.resize(nb);
  a->s.resize(act == GgmlType::kQ8_1 ? nb : 0);
  const bool simd = UseAvx2();
  for (size_t b = 0; b < nb; ++b) {
    int sum;
    const float d = simd ? QuantizeBlockAvx2(x + b * kQK, &a->q[b * kQK], &sum)
                         : QuantizeBlockScalar(x + b * kQK, &a->q[b * kQK], &sum);
    a->d[b] = Fp16ToFp32(Fp32ToFp16(d));
    if (act == GgmlType::kQ8_1) a->s[b] = Fp16ToFp32(Fp32ToFp16(static_cast<float>(sum) * d));
  }
}

inline float Reduce8(const float* a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// q8_0 · q8_0. Each block's products are summed exactly in eight integer lanes of four
// neighbouring values, scaled, and added into accumulator set b % 2, lane by lane; the lanes
// are reduced in one fixed order at the end. The SIMD kernel below computes exactly these
// operations, so both give the same bits.
float DotQ8_0Scalar(const BlockQ8_0* w, const int8_t* xq, const float* xd, size_t nb) {
  float acc[2][8] = {};
  for (size_t b = 0; b < nb; ++b) {
    const float s = Fp16ToFp32(w[b].d) * xd[b];
    const int8_t* x = xq + b * kQK;
    for (int l = 0; l < 8; ++l) {
      int p = 0;
      for (int k = 0; k < 4; ++k) p += w[b].qs[4 * l + k] * x[4 * l + k];
      acc[b & 1][l] += s * static_cast<float>(p);
    }
  }
  float lanes[8];
  for (int l = 0; l < 8; ++l) lanes[l] = acc[0][l] + acc[1][l];
  return Reduce8(lanes);
}

// Eight lanes of sums of four products of a weight block and an activation block.
__attribute__((target("avx2,fma,f16c"))) inline __m256 BlockDotAvx2(const BlockQ8_0& w,
                                                                    const int8_t* xq) {
  const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.qs));
  const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
  // |w| · (x with w's sign): unsigned × signed byte products, summed in pairs to 16 bits
  // (at most 2·128·127, no saturation: our activations never hold -128), then to 32 bits.
  const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(xv, wv));
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
}

// Lane sums of one weight block (levels `wv`, absolute values `wa`) with activation levels
// `xv`, scaled by `s` and added to `acc`.
__attribute__((target("avx2,fma,f16c"))) inline __m256 AddBlockAvx2(__m256 acc, __m256i wv,
                                                                    __m256i wa, __m256i xv,
                                                                    __m256 s) {
  const __m256i p16 = _mm256_maddubs_epi16(wa, _mm256_sign_epi8(xv, wv));
  const __m256 p = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
  return _mm256_add_ps(acc, _mm256_mul_ps(s, p));
}

// Reduce8 of the eight lanes of `v` in registers: adjacent lanes, then adjacent pairs, then the
// two halves, Reduce8's pairing (floating-point addition is commutative), so Reduce8's bits.
__attribute__((target("avx2"))) inline float Reduce8Avx2(__m256 v) {
  v = _mm256_hadd_ps(v, v);
  v = _mm256_hadd_ps(v, v);
  return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

// Block c of the S weight rows at `row` against M activation rows (levels `xq`, scales `xd`),
// its scale the product of the two scalars, added to `acc`.
template <int M, int S>
__attribute__((target("avx2,fma,f16c"))) inline void AddBlocksAvx2(const uint8_t* const* row,
                                                                   size_t c,
                                                                   const int8_t* const* xq,
                                                                   const float* const* xd,
                                                                   __m256 (&acc)[S][M]) {
  for (int s = 0; s < S; ++s) {
    const BlockQ8_0& w = reinterpret_cast<const BlockQ8_0*>(row[s])[c];
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.qs));
    for (int i = 0; i < M; ++i) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq[i] + c * kQK));
      acc[s][i] = AddBlockAvx2(acc[s][i], wv, _mm256_sign_epi8(wv, wv), xv,
                               _mm256_set1_ps(_cvtsh_ss(w.d) * xd[i][c]));
    }
  }
}

// Blocks whose scale products DotQ8_0Avx2StreamRows forms together.
constexpr size_t kScaleGroup = 8;

// DotQ8_0Scalar's operations with AVX2 for the S weight rows at `row` (`nb` blocks each) against
// M activation rows (levels `xq`, scales `xd`), the weight rows read side by side: each weight
// block is loaded and its signs taken once for all M activation rows. The weight rows take their
// pair of blocks one after the other, the activation blocks loaded again for each (from L1), so
// that beside the 2·S·M accumulators only one weight row's blocks are live and little spills
// from the sixteen registers. The scales d_w · d_x of kScaleGroup blocks are formed in one
// multiplication per weight row and activation row (the weight scales converted once for all M
// activation rows) and read back one by one as broadcasts, which leaves each further activation
// row fewer vector operations per block; blocks past the last whole group take the product of
// the two scalars, the same float product. Every pair (weight row, activation row) gets the same
// operations on the same values, so the same bits whatever M and S. With `ahead`, each pair of
// blocks also asks for its weights that many bytes further on, for rows read from memory
// (prefetches never fault). Weight row s's dot with activation row i goes to out[s][i ·
// out_stride].
template <int M, int S>
__attribute__((target("avx2,fma,f16c"))) inline void DotQ8_0Avx2StreamRows(
    const uint8_t* const* row, size_t nb, const int8_t* const* xq, const float* const* xd,
    size_t ahead, float* const* out, size_t out_stride) {
  __m256 acc0[S][M], acc1[S][M];
  for (int s = 0; s < S; ++s)
    for (int i = 0; i < M; ++i) acc0[s][i] = acc1[s][i] = _mm256_setzero_ps();
  size_t b = 0;
  for (; b + kScaleGroup <= nb; b += kScaleGroup) {
    alignas(32) float scale[S][M][kScaleGroup];
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
      const auto* w = reinterpret_cast<const BlockQ8_0*>(row[s]) + b;
      alignas(16) uint16_t dw[kScaleGroup];
      for (size_t k = 0; k < kScaleGroup; ++k) dw[k] = w[k].d;
      const __m256 d = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(dw)));
      for (int i = 0; i < M; ++i)
        _mm256_store_ps(scale[s][i], _mm256_mul_ps(d, _mm256_loadu_ps(xd[i] + b)));
    }
#pragma GCC unroll 1
    for (size_t k = 0; k < kScaleGroup; k += 2) {
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) {
        const auto* w = reinterpret_cast<const BlockQ8_0*>(row[s]) + b + k;
        if (ahead) _mm_prefetch(reinterpret_cast<const char*>(w) + ahead, _MM_HINT_T0);
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[0].qs));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[1].qs));
        const __m256i a0 = _mm256_sign_epi8(w0, w0), a1 = _mm256_sign_epi8(w1, w1);
#pragma GCC unroll 4
        for (int i = 0; i < M; ++i) {
          const int8_t* x = xq[i] + (b + k) * kQK;
          const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
          const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + kQK));
          acc0[s][i] = AddBlockAvx2(acc0[s][i], w0, a0, x0, _mm256_broadcast_ss(&scale[s][i][k]));
          acc1[s][i] =
              AddBlockAvx2(acc1[s][i], w1, a1, x1, _mm256_broadcast_ss(&scale[s][i][k + 1]));
        }
      }
    }
  }
  // Blocks past the last whole group, into the accumulators of their parity.
  for (; b + 2 <= nb; b += 2) {
    AddBlocksAvx2<M, S>(row, b, xq, xd, acc0);
    AddBlocksAvx2<M, S>(row, b + 1, xq, xd, acc1);
  }
  if (b < nb) AddBlocksAvx2<M, S>(row, b, xq, xd, acc0);
  for (int s = 0; s < S; ++s)
    for (int i = 0; i < M; ++i)
      out[s][i * out_stride] = Reduce8Avx2(_mm256_add_ps(acc0[s][i], acc1[s][i]));
}

float DotQ8_0Avx2(const BlockQ8_0* w, const int8_t* xq, const float* xd, size_t nb) {
  float out;
  const uint8_t* row = reinterpret_cast<const uint8_t*>(w);
  float* dst = &out;
  DotQ8_0Avx2StreamRows<1, 1>(&row, nb, &xq, &xd, 0, &dst, 1);
  return out;
}

// DotQ8_0Avx2StreamRows for `count` consecutive weight rows of `row_bytes` bytes from `rows`
// against M activation rows at `a`, read as S streams (ForStreams). Weight row k's dot with
// activation row i goes to out[i · out_stride + k].
template <int M, int S>
__attribute__((target("avx2,fma,f16c"), flatten)) void DotQ8_0Avx2Stream(
    const uint8_t* rows, size_t row_bytes, size_t count, const Activations* a, size_t ahead,
    float* out, size_t out_stride) {
  const size_t nb = row_bytes / sizeof(BlockQ8_0);
  const int8_t* xq[M];
  const float* xd[M];
  for (int i = 0; i < M; ++i) {
    xq[i] = a[i].q.data();
    xd[i] = a[i].d.data();
  }
  ForStreams<S>(rows, row_bytes, count, out,
                [&]<int K>(const uint8_t* const* row, float* const* dst) {
                  DotQ8_0Avx2StreamRows<M, K>(row, nb, xq, xd, ahead, dst, out_stride);
                });
}

// Fills `dv` of q8_0 activations for DotQ8_0Avx512Rows and for DotQ8_0Avx512Stream of two or
// more activation rows.
void SpreadQ8_0Scales(Activations* a) {
  const size_t pairs = a->d.size() / 2;
  a->dv.resize(16 * pairs);
  for (size_t p = 0; p < pairs; ++p) {
    std::fill_n(a->dv.data() + 16 * p, 8, a->d[2 * p]);
    std::fill_n(a->dv.data() + 16 * p + 8, 8, a->d[2 * p + 1]);
  }
}

// Two blocks per 512-bit step: lanes 0-7 hold the even block's eight lane sums and lanes 8-15
// the odd block's, which are the two accumulator sets above; VNNI sums four products per lane
// with nothing to saturate. The scales are the same products d_w · d_x, taken lane by lane
// (the activations' from `dv`). The same operations on the same values, so the same bits. M
// activation rows share each load of the weights, their absolute values, signs and scales;
// with `ahead`, each step also asks for the weights that many bytes further on, for a row read
// from memory (prefetches never fault; past the end of the matrix they are dropped).
// out[i · out_stride] receives row i's dot.
template <int M>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma,f16c"))) void
DotQ8_0Avx512Rows(const BlockQ8_0* w, const int8_t* const* xq, const float* const* xd,
                  const float* const* dv, size_t nb, size_t ahead, float* out, size_t out_stride) {
  __m512 acc[M];
  for (int i = 0; i < M; ++i) acc[i] = _mm512_setzero_ps();
  const __m512i zero = _mm512_setzero_si512();
  const __m512i halves = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    if (ahead) _mm_prefetch(reinterpret_cast<const char*>(w + b) + ahead, _MM_HINT_T0);
    // (Forms without "undefined" upper halves: GCC 12 warns about those inside its headers.)
    const __m512i wv = _mm512_maskz_inserti64x4(
        0xFF,
        _mm512_maskz_broadcast_i64x4(0xFF,
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b + 1].qs)), 1);
    const __mmask64 negative = _mm512_movepi8_mask(wv);
    const __m512i wa = _mm512_abs_epi8(wv);
    // The two blocks' scales, in lanes 0-7 and 8-15.
    const uint32_t both = static_cast<uint32_t>(w[b].d) | static_cast<uint32_t>(w[b + 1].d) << 16;
    const __m512 wd = _mm512_maskz_permutexvar_ps(
        0xFFFF, halves,
        _mm512_zextps128_ps512(_mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(both)))));
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
      const __m512i xv = _mm512_loadu_si512(xq[i] + b * kQK);
      const __m512i xs = _mm512_mask_sub_epi8(xv, negative, zero, xv);
      const __m512i p = _mm512_dpbusd_epi32(zero, wa, xs);
      const __m512 scale = _mm512_mul_ps(wd, _mm512_loadu_ps(dv[i] + 8 * b));
      acc[i] = _mm512_add_ps(acc[i], _mm512_mul_ps(scale, _mm512_maskz_cvtepi32_ps(0xFFFF, p)));
    }
  }
  for (int i = 0; i < M; ++i) {
    __m256 even = _mm512_maskz_extractf32x8_ps(0xFF, acc[i], 0);
    const __m256 odd = _mm512_maskz_extractf32x8_ps(0xFF, acc[i], 1);
    if (b < nb) {
      const __m256 s0 = _mm256_set1_ps(_cvtsh_ss(w[b].d) * xd[i][b]);
      even = _mm256_add_ps(even, _mm256_mul_ps(s0, BlockDotAvx2(w[b], xq[i] + b * kQK)));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(even, odd));
    out[i * out_stride] = Reduce8(lanes);
  }
}

float DotQ8_0Avx512(const BlockQ8_0* w, const Activations& a, size_t nb, size_t ahead = 0) {
  float out;
  const int8_t* xq = a.q.data();
  const float* xd = a.d.data();
  const float* dv = a.dv.data();
  DotQ8_0Avx512Rows<1>(w, &xq, &xd, &dv, nb, ahead, &out, 1);
  return out;
}

// Fills `qu` of q8_0 activations for DotQ8_0Avx512FewRows.
__attribute__((target("avx512f,avx512bw"))) void OffsetQ8_0Levels(Activations* a) {
  a->qu.resize(a->q.size());
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  size_t i = 0;
  for (; i + 64 <= a->q.size(); i += 64) {
    _mm512_storeu_si512(a->qu.data() + i,
                        _mm512_xor_si512(_mm512_loadu_si512(a->q.data() + i), bias));
  }
  for (; i < a->q.size(); ++i) a->qu[i] = static_cast<uint8_t>(a->q[i] ^ 0x80);
}

// Fills `xb` of q8_0 activations for DotQ8_0Avx512Stream.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void SumQ8_0Levels(Activations* a) {
  a->xb.resize(a->q.size() / 4);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i zero = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= a->q.size(); i += 64) {
    const __m512i sums = _mm512_dpbusd_epi32(zero, flip, _mm512_loadu_si512(a->q.data() + i));
    _mm512_storeu_si512(a->xb.data() + i / 4, _mm512_sub_epi32(zero, sums));
  }
  for (; i + 4 <= a->q.size(); i += 4)
    a->xb[i / 4] = -128 * (a->q[i] + a->q[i + 1] + a->q[i + 2] + a->q[i + 3]);
}

// Row i's eight lane sums of DotQ8_0Avx512Rows reduced as Reduce8 does, for `m` (up to two)
// rows at once: `acc[i]` holds the even block's lanes in 0-7 and the odd one's in 8-15, `tail`
// the lanes of an odd last block when `tail`. Each step adds lanes two by two in Reduce8's
// pairing (floating-point addition is commutative), so the sums are Reduce8's bits.
__attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) inline __m512 ReduceLanePairs(
    __m512 acc0, __m512 acc1, bool tail, __m256 tail0, __m256 tail1) {
  // Lanes 0-7 row 0's even + odd (+ tail), lanes 8-15 row 1's.
  __m512 v =
      _mm512_maskz_shuffle_f32x4(0xFFFF, acc0, acc1, _MM_SHUFFLE(1, 0, 1, 0));  // the even lanes
  if (tail)
    v = _mm512_add_ps(
        v, _mm512_mask_broadcast_f32x8(_mm512_maskz_broadcast_f32x8(0x00FF, tail0), 0xFF00, tail1));
  v = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xFFFF, acc0, acc1, _MM_SHUFFLE(3, 2, 3, 2)));
  v = _mm512_add_ps(v, _mm512_maskz_permute_ps(0xFFFF, v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm512_add_ps(v, _mm512_maskz_permute_ps(0xFFFF, v, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(2, 3, 0, 1)));
}

// The two block scales of the q8_0 pair of blocks at `pair` as floats, the first block's in
// lanes 0-7 and the second's in 8-15: one word permutation of the pair's first 64 bytes (words
// 0 and 17) and one conversion, where gathering them one by one takes several steps.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c"))) inline __m512
PairScales(const uint8_t* pair) {
  const __m512i words = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 17, 17,
                                         17, 17, 17, 17, 17, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_maskz_cvtph_ps(
      0xFFFF, _mm512_maskz_extracti64x4_epi64(
                  0xF, _mm512_permutexvar_epi16(words, _mm512_loadu_si512(pair)), 0));
}

// DotQ8_0Avx512Rows for M (2 .. 4) activation rows with fewer operations per row: the
// activation levels + 128 (`qu`, made once per call) are VNNI's unsigned operand and the weight
// levels its signed one, so each row's sums of four products are one VNNI step on top of
// −128 · Σw, which each weight pair makes once for all rows: the same integers as
// Σ |w| · (±x). The scales, lane sums and their reduction are the one-row kernel's, so the bits
// are the one-row kernel's. Weight rows `begin` .. `end` of `w` (`row_bytes` apart, `nb`
// blocks each); row r's dot with activation row i goes to out[i · out_stride + r].
template <int M>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma,f16c"))) void
DotQ8_0Avx512FewRows(const uint8_t* w, size_t row_bytes, size_t begin, size_t end,
                     const Activations* a, size_t nb, float* out, size_t out_stride) {
  const int8_t* xq[M];
  const float* xd[M];
  const float* dv[M];
  const uint8_t* qu[M];
  for (int i = 0; i < M; ++i) {
    xq[i] = a[i].q.data();
    xd[i] = a[i].d.data();
    dv[i] = a[i].dv.data();
    qu[i] = a[i].qu.data();
  }
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  for (size_t r = begin; r < end; ++r) {
    const auto* wr = reinterpret_cast<const BlockQ8_0*>(w + r * row_bytes);
    __m512 acc[M];
    for (int i = 0; i < M; ++i) acc[i] = _mm512_setzero_ps();
    size_t b = 0;
    for (; b + 2 <= nb; b += 2) {
      const __m512i wv = _mm512_maskz_inserti64x4(
          0xFF,
          _mm512_maskz_broadcast_i64x4(
              0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[b].qs))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[b + 1].qs)), 1);
      const __m512i corr = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(zero, bias, wv));
      const __m512 wd = PairScales(reinterpret_cast<const uint8_t*>(wr + b));
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i) {
        const __m512i p = _mm512_dpbusd_epi32(corr, _mm512_loadu_si512(qu[i] + b * kQK), wv);
        const __m512 scale = _mm512_mul_ps(wd, _mm512_loadu_ps(dv[i] + 8 * b));
        acc[i] = _mm512_add_ps(acc[i], _mm512_mul_ps(scale, _mm512_maskz_cvtepi32_ps(0xFFFF, p)));
      }
    }
    __m256 tail[M];
    for (int i = 0; i < M; ++i) {
      tail[i] = _mm256_setzero_ps();
      if (b < nb) {
        const __m256 s0 = _mm256_set1_ps(_cvtsh_ss(wr[b].d) * xd[i][b]);
        tail[i] = _mm256_mul_ps(s0, BlockDotAvx2(wr[b], xq[i] + b * kQK));
      }
    }
    for (int i = 0; i < M; i += 2) {
      const int j = i + 1 < M ? i + 1 : i;
      const __m512 sums = ReduceLanePairs(acc[i], acc[j], b < nb, tail[i], tail[j]);
      out[i * out_stride + r] = _mm512_cvtss_f32(sums);
      if (j != i) {
        out[j * out_stride + r] =
            _mm512_cvtss_f32(_mm512_maskz_shuffle_f32x4(0xFFFF, sums, sums, 2));
      }
    }
  }
}

// DotQ8_0Avx512 for the S weight rows at `row` (`nb` blocks each) against M (1 .. kMaxSharedRows)
// activation rows at `a`, the rows read side by side, each with its own prefetches `ahead`
// bytes further on; weight row s's dot with activation row i goes to out[s][i · out_stride].
// Few instructions per block, so that the arithmetic keeps up with the memory (from memory the
// kernel is close to bound by its own instructions): per pair of blocks PairScales gathers both
// scales, and Σ w·x over four values is Σ (w + 128)·x − 128·Σ x (VNNI's unsigned-by-signed
// products without taking signs), with −128·Σ x made once per call (`xb`), so that each pair
// takes one VNNI step per activation row and weight row, the activation loads shared by the S
// weight rows; each row's lanes are reduced in registers. Besides the weights it reads the
// activation levels, their sums and the block scales: one activation row's two scales per pair
// spread by a permutation (not `dv`), which leaves the first-level cache to the weights on long
// rows; two or more rows load them spread (`dv`, filled for them), one load in place of a
// permutation per row and pair (guidance's two rows took ~7% less time so). The same integer sums
// and the same float operations as DotQ8_0Avx512 for every weight row, whatever S, so the same
// bits.
template <int M, int S>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma,f16c"))) inline void
DotQ8_0Avx512StreamRows(const uint8_t* const* row, size_t nb, const Activations* a, size_t ahead,
                        float* const* out, size_t out_stride) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i halves = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  __m512 acc[S][M];
  for (int s = 0; s < S; ++s)
    for (int i = 0; i < M; ++i) acc[s][i] = _mm512_setzero_ps();
  const int8_t* xq[M];
  const int32_t* xs[M];
  const float* xd[M];
  for (int i = 0; i < M; ++i) {
    xq[i] = a[i].q.data();
    xs[i] = a[i].xb.data();
    xd[i] = M >= 2 ? a[i].dv.data() : a[i].d.data();
  }
  size_t b = 0;
  // Two pairs per step: from memory, rows of 4096 values took a quarter longer one pair at a
  // time (rows of 1024 the same either way).
#pragma GCC unroll 2
  for (; b + 2 <= nb; b += 2) {
    __m512i wv[S];
    __m512 wd[S];
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
      const uint8_t* pair = row[s] + b * sizeof(BlockQ8_0);
      _mm_prefetch(reinterpret_cast<const char*>(pair) + ahead, _MM_HINT_T0);
      wv[s] = _mm512_xor_si512(
          _mm512_maskz_inserti64x4(
              0xFF,
              _mm512_maskz_broadcast_i64x4(
                  0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pair + 2))),
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pair + 36)), 1),
          flip);
      wd[s] = PairScales(pair);
    }
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
      const __m512i xv = _mm512_loadu_si512(xq[i] + b * kQK);
      const __m512i xb = _mm512_loadu_si512(xs[i] + 8 * b);
      const __m512 d = M >= 2 ? _mm512_loadu_ps(xd[i] + 8 * b)
                              : _mm512_maskz_permutexvar_ps(
                                    0xFFFF, halves,
                                    _mm512_zextps128_ps512(_mm_castsi128_ps(_mm_loadl_epi64(
                                        reinterpret_cast<const __m128i*>(xd[i] + b)))));
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) {
        const __m512i p = _mm512_dpbusd_epi32(xb, wv[s], xv);
        const __m512 scale = _mm512_mul_ps(wd[s], d);
        acc[s][i] =
            _mm512_add_ps(acc[s][i], _mm512_mul_ps(scale, _mm512_maskz_cvtepi32_ps(0xFFFF, p)));
      }
    }
  }
  for (int s = 0; s < S; ++s) {
    for (int i = 0; i < M; ++i) {
      __m256 even = _mm512_maskz_extractf32x8_ps(0xFF, acc[s][i], 0);
      const __m256 odd = _mm512_maskz_extractf32x8_ps(0xFF, acc[s][i], 1);
      if (b < nb) {
        const BlockQ8_0& w = reinterpret_cast<const BlockQ8_0*>(row[s])[b];
        const __m256 s0 = _mm256_set1_ps(_cvtsh_ss(w.d) * a[i].d[b]);
        even = _mm256_add_ps(even, _mm256_mul_ps(s0, BlockDotAvx2(w, a[i].q.data() + b * kQK)));
      }
      out[s][i * out_stride] = Reduce8Avx2(_mm256_add_ps(even, odd));
    }
  }
}

// DotQ8_0Avx512StreamRows for `count` consecutive weight rows of `row_bytes` bytes from `rows`
// against M activation rows at `a`, read as S (1, 2 or 4) streams (ForStreams). Weight row k's
// dot with activation row i goes to out[i · out_stride + k].
template <int M, int S>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma,f16c"), flatten)) void
DotQ8_0Avx512Stream(const uint8_t* rows, size_t row_bytes, size_t count, const Activations* a,
                    size_t ahead, float* out, size_t out_stride) {
  const size_t nb = row_bytes / sizeof(BlockQ8_0);
  ForStreams<S>(rows, row_bytes, count, out,
                [&]<int K>(const uint8_t* const* row, float* const* dst) {
                  DotQ8_0Avx512StreamRows<M, K>(row, nb, a, ahead, dst, out_stride);
                });
}

// DotQ8_0Avx512 on four rows at once, each row by the same operations: the rows share the
// activation loads and scales, and their four accumulator chains overlap. Four rows read side
// by side are four short streams that the hardware prefetcher follows poorly: each step also
// asks for the same place `ahead` bytes further on (the next four rows).
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma,f16c"))) void
DotQ8_0Avx512x4(const BlockQ8_0* const* w, const int8_t* xq, const float* xd, size_t nb,
                size_t ahead, float* out) {
  __m512 acc[4];
  for (int r = 0; r < 4; ++r) acc[r] = _mm512_setzero_ps();
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    const __m512i xv = _mm512_loadu_si512(xq + b * kQK);
    // Σ w·x over four values is Σ (w + 128)·x − 128·Σ x: unsigned (w + 128) suits VNNI's
    // unsigned-by-signed products, and the correction is shared by the four rows.
    const __m512i corr = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(zero, bias, xv));
    const float x0 = xd[b], x1 = xd[b + 1];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const BlockQ8_0* wr = w[r];
      _mm_prefetch(reinterpret_cast<const char*>(wr + b) + ahead, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(wr + b) + ahead + 64, _MM_HINT_T0);
      const __m512i wv = _mm512_maskz_inserti64x4(
          0xFF,
          _mm512_maskz_broadcast_i64x4(
              0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[b].qs))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[b + 1].qs)), 1);
      const __m512i p = _mm512_dpbusd_epi32(corr, _mm512_xor_si512(wv, bias), xv);
      const __m512 scale = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(_cvtsh_ss(wr[b].d) * x0),
                                                _mm512_set1_ps(_cvtsh_ss(wr[b + 1].d) * x1));
      acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(scale, _mm512_maskz_cvtepi32_ps(0xFFFF, p)));
    }
  }
  for (int r = 0; r < 4; ++r) {
    __m256 even = _mm512_maskz_extractf32x8_ps(0xFF, acc[r], 0);
    const __m256 odd = _mm512_maskz_extractf32x8_ps(0xFF, acc[r], 1);
    if (b < nb) {
      const __m256 s0 = _mm256_set1_ps(_cvtsh_ss(w[r][b].d) * xd[b]);
      even = _mm256_add_ps(even, _mm256_mul_ps(s0, BlockDotAvx2(w[r][b], xq + b * kQK)));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(even, odd));
    out[r] = Reduce8(lanes);
  }
}

// The other 32-value formats: each block is unpacked to 32 signed levels and dotted with the
// activations in the eight integer lanes of the q8_0 kernel; formats with an offset m add
// m · (the activation block's sum) into a separate accumulator pair. The SIMD kernels below
// unpack with vector instructions and perform the same float operations.
bool HasOffset(GgmlType type) { return type == GgmlType::kQ4_1 || type == GgmlType::kQ5_1; }

void UnpackSmall(GgmlType type, const uint8_t* row, size_t b, int8_t* q, float* d, float* m) {
  *m = 0;
  switch (type) {
    case GgmlType::kQ4_0:
    case GgmlType::kQ4_1: {
      const bool offset = type == GgmlType::kQ4_1;
      const uint8_t* qs = offset ? reinterpret_cast<const BlockQ4_1*>(row)[b].qs
                                 : reinterpret_cast<const BlockQ4_0*>(row)[b].qs;
      const int zero = offset ? 0 : 8;
      for (size_t j = 0; j < kQK / 2; ++j) {
        q[j] = static_cast<int8_t>((qs[j] & 0xF) - zero);
        q[j + kQK / 2] = static_cast<int8_t>((qs[j] >> 4) - zero);
      }
      if (offset) {
        *d = Fp16ToFp32(reinterpret_cast<const BlockQ4_1*>(row)[b].d);
        *m = Fp16ToFp32(reinterpret_cast<const BlockQ4_1*>(row)[b].m);
      } else {
        *d = Fp16ToFp32(reinterpret_cast<const BlockQ4_0*>(row)[b].d);
      }
      return;
    }
    case GgmlType::kQ5_0:
    case GgmlType::kQ5_1: {
      const bool offset = type == GgmlType::kQ5_1;
      const uint8_t* qs = offset ? reinterpret_cast<const BlockQ5_1*>(row)[b].qs
                                 : reinterpret_cast<const BlockQ5_0*>(row)[b].qs;
      const uint8_t* qhp = offset ? reinterpret_cast<const BlockQ5_1*>(row)[b].qh
                                  : reinterpret_cast<const BlockQ5_0*>(row)[b].qh;
      uint32_t qh;
      std::memcpy(&qh, qhp, 4);
      const int zero = offset ? 0 : 16;
      for (size_t j = 0; j < kQK / 2; ++j) {
        q[j] = static_cast<int8_t>(((qs[j] & 0xF) | (((qh >> j) << 4) & 0x10)) - zero);
        q[j + kQK / 2] = static_cast<int8_t>(((qs[j] >> 4) | ((qh >> (j + 12)) & 0x10)) - zero);
      }
      if (offset) {
        *d = Fp16ToFp32(reinterpret_cast<const BlockQ5_1*>(row)[b].d);
        *m = Fp16ToFp32(reinterpret_cast<const BlockQ5_1*>(row)[b].m);
      } else {
        *d = Fp16ToFp32(reinterpret_cast<const BlockQ5_0*>(row)[b].d);
      }
      return;
    }
    default: {  // q8_1
      const auto& blk = reinterpret_cast<const BlockQ8_1*>(row)[b];
      std::memcpy(q, blk.qs, kQK);
      *d = Fp16ToFp32(blk.d);
      return;
    }
  }
}

float DotSmallScalar(GgmlType type, const uint8_t* row, const Activations& a, size_t nb) {
  float acc[2][8] = {};
  float macc[2] = {};
  const bool offset = HasOffset(type);
  int8_t q[kQK];
  for (size_t b = 0; b < nb; ++b) {
    float d, m;
    UnpackSmall(type, row, b, q, &d, &m);
    const float s = d * a.d[b];
    const int8_t* x = a.q.data() + b * kQK;
    for (int l = 0; l < 8; ++l) {
      int p = 0;
      for (int k = 0; k < 4; ++k) p += q[4 * l + k] * x[4 * l + k];
      acc[b & 1][l] += s * static_cast<float>(p);
    }
    if (offset) macc[b & 1] += m * a.s[b];
  }
  float lanes[8];
  for (int l = 0; l < 8; ++l) lanes[l] = acc[0][l] + acc[1][l];
  return Reduce8(lanes) + (macc[0] + macc[1]);
}

// Lane sums of four products of signed levels `w` with the activations at `xq`.
__attribute__((target("avx2,fma,f16c"))) inline __m256 LaneDotAvx2(__m256i wv, const int8_t* xq) {
  const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
  const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(xv, wv));
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
}

// 0xFF in byte j where bit j of the 32 bits at `p` is set.
__attribute__((target("avx2,fma,f16c"))) inline __m256i BitsToBytes(const uint8_t* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  const __m256i shuffle = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                            0x0101010101010101, 0x0000000000000000);
  __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), shuffle);
  bytes = _mm256_or_si256(bytes, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
  return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// Low nibbles of 16 bytes as values 0..15, then the high nibbles.
__attribute__((target("avx2,fma,f16c"))) inline __m256i Nibbles(const uint8_t* qs) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i mask = _mm_set1_epi8(0x0F);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask),
                          _mm_and_si128(bytes, mask));
}

__attribute__((target("avx2,fma,f16c"))) inline __m256i UnpackSmallAvx2(GgmlType type,
                                                                        const uint8_t* row,
                                                                        size_t b, float* d,
                                                                        float* m) {
  *m = 0;
  switch (type) {
    case GgmlType::kQ4_0: {
      const auto& blk = reinterpret_cast<const BlockQ4_0*>(row)[b];
      *d = _cvtsh_ss(blk.d);
      return _mm256_sub_epi8(Nibbles(blk.qs), _mm256_set1_epi8(8));
    }
    case GgmlType::kQ4_1: {
      const auto& blk = reinterpret_cast<const BlockQ4_1*>(row)[b];
      *d = _cvtsh_ss(blk.d);
      *m = _cvtsh_ss(blk.m);
      return Nibbles(blk.qs);
    }
    case GgmlType::kQ5_0: {
      const auto& blk = reinterpret_cast<const BlockQ5_0*>(row)[b];
      *d = _cvtsh_ss(blk.d);
      const __m256i high = _mm256_and_si256(BitsToBytes(blk.qh), _mm256_set1_epi8(0x10));
      return _mm256_sub_epi8(_mm256_or_si256(Nibbles(blk.qs), high), _mm256_set1_epi8(16));
    }
    case GgmlType::kQ5_1: {
      const auto& blk = reinterpret_cast<const BlockQ5_1*>(row)[b];
      *d = _cvtsh_ss(blk.d);
      *m = _cvtsh_ss(blk.m);
      const __m256i high = _mm256_and_si256(BitsToBytes(blk.qh), _mm256_set1_epi8(0x10));
      return _mm256_or_si256(Nibbles(blk.qs), high);
    }
    default: {
      const auto& blk = reinterpret_cast<const BlockQ8_1*>(row)[b];
      *d = _cvtsh_ss(blk.d);
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qs));
    }
  }
}

template <GgmlType kType>
__attribute__((target("avx2,fma,f16c"))) float DotSmallAvx2(const uint8_t* row,
                                                            const Activations& a, size_t nb) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  float macc[2] = {};
  constexpr bool kOffset = kType == GgmlType::kQ4_1 || kType == GgmlType::kQ5_1;
  const int8_t* xq = a.q.data();
  const float* xd = a.d.data();
  size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    float d0, m0, d1, m1;
    const __m256i q0 = UnpackSmallAvx2(kType, row, b, &d0, &m0);
    const __m256i q1 = UnpackSmallAvx2(kType, row, b + 1, &d1, &m1);
    const __m256 s0 = _mm256_set1_ps(d0 * xd[b]);
    const __m256 s1 = _mm256_set1_ps(d1 * xd[b + 1]);
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(s0, LaneDotAvx2(q0, xq + b * kQK)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(s1, LaneDotAvx2(q1, xq + (b + 1) * kQK)));
    if (kOffset) {
      macc[0] += m0 * a.s[b];
      macc[1] += m1 * a.s[b + 1];
    }
  }
  if (b < nb) {
    float d0, m0;
    const __m256i q0 = UnpackSmallAvx2(kType, row, b, &d0, &m0);
    const __m256 s0 = _mm256_set1_ps(d0 * xd[b]);
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(s0, LaneDotAvx2(q0, xq + b * kQK)));
    if (kOffset) macc[0] += m0 * a.s[b];
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
  return Reduce8(lanes) + (macc[0] + macc[1]);
}

float DotSmallSimd(GgmlType type, const uint8_t* row, const Activations& a, size_t nb) {
  switch (type) {
    case GgmlType::kQ4_0:
      return DotSmallAvx2<GgmlType::kQ4_0>(row, a, nb);
    case GgmlType::kQ4_1:
      return DotSmallAvx2<GgmlType::kQ4_1>(row, a, nb);
    case GgmlType::kQ5_0:
      return DotSmallAvx2<GgmlType::kQ5_0>(row, a, nb);
    case GgmlType::kQ5_1:
      return DotSmallAvx2<GgmlType::kQ5_1>(row, a, nb);
    default:
      return DotSmallAvx2<GgmlType::kQ8_1>(row, a, nb);
  }
}

inline void ScaleMin(const uint8_t* sc, int j, int* s, int* m) {
  if (j < 4) {
    *s = sc[j] & 63;
    *m = sc[j + 4] & 63;
  } else {
    *s = (sc[j + 4] & 0xF) | ((sc[j - 4] >> 6) << 4);
    *m = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4);
  }
}

// K formats: per super-block an exact integer sum of scale × group dot (and of min × group
// sum), then one float step. Integer sums do not depend on their order, so the SIMD kernel
// below gives the same bits as this one.
struct KSums {
  int64_t sumi = 0, sum_mins = 0;
  float d = 0, dmin = 0;
};

inline float KStep(float acc, const KSums& k) {
  return acc + (k.d * static_cast<float>(k.sumi) - k.dmin * static_cast<float>(k.sum_mins));
}

// The scales, mins and super-block factors of a q4_K or q5_K block; sums of mins included.
template <typename Block>
KSums KHeader(const Block& blk, const BlockQ8K& y, int* scales) {
  KSums k;
  for (int j = 0; j < 8; ++j) {
    int m;
    ScaleMin(blk.scales, j, &scales[j], &m);
    k.sum_mins += m * (y.bsums[2 * j] + y.bsums[2 * j + 1]);
  }
  k.d = Fp16ToFp32(blk.d) * y.d;
  k.dmin = Fp16ToFp32(blk.dmin) * y.d;
  return k;
}

float DotKScalar(GgmlType type, const uint8_t* row, const BlockQ8K* y, size_t nb) {
  float acc = 0;
  int8_t q[kQKK];
  for (size_t b = 0; b < nb; ++b) {
    KSums k;
    if (type == GgmlType::kQ6K) {
      const auto& blk = reinterpret_cast<const BlockQ6K*>(row)[b];
      for (size_t h = 0; h < 2; ++h) {
        const uint8_t* ql = blk.ql + 64 * h;
        const uint8_t* qh = blk.qh + 32 * h;
        int8_t* o = q + 128 * h;
        for (int l = 0; l < 32; ++l) {
          o[l + 0] = static_cast<int8_t>(((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32);
          o[l + 32] = static_cast<int8_t>(((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32);
          o[l + 64] = static_cast<int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
          o[l + 96] = static_cast<int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
        }
      }
      for (size_t g = 0; g < kQKK / 16; ++g) {
        int dot = 0;
        for (size_t l = 0; l < 16; ++l) dot += q[g * 16 + l] * y[b].qs[g * 16 + l];
        k.sumi += blk.scales[g] * dot;
      }
      k.d = Fp16ToFp32(blk.d) * y[b].d;
    } else if (type == GgmlType::kQ8K) {
      const auto& blk = reinterpret_cast<const BlockQ8K*>(row)[b];
      for (size_t l = 0; l < kQKK; ++l) k.sumi += blk.qs[l] * y[b].qs[l];
      k.d = blk.d * y[b].d;
    } else {
      const bool five = type == GgmlType::kQ5K;
      int scales[8];
      const uint8_t* qs;
      if (five) {
        const auto& blk = reinterpret_cast<const BlockQ5K*>(row)[b];
        k = KHeader(blk, y[b], scales);
        qs = blk.qs;
      } else {
        const auto& blk = reinterpret_cast<const BlockQ4K*>(row)[b];
        k = KHeader(blk, y[b], scales);
        qs = blk.qs;
      }
      for (int j = 0; j < 8; ++j) {
        const uint8_t* nib = qs + 32 * (j / 2);
        int dot = 0;
        for (int l = 0; l < 32; ++l) {
          int v = (j % 2 == 0) ? (nib[l] & 0xF) : (nib[l] >> 4);
          if (five && (reinterpret_cast<const BlockQ5K*>(row)[b].qh[l] & (1u << j))) v += 16;
          dot += v * y[b].qs[32 * j + l];
        }
        k.sumi += scales[j] * dot;
      }
    }
    acc = KStep(acc, k);
  }
  return acc;
}

__attribute__((target("avx2,fma,f16c"))) inline int64_t HSum32(__m256i v) {
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  int64_t s = 0;
  for (int32_t x : lanes) s += x;
  return s;
}

__attribute__((target("avx2,fma,f16c"))) inline __m256i LoadBytes(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

__attribute__((target("avx2,fma,f16c"))) float DotKAvx2(GgmlType type, const uint8_t* row,
                                                        const BlockQ8K* y, size_t nb) {
  float acc = 0;
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t b = 0; b < nb; ++b) {
    KSums k;
    __m256i sum = _mm256_setzero_si256();  // int32 lanes, exact
    if (type == GgmlType::kQ6K) {
      const auto& blk = reinterpret_cast<const BlockQ6K*>(row)[b];
      const __m256i low2 = _mm256_set1_epi8(3);
      int64_t correction = 0;  // the -32 of every level, as 32 × scale × group sum
      for (int g = 0; g < 16; ++g) correction += blk.scales[g] * y[b].bsums[g];
      for (int h = 0; h < 2; ++h) {
        const __m256i ql0 = LoadBytes(blk.ql + 64 * h);
        const __m256i ql1 = LoadBytes(blk.ql + 64 * h + 32);
        const __m256i qh = LoadBytes(blk.qh + 32 * h);
        const __m256i q[4] = {
            _mm256_or_si256(_mm256_and_si256(ql0, low4),
                            _mm256_slli_epi16(_mm256_and_si256(qh, low2), 4)),
            _mm256_or_si256(_mm256_and_si256(ql1, low4),
                            _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), low2), 4)),
            _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4),
                            _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), low2), 4)),
            _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                            _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), low2), 4)),
        };
        for (int part = 0; part < 4; ++part) {
          const int g = 8 * h + 2 * part;  // two 16-value groups per 32 values
          const __m256i p16 =
              _mm256_maddubs_epi16(q[part], LoadBytes(y[b].qs + 128 * h + 32 * part));
          const __m256i sc =
              _mm256_set_m128i(_mm_set1_epi16(blk.scales[g + 1]), _mm_set1_epi16(blk.scales[g]));
          sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p16, sc));
        }
      }
      k.sumi = HSum32(sum) - 32 * correction;
      k.d = _cvtsh_ss(blk.d) * y[b].d;
    } else if (type == GgmlType::kQ8K) {
      const auto& blk = reinterpret_cast<const BlockQ8K*>(row)[b];
      for (int part = 0; part < 8; ++part) {
        const __m256i w = LoadBytes(blk.qs + 32 * part);
        const __m256i x = LoadBytes(y[b].qs + 32 * part);
        const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(x, w));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p16, ones));
      }
      k.sumi = HSum32(sum);
      k.d = blk.d * y[b].d;
    } else {
      const bool five = type == GgmlType::kQ5K;
      int scales[8];
      const uint8_t* qs;
      __m256i qh = _mm256_setzero_si256();
      if (five) {
        const auto& blk = reinterpret_cast<const BlockQ5K*>(row)[b];
        k = KHeader(blk, y[b], scales);
        qs = blk.qs;
        qh = LoadBytes(blk.qh);
      } else {
        const auto& blk = reinterpret_cast<const BlockQ4K*>(row)[b];
        k = KHeader(blk, y[b], scales);
        qs = blk.qs;
      }
      for (int p = 0; p < 4; ++p) {
        const __m256i bytes = LoadBytes(qs + 32 * p);
        for (int half = 0; half < 2; ++half) {
          const int j = 2 * p + half;
          __m256i v = half == 0 ? _mm256_and_si256(bytes, low4)
                                : _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low4);
          if (five) {
            const __m256i bit = _mm256_set1_epi8(static_cast<char>(1u << j));
            const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(qh, bit), bit);
            v = _mm256_or_si256(v, _mm256_and_si256(set, _mm256_set1_epi8(16)));
          }
          const __m256i p16 = _mm256_maddubs_epi16(v, LoadBytes(y[b].qs + 32 * j));
          sum = _mm256_add_epi32(
              sum, _mm256_madd_epi16(p16, _mm256_set1_epi16(static_cast<int16_t>(scales[j]))));
        }
      }
      k.sumi = HSum32(sum);
    }
    acc = KStep(acc, k);
  }
  return acc;
}

float DotRow(const QMatrix& w, size_t r, const Activations& a) {
  const uint8_t* row = w.row(r);
  switch (w.type()) {
    case GgmlType::kQ8_0: {
      const auto* blocks = reinterpret_cast<const BlockQ8_0*>(row);
      const size_t nb = w.cols() / kQK;
      if (UseAvx512()) return DotQ8_0Avx512(blocks, a, nb);
      return UseAvx2() ? DotQ8_0Avx2(blocks, a.q.data(), a.d.data(), nb)
                       : DotQ8_0Scalar(blocks, a.q.data(), a.d.data(), nb);
    }
    case GgmlType::kQ4K:
    case GgmlType::kQ5K:
    case GgmlType::kQ6K:
    case GgmlType::kQ8K:
      return UseAvx2() ? DotKAvx2(w.type(), row, a.k.data(), w.cols() / kQKK)
                       : DotKScalar(w.type(), row, a.k.data(), w.cols() / kQKK);
    default:
      return UseAvx2() ? DotSmallSimd(w.type(), row, a, w.cols() / kQK)
                       : DotSmallScalar(w.type(), row, a, w.cols() / kQK);
  }
}

// Matrices of at least this many bytes are read as from memory: a model's weights are far
// larger than the caches, and a matrix-vector product reads each of them once per step.
constexpr size_t kStreamedBytes = size_t{1} << 20;
// How far ahead of its reads a streamed row asks for the weights.
constexpr size_t kPrefetchBytes = 4096;

bool Streamed(const QMatrix& w) { return w.rows() * w.row_bytes() >= kStreamedBytes; }

// Rows r .. r + 3 against one activation row. From memory, one row after the other is one
// stream, which the kernel's prefetches run ahead of; four rows side by side would be four
// short streams. In cache, four rows side by side share the activation loads.
void DotRows4(const QMatrix& w, size_t r, const Activations& a, float* out) {
  if (w.type() == GgmlType::kQ8_0 && UseAvx512()) {
    const size_t nb = w.cols() / kQK;
    const BlockQ8_0* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = reinterpret_cast<const BlockQ8_0*>(w.row(r + k));
    if (Streamed(w)) {
      for (int k = 0; k < 4; ++k) out[k] = DotQ8_0Avx512(rows[k], a, nb, kPrefetchBytes);
      return;
    }
    return DotQ8_0Avx512x4(rows, a.q.data(), a.d.data(), nb, 4 * w.row_bytes(), out);
  }
  for (int k = 0; k < 4; ++k) out[k] = DotRow(w, r + k, a);
}

// Activation rows that one pass over a weight row serves at most.
constexpr size_t kMaxSharedRows = 4;

template <int M>
void DotQ8_0SharedRowM(const QMatrix& w, size_t r, const Activations* a, std::span<float> y) {
  const int8_t* xq[M];
  const float* xd[M];
  for (int i = 0; i < M; ++i) {
    xq[i] = a[i].q.data();
    xd[i] = a[i].d.data();
  }
  const uint8_t* row = w.row(r);
  float* dst = &y[r];
  DotQ8_0Avx2StreamRows<M, 1>(&row, w.cols() / kQK, xq, xd, 0, &dst, w.rows());
}

// y[i · rows + r] for weight rows begin .. end and the m (2 .. kMaxSharedRows) activation rows
// at `a` (their `qu` filled), q8_0 weights, reading each weight row once.
void DotQ8_0Avx512FewRows(const QMatrix& w, size_t begin, size_t end, const Activations* a,
                          size_t m, std::span<float> y) {
  const size_t nb = w.cols() / kQK;
  switch (m) {
    case 2:
      return DotQ8_0Avx512FewRows<2>(w.row(0), w.row_bytes(), begin, end, a, nb, y.data(),
                                     w.rows());
    case 3:
      return DotQ8_0Avx512FewRows<3>(w.row(0), w.row_bytes(), begin, end, a, nb, y.data(),
                                     w.rows());
    default:
      return DotQ8_0Avx512FewRows<4>(w.row(0), w.row_bytes(), begin, end, a, nb, y.data(),
                                     w.rows());
  }
}

// How far ahead of its reads each of four concurrent streams asks for the weights (one or two
// streams ask kPrefetchBytes ahead): from memory, four streams 2 KiB ahead read faster than two
// streams 4 KiB ahead, and those faster than one, under AVX-512 and under AVX2 alike (there,
// four streams 4 KiB ahead took up to half as long again as 2 KiB ahead).
constexpr size_t kFourStreamPrefetchBytes = 2048;
// A range is read as several streams only where each stream gets at least this many bytes.
constexpr size_t kMinStreamBytes = 16 << 10;

// Runs stream.template operator()<S>(ahead) over a range of `total` bytes with S the most
// concurrent streams, up to Most (4 or 2), that get kMinStreamBytes each, and `ahead` the
// prefetch distance for S streams.
template <int Most, typename Stream>
void InStreams(size_t total, Stream stream) {
  if (Most >= 4 && total >= 4 * kMinStreamBytes)
    return stream.template operator()<4>(kFourStreamPrefetchBytes);
  if (total >= 2 * kMinStreamBytes) return stream.template operator()<2>(kPrefetchBytes);
  return stream.template operator()<1>(kPrefetchBytes);
}

// The streamed q8_0 kernel of the active level over `count` rows from `rows`, as four concurrent
// streams where the range is long enough, else as fewer. At most two streams for three or four
// activation rows under AVX-512, whose accumulators for four weight rows would not fit the
// registers, and for two or more under AVX2, whose sixteen registers hold fewer accumulators and
// where two activation rows are bound by their arithmetic more than by the memory (from memory
// they took the same time as one stream or two, and longer as four on rows of 1024 values).
template <int M>
void DotQ8_0StreamedM(const uint8_t* rows, size_t bytes, size_t count, const Activations* a,
                      float* out, size_t stride) {
  if (UseAvx512()) {
    return InStreams<(M <= 2 ? 4 : 2)>(count * bytes, [&]<int S>(size_t ahead) {
      DotQ8_0Avx512Stream<M, S>(rows, bytes, count, a, ahead, out, stride);
    });
  }
  InStreams<(M == 1 ? 4 : 2)>(count * bytes, [&]<int S>(size_t ahead) {
    DotQ8_0Avx2Stream<M, S>(rows, bytes, count, a, ahead, out, stride);
  });
}

// y[i · rows + r] for weight rows begin .. end and the m (1 .. kMaxSharedRows) activation rows
// at `a` (under AVX-512 their `xb` filled), q8_0 weights read as from memory: each weight row
// once, the range as a few concurrent streams.
void DotQ8_0Streamed(const QMatrix& w, size_t begin, size_t end, const Activations* a, size_t m,
                     std::span<float> y) {
  const uint8_t* rows = w.row(begin);
  const size_t count = end - begin, bytes = w.row_bytes(), stride = w.rows();
  float* out = y.data() + begin;
  switch (m) {
    case 1:
      return DotQ8_0StreamedM<1>(rows, bytes, count, a, out, stride);
    case 2:
      return DotQ8_0StreamedM<2>(rows, bytes, count, a, out, stride);
    case 3:
      return DotQ8_0StreamedM<3>(rows, bytes, count, a, out, stride);
    default:
      return DotQ8_0StreamedM<4>(rows, bytes, count, a, out, stride);
  }
}

// y[i · rows + r] for the m (2 .. kMaxSharedRows) activation rows at `a`, q8_0 weights, from
// one read of weight row r.
void DotQ8_0SharedRow(const QMatrix& w, size_t r, const Activations* a, size_t m,
                      std::span<float> y) {
  switch (m) {
    case 2:
      return DotQ8_0SharedRowM<2>(w, r, a, y);
    case 3:
      return DotQ8_0SharedRowM<3>(w, r, a, y);
    default:
      return DotQ8_0SharedRowM<4>(w, r, a, y);
  }
}

Error RowError(std::string_view name, GgmlType type, size_t cols) {
  const GgmlTypeInfo info = InfoOf(type);
  return Error::ShapeMismatch("tensor '" + std::string(name) + "' has rows of " +
                              std::to_string(cols) + " values, not a multiple of the " +
                              std::string(info.name) + " block size " +
                              std::to_string(info.block_size));
}

// Row bytes and total bytes of a rows × cols matrix, or the error naming the tensor.
Result<std::pair<size_t, size_t>> Geometry(GgmlType type, size_t rows, size_t cols,
                                           std::string_view name) {
  const GgmlTypeInfo info = InfoOf(type);
  if (!info.quantized) {
    return base::Unexpected(
        Error::Unsupported(std::string(info.name) + " is not a block-quantized type"));
  }
  const auto row_bytes = RowBytes(type, cols);
  if (!row_bytes) return base::Unexpected(RowError(name, type, cols));
  if (rows != 0 && *row_bytes > SIZE_MAX / rows) {
    return base::Unexpected(Error::OutOfMemory("tensor '" + std::string(name) + "' is too large"));
  }
  return std::make_pair(*row_bytes, *row_bytes * rows);
}

Result<std::shared_ptr<uint8_t>> AllocateBlocks(size_t bytes) {
  void* p = ::operator new[](bytes ? bytes : 1, std::align_val_t{64}, std::nothrow);
  if (!p) {
    return base::Unexpected(
        Error::OutOfMemory("cannot allocate " + std::to_string(bytes) + " bytes of blocks"));
  }
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p),
                                  [](uint8_t* q) { ::operator delete[](q, std::align_val_t{64}); });
}

}  // namespace

Result<QMatrix> QMatrix::Quantize(GgmlType type, std::span<const float> values, size_t rows,
                                  size_t cols, std::string_view name) {
  auto geo = Geometry(type, rows, cols, name);
  if (!geo) return base::Unexpected(geo.error());
  if (cols != 0 && values.size() / cols != rows) {
    return base::Unexpected(Error::ShapeMismatch(
        "tensor '" + std::string(name) + "' holds " + std::to_string(values.size()) +
        " values, not " + std::to_string(rows) + " x " + std::to_string(cols)));
  }
  auto buffer = AllocateBlocks(geo->second);
  if (!buffer) return base::Unexpected(buffer.error());
  uint8_t* out = buffer->get();
  const size_t row_bytes = geo->first;
  parallel_for(rows, 16, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      QuantizeRow(type, values.data() + r * cols, out + r * row_bytes, cols);
    }
  });
  QMatrix m;
  m.type_ = type;
  m.rows_ = rows;
  m.cols_ = cols;
  m.row_bytes_ = row_bytes;
  m.data_ = out;
  m.keep_alive_ = std::move(*buffer);
  return m;
}

Result<QMatrix> QMatrix::FromBlocks(GgmlType type, std::span<const uint8_t> blocks, size_t rows,
                                    size_t cols, std::string_view name) {
  auto geo = Geometry(type, rows, cols, name);
  if (!geo) return base::Unexpected(geo.error());
  if (blocks.size() != geo->second) {
    return base::Unexpected(Error::ShapeMismatch(
        "tensor '" + std::string(name) + "' holds " + std::to_string(blocks.size()) +
        " bytes of blocks, not " + std::to_string(geo->second)));
  }
  auto buffer = AllocateBlocks(geo->second);
  if (!buffer) return base::Unexpected(buffer.error());
  if (!blocks.empty()) std::memcpy(buffer->get(), blocks.data(), blocks.size());
  QMatrix m;
  m.type_ = type;
  m.rows_ = rows;
  m.cols_ = cols;
  m.row_bytes_ = geo->first;
  m.data_ = buffer->get();
  m.keep_alive_ = std::move(*buffer);
  return m;
}

Result<QMatrix> QMatrix::Borrow(GgmlType type, const uint8_t* blocks, size_t rows, size_t cols,
                                std::shared_ptr<const void> keep_alive, std::string_view name) {
  auto geo = Geometry(type, rows, cols, name);
  if (!geo) return base::Unexpected(geo.error());
  if (reinterpret_cast<uintptr_t>(blocks) % 4 != 0) {
    return FromBlocks(type, std::span<const uint8_t>(blocks, geo->second), rows, cols, name);
  }
  QMatrix m;
  m.type_ = type;
  m.rows_ = rows;
  m.cols_ = cols;
  m.row_bytes_ = geo->first;
  m.data_ = blocks;
  m.keep_alive_ = std::move(keep_alive);
  return m;
}

Result<std::vector<float>> QMatrix::Dequantize() const {
  std::vector<float> out;
  try {
    out.resize(rows_ * cols_);
  } catch (const std::bad_alloc&) {
    return base::Unexpected(Error::OutOfMemory("cannot dequantize a " + std::to_string(rows_) +
                                               " x " + std::to_string(cols_) + " matrix"));
  }
  for (size_t r = 0; r < rows_; ++r) DequantizeRow(type_, row(r), out.data() + r * cols_, cols_);
  return out;
}

Result<void> MatMul(const QMatrix& w, std::span<const float> x, size_t m, std::span<float> y) {
  if (x.size() != m * w.cols() || y.size() != m * w.rows()) {
    return base::Unexpected(Error::ShapeMismatch(
        "quantized matmul of a " + std::to_string(w.rows()) + " x " + std::to_string(w.cols()) +
        " matrix with " + std::to_string(x.size()) + " inputs into " + std::to_string(y.size()) +
        " outputs for " + std::to_string(m) + " rows"));
  }
  if (m == 0 || w.rows() == 0) return {};
  // Quantized activations live in per-thread buffers that keep their capacity between calls,
  // so a decoding step allocates nothing.
  thread_local std::vector<Activations> scratch;
  // Up to kMaxSharedRows activation rows against a matrix read from memory take the streamed
  // kernel, which under AVX-512 also wants the activations' sums (`xb`), and for two or more rows
  // their spread scales (`dv`). Decided once, so that the sums are made exactly when that kernel
  // runs.
  const bool streamed =
      m <= kMaxSharedRows && w.type() == GgmlType::kQ8_0 && UseAvx2() && Streamed(w);
  try {
    if (scratch.size() < m) scratch.resize(m);
    for (size_t i = 0; i < m; ++i) {
      QuantizeActivations(ActivationTypeFor(w.type()), x.data() + i * w.cols(), w.cols(),
                          &scratch[i]);
      if (streamed && UseAvx512()) {
        SumQ8_0Levels(&scratch[i]);
        if (m >= 2) SpreadQ8_0Scales(&scratch[i]);
      } else if (!streamed && w.type() == GgmlType::kQ8_0 && UseAvx512()) {
        SpreadQ8_0Scales(&scratch[i]);
      }
    }
  } catch (const std::bad_alloc&) {
    return base::Unexpected(
        Error::OutOfMemory("cannot quantize " + std::to_string(m) + " activation rows"));
  }
  const std::vector<Activations>& rows = scratch;
  // Ranges of at least ~64 KiB of weights per activation row, so small products stay on one
  // thread.
  const size_t min_rows = std::max<size_t>(1, (64u << 10) / std::max<size_t>(1, w.row_bytes() * m));
  if (streamed) {
    parallel_for(w.rows(), min_rows, [&](size_t begin, size_t end) {
      DotQ8_0Streamed(w, begin, end, rows.data(), m, y);
    });
    return {};
  }
  if (m >= 2 && m <= kMaxSharedRows && w.type() == GgmlType::kQ8_0 && UseAvx2()) {
    // A few activation rows (guidance's two branches): each weight row is read once for all.
    if (UseAvx512()) {
      for (size_t i = 0; i < m; ++i) OffsetQ8_0Levels(&scratch[i]);
      parallel_for(w.rows(), min_rows, [&](size_t begin, size_t end) {
        DotQ8_0Avx512FewRows(w, begin, end, rows.data(), m, y);
      });
      return {};
    }
    parallel_for(w.rows(), min_rows, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) DotQ8_0SharedRow(w, r, rows.data(), m, y);
    });
    return {};
  }
  parallel_for(w.rows(), min_rows, [&](size_t begin, size_t end) {
    size_t r = begin;
    for (; r + 4 <= end; r += 4)
      for (size_t i = 0; i < m; ++i) DotRows4(w, r, rows[i], &y[i * w.rows() + r]);
    for (; r < end; ++r)
      for (size_t i = 0; i < m; ++i) y[i * w.rows() + r] = DotRow(w, r, rows[i]);
  });
  return {};
}

Result<void> MatVec(const QMatrix& w, std::span<const float> x, std::span<float> y) {
  return MatMul(w, x, 1, y);
}

QuantKernel SetQuantKernelLimit(QuantKernel limit) {
  g_kernel_limit.store(static_cast<int>(limit), std::memory_order_relaxed);
  return ActiveKernel();
}

}  // namespace tensor
