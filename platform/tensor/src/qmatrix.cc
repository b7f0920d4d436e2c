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

// AVX2 with FMA and F16C when the CPU has them. The kernels have no AVX-512 forms: machines
// with it run the AVX2 ones.
QuantKernel BestKernel() {
  static const QuantKernel best = [] {
    // FMA (ECX bit 12) and F16C (bit 29) from CPUID leaf 1: not every compiler names them for
    // __builtin_cpu_supports.
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !__builtin_cpu_supports("avx2") ||
        !(ecx & (1u << 12)) || !(ecx & (1u << 29))) {
      return QuantKernel::kPortable;
    }
    return QuantKernel::kAvx2;
  }();
  return best;
}

QuantKernel ActiveKernel() {
  return static_cast<QuantKernel>(
      std::min(g_kernel_limit.load(std::memory_order_relaxed), static_cast<int>(BestKernel())));
}

bool UseAvx2() { return ActiveKernel() != QuantKernel::kPortable; }

// Activations quantized for one weight format: levels and per-block scales, split out of
// their blocks so the kernels read them with plain loads.
struct Activations {
  GgmlType type = GgmlType::kQ8_0;  // q8_0, q8_1 or q8_K
  std::vector<int8_t> q;            // cols levels (q8_0 and q8_1)
  std::vector<float> d;             // one scale per block (q8_0 and q8_1)
  std::vector<float> s;             // q8_1: d · sum of the block's levels
  std::vector<BlockQ8K> k;          // q8_K blocks
  // q8_0 against q8_0 weights under AVX2: the levels of whole groups of eight blocks in the
  // order of the weights' grouped levels (GroupQ8_0Levels).
  std::vector<int8_t> qg;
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

// q8_0 rows as a QMatrix holds them: each whole run of kGroupBlocks blocks is one group of
// kGroupBytes bytes, the eight blocks' scales first, then eight steps of 32 bytes, step j holding
// levels 4j .. 4j + 3 of each of the eight blocks in turn, so that one load gives four levels of
// every block of the group; blocks past the last whole group keep the GGML layout. A row takes
// as many bytes as in GGML's layout.
constexpr size_t kGroupBlocks = 8;
constexpr size_t kGroupBytes = kGroupBlocks * sizeof(BlockQ8_0);
constexpr size_t kGroupLevels = kGroupBlocks * kQK;
constexpr size_t kGroupScaleBytes = kGroupBlocks * sizeof(uint16_t);

// Where level k of block l of a group lies among the group's levels.
constexpr size_t GroupLevelAt(size_t l, size_t k) { return 32 * (k / 4) + 4 * l + k % 4; }

// Calls move(offset in the grouped row, offset in the GGML row, bytes) for every piece of a
// q8_0 row of `nb` blocks: each block's scale and each four levels of its group, then the
// blocks after the last whole group as one piece.
template <typename Move>
void ForEachGroupedPiece(size_t nb, Move move) {
  const size_t groups = nb / kGroupBlocks;
  for (size_t g = 0; g < groups; ++g) {
    for (size_t l = 0; l < kGroupBlocks; ++l) {
      const size_t group = g * kGroupBytes, block = (g * kGroupBlocks + l) * sizeof(BlockQ8_0);
      move(group + 2 * l, block, 2);
      for (size_t k = 0; k < kQK; k += 4)
        move(group + kGroupScaleBytes + GroupLevelAt(l, k), block + 2 + k, 4);
    }
  }
  const size_t done = groups * kGroupBytes;
  move(done, done, nb * sizeof(BlockQ8_0) - done);
}

// The `nb` GGML q8_0 blocks at `ggml` into the grouped layout at `grouped`; the two do not
// overlap.
void GroupQ8_0Row(const uint8_t* ggml, uint8_t* grouped, size_t nb) {
  ForEachGroupedPiece(
      nb, [&](size_t to, size_t from, size_t n) { std::memcpy(grouped + to, ggml + from, n); });
}

// GroupQ8_0Row undone.
void UngroupQ8_0Row(const uint8_t* grouped, uint8_t* ggml, size_t nb) {
  ForEachGroupedPiece(
      nb, [&](size_t from, size_t to, size_t n) { std::memcpy(ggml + to, grouped + from, n); });
}

// The activation levels of whole groups (`a.q`) in the order of the weights' grouped levels, for
// the vector kernels.
void GroupQ8_0Levels(Activations* a) {
  const size_t groups = a->q.size() / kGroupLevels;
  a->qg.resize(groups * kGroupLevels);
  for (size_t g = 0; g < groups; ++g) {
    const int8_t* x = a->q.data() + g * kGroupLevels;
    int8_t* out = a->qg.data() + g * kGroupLevels;
    for (size_t l = 0; l < kGroupBlocks; ++l)
      for (size_t k = 0; k < kQK; k += 4) std::memcpy(out + GroupLevelAt(l, k), x + l * kQK + k, 4);
  }
}

// Block b's weight scale and exact integer dot with the activation levels `x` of that block,
// the block read from the grouped row.
int BlockDotQ8_0(const uint8_t* row, size_t nb, size_t b, const int8_t* x, uint16_t* d) {
  const size_t grouped = nb / kGroupBlocks * kGroupBlocks;
  int sum = 0;
  if (b < grouped) {
    const uint8_t* group = row + b / kGroupBlocks * kGroupBytes;
    const size_t l = b % kGroupBlocks;
    std::memcpy(d, group + 2 * l, 2);
    const auto* levels = reinterpret_cast<const int8_t*>(group + kGroupScaleBytes);
    for (size_t k = 0; k < kQK; ++k) sum += levels[GroupLevelAt(l, k)] * x[k];
  } else {
    const auto& blk =
        reinterpret_cast<const BlockQ8_0*>(row + grouped * sizeof(BlockQ8_0))[b - grouped];
    *d = blk.d;
    for (size_t k = 0; k < kQK; ++k) sum += blk.qs[k] * x[k];
  }
  return sum;
}

// Adds blocks `from` .. nb - 1 of one grouped q8_0 row into `lanes` as DotQ8_0Scalar does.
void AddQ8_0Blocks(const uint8_t* row, size_t nb, size_t from, const int8_t* xq, const float* xd,
                   float* lanes) {
  for (size_t b = from; b < nb; ++b) {
    uint16_t d;
    const int sum = BlockDotQ8_0(row, nb, b, xq + b * kQK, &d);
    const float s = Fp16ToFp32(d) * xd[b];
    lanes[b % kGroupBlocks] += s * static_cast<float>(sum);
  }
}

// q8_0 · q8_0 for a grouped weight row of `nb` blocks and activation levels `xq` (GGML order)
// with scales `xd`: each block's products summed exactly as integers, times (weight scale ·
// activation scale), added into lane b % 8; the lanes reduced in one fixed order at the end. The
// vector kernel below computes exactly these operations, so both give the same bits.
float DotQ8_0Scalar(const uint8_t* row, const int8_t* xq, const float* xd, size_t nb) {
  float lanes[kGroupBlocks] = {};
  AddQ8_0Blocks(row, nb, 0, xq, xd, lanes);
  return Reduce8(lanes);
}

// A prefetch of the line at `p` that stays where it is written among the steps around it (a
// volatile statement): the compiler moves the intrinsic's prefetches of a fully unrolled loop
// all to its start, and one core's reads from memory then took up to a seventh longer.
inline void PrefetchInPlace(const uint8_t* p) {
  asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(p)));
}

// DotQ8_0Scalar's operations with AVX2 for the S grouped weight rows at `row` (`nb` blocks each)
// against the M activation rows at `a` (their grouped levels made), the weight rows read side by
// side. Per group, each step's load gives four levels of each of the group's eight
// blocks, so a block's integer sum builds up in its own lane over the eight steps, with no
// reduction, and the group's scales d_w · d_x come as one vector: per step and activation row
// one sign, one byte product, one pair sum and one addition. The weight loads and their absolute
// values serve all M activation rows. Blocks past the last whole group take the scalar steps.
// With `ahead`, each step also asks for the weights that many bytes further on, for rows read
// from memory (prefetches never fault). Weight row s's dot with activation row i goes to
// out[s][i · out_stride].
template <int M, int S>
__attribute__((target("avx2,fma,f16c"))) inline void DotQ8_0Avx2Rows(
    const uint8_t* const* row, size_t nb, const Activations* a, size_t ahead, float* const* out,
    size_t out_stride) {
  const int8_t* xg[M];
  for (int i = 0; i < M; ++i) xg[i] = a[i].qg.data();
  const size_t groups = nb / kGroupBlocks;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[S][M];
  for (int s = 0; s < S; ++s)
    for (int i = 0; i < M; ++i) acc[s][i] = _mm256_setzero_ps();
  for (size_t g = 0; g < groups; ++g) {
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
      const uint8_t* group = row[s] + g * kGroupBytes;
      __m256i sum[M];
      for (int i = 0; i < M; ++i) sum[i] = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        // A prefetch per 64 bytes, and one more for the group's last 16.
        if (ahead && (j % 2 == 0 || j == 7)) PrefetchInPlace(group + 32 * j + ahead);
        const __m256i wv =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + kGroupScaleBytes + 32 * j));
        // |w| · (x with w's sign): unsigned × signed byte products, summed in pairs to 16 bits
        // (at most 2·128·127, no saturation: our activations never hold -128), then to 32.
        const __m256i wa = _mm256_sign_epi8(wv, wv);
#pragma GCC unroll 4
        for (int i = 0; i < M; ++i) {
          const __m256i xv = _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(xg[i] + g * kGroupLevels + 32 * j));
          const __m256i p16 = _mm256_maddubs_epi16(wa, _mm256_sign_epi8(xv, wv));
          sum[i] = _mm256_add_epi32(sum[i], _mm256_madd_epi16(p16, ones));
        }
      }
      const __m256 dw = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group)));
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i) {
        const __m256 scale = _mm256_mul_ps(dw, _mm256_loadu_ps(a[i].d.data() + g * kGroupBlocks));
        acc[s][i] = _mm256_add_ps(acc[s][i], _mm256_mul_ps(_mm256_cvtepi32_ps(sum[i]), scale));
      }
    }
  }
  for (int s = 0; s < S; ++s) {
    for (int i = 0; i < M; ++i) {
      alignas(32) float lanes[kGroupBlocks];
      _mm256_store_ps(lanes, acc[s][i]);
      AddQ8_0Blocks(row[s], nb, groups * kGroupBlocks, a[i].q.data(), a[i].d.data(), lanes);
      out[s][i * out_stride] = Reduce8(lanes);
    }
  }
}

// DotQ8_0Avx2Rows for `count` consecutive weight rows of `row_bytes` bytes from `rows` against M
// activation rows at `a`, read as S streams (ForStreams). Weight row k's dot with activation row
// i goes to out[i · out_stride + k].
template <int M, int S>
__attribute__((target("avx2,fma,f16c"), flatten)) void DotQ8_0Avx2Stream(
    const uint8_t* rows, size_t row_bytes, size_t count, const Activations* a, size_t ahead,
    float* out, size_t out_stride) {
  const size_t nb = row_bytes / sizeof(BlockQ8_0);
  ForStreams<S>(rows, row_bytes, count, out,
                [&]<int K>(const uint8_t* const* row, float* const* dst) {
                  DotQ8_0Avx2Rows<M, K>(row, nb, a, ahead, dst, out_stride);
                });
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
      const size_t nb = w.cols() / kQK;
      if (!UseAvx2()) return DotQ8_0Scalar(row, a.q.data(), a.d.data(), nb);
      float out;
      float* dst = &out;
      DotQ8_0Avx2Rows<1, 1>(&row, nb, &a, 0, &dst, 1);
      return out;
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
  if (w.type() == GgmlType::kQ8_0 && UseAvx2()) {
    const size_t nb = w.cols() / kQK;
    const uint8_t* rows[4];
    float* dst[4];
    for (int k = 0; k < 4; ++k) {
      rows[k] = w.row(r + k);
      dst[k] = out + k;
    }
    if (Streamed(w)) {
      for (int k = 0; k < 4; ++k)
        DotQ8_0Avx2Rows<1, 1>(&rows[k], nb, &a, kPrefetchBytes, &dst[k], 1);
      return;
    }
    return DotQ8_0Avx2Rows<1, 4>(rows, nb, &a, 0, dst, 1);
  }
  for (int k = 0; k < 4; ++k) out[k] = DotRow(w, r + k, a);
}

// Activation rows that one pass over a weight row serves at most.
constexpr size_t kMaxSharedRows = 4;

// How far ahead of its reads each of four concurrent streams asks for the weights (one or two
// streams ask kPrefetchBytes ahead): from memory, four streams 2 KiB ahead read faster than two
// streams 4 KiB ahead, and those faster than one.
constexpr size_t kFourStreamPrefetchBytes = 2048;
// A range is read as several streams only where each stream gets at least this many bytes.
constexpr size_t kMinStreamBytes = 16 << 10;

// Runs stream.template operator()<S>(ahead) over a range of `total` bytes with S the most
// concurrent streams, up to Most (4, 2 or 1), that get kMinStreamBytes each, and `ahead` the
// prefetch distance for S streams.
template <int Most, typename Stream>
void InStreams(size_t total, Stream stream) {
  if (Most >= 4 && total >= 4 * kMinStreamBytes)
    return stream.template operator()<4>(kFourStreamPrefetchBytes);
  if (Most >= 2 && total >= 2 * kMinStreamBytes)
    return stream.template operator()<2>(kPrefetchBytes);
  return stream.template operator()<1>(kPrefetchBytes);
}

// y[i · rows + r] for weight rows begin .. end and the m (1 .. kMaxSharedRows) activation rows
// at `a`, q8_0 weights read as from memory: each weight row once, the range as a few concurrent
// streams (one activation row: four; two: two; more: one, whose accumulators would not fit the
// registers for more weight rows).
void DotQ8_0Streamed(const QMatrix& w, size_t begin, size_t end, const Activations* a, size_t m,
                     std::span<float> y) {
  const uint8_t* rows = w.row(begin);
  const size_t count = end - begin, bytes = w.row_bytes(), stride = w.rows();
  float* out = y.data() + begin;
  switch (m) {
    case 1:
      return InStreams<4>(count * bytes, [&]<int S>(size_t ahead) {
        DotQ8_0Avx2Stream<1, S>(rows, bytes, count, a, ahead, out, stride);
      });
    case 2:
      return InStreams<2>(count * bytes, [&]<int S>(size_t ahead) {
        DotQ8_0Avx2Stream<2, S>(rows, bytes, count, a, ahead, out, stride);
      });
    case 3:
      return DotQ8_0Avx2Stream<3, 1>(rows, bytes, count, a, kPrefetchBytes, out, stride);
    default:
      return DotQ8_0Avx2Stream<4, 1>(rows, bytes, count, a, kPrefetchBytes, out, stride);
  }
}

// y[i · rows + r] for the m (2 .. kMaxSharedRows) activation rows at `a`, q8_0 weights, from
// one read of weight row r.
void DotQ8_0SharedRow(const QMatrix& w, size_t r, const Activations* a, size_t m,
                      std::span<float> y) {
  const uint8_t* row = w.row(r);
  const size_t nb = w.cols() / kQK;
  float* dst = &y[r];
  switch (m) {
    case 2:
      return DotQ8_0Avx2Rows<2, 1>(&row, nb, a, 0, &dst, w.rows());
    case 3:
      return DotQ8_0Avx2Rows<3, 1>(&row, nb, a, 0, &dst, w.rows());
    default:
      return DotQ8_0Avx2Rows<4, 1>(&row, nb, a, 0, &dst, w.rows());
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
    // q8_0 rows are quantized into GGML's layout here, then grouped into place.
    std::vector<uint8_t> ggml(type == GgmlType::kQ8_0 ? row_bytes : 0);
    for (size_t r = begin; r < end; ++r) {
      uint8_t* row = out + r * row_bytes;
      QuantizeRow(type, values.data() + r * cols, ggml.empty() ? row : ggml.data(), cols);
      if (!ggml.empty()) GroupQ8_0Row(ggml.data(), row, row_bytes / sizeof(BlockQ8_0));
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
  const size_t row_bytes = geo->first;
  if (type == GgmlType::kQ8_0) {
    parallel_for(rows, 16, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) {
        GroupQ8_0Row(blocks.data() + r * row_bytes, buffer->get() + r * row_bytes,
                     row_bytes / sizeof(BlockQ8_0));
      }
    });
  } else if (!blocks.empty()) {
    std::memcpy(buffer->get(), blocks.data(), blocks.size());
  }
  QMatrix m;
  m.type_ = type;
  m.rows_ = rows;
  m.cols_ = cols;
  m.row_bytes_ = row_bytes;
  m.data_ = buffer->get();
  m.keep_alive_ = std::move(*buffer);
  return m;
}

Result<QMatrix> QMatrix::Borrow(GgmlType type, const uint8_t* blocks, size_t rows, size_t cols,
                                std::shared_ptr<const void> keep_alive, std::string_view name) {
  auto geo = Geometry(type, rows, cols, name);
  if (!geo) return base::Unexpected(geo.error());
  // q8_0 blocks are regrouped, so they are copied.
  if (reinterpret_cast<uintptr_t>(blocks) % 4 != 0 || type == GgmlType::kQ8_0) {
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

QMatrix QMatrix::OverCopy(const QMatrix& like, const uint8_t* data,
                          std::shared_ptr<const void> keep_alive) {
  QMatrix m = like;
  m.data_ = data;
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
  std::vector<uint8_t> ggml(type_ == GgmlType::kQ8_0 ? row_bytes_ : 0);
  for (size_t r = 0; r < rows_; ++r) {
    const uint8_t* blocks = row(r);
    if (type_ == GgmlType::kQ8_0) {
      UngroupQ8_0Row(blocks, ggml.data(), row_bytes_ / sizeof(BlockQ8_0));
      blocks = ggml.data();
    }
    DequantizeRow(type_, blocks, out.data() + r * cols_, cols_);
  }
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
  // Up to kMaxSharedRows activation rows against a q8_0 matrix read from memory take the
  // streamed kernel.
  const bool q8_0 = w.type() == GgmlType::kQ8_0 && UseAvx2();
  const bool streamed = m <= kMaxSharedRows && q8_0 && Streamed(w);
  try {
    if (scratch.size() < m) scratch.resize(m);
    for (size_t i = 0; i < m; ++i) {
      QuantizeActivations(ActivationTypeFor(w.type()), x.data() + i * w.cols(), w.cols(),
                          &scratch[i]);
      if (q8_0) GroupQ8_0Levels(&scratch[i]);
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
  if (m >= 2 && m <= kMaxSharedRows && q8_0) {
    // A few activation rows (guidance's two branches): each weight row is read once for all.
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

const char* QuantKernelIsa() { return UseAvx2() ? "AVX2" : "portable"; }

}  // namespace tensor
