#include "conv_transpose_pairs.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// Inputs shorter than this many steps run faster through the plain products: with few pairs the
// products stream their weights (half as many again as the plain form's) rather than compute.
// Measured at one thread: 16 steps gain 15-20% on weights of 0.6-6 MiB, 8 steps lose; weights
// read from memory (tens of MiB) need about 32.
constexpr std::size_t kMinSteps = 16;

// Pairs are taken a block at a time, so that a block's transformed inputs and products stay in
// the core's cache between the passes: about this many floats of them, but never fewer pairs
// than kMinBlock, below which the products would read their weights more often than they
// compute with them.
constexpr std::size_t kBlockFloats = std::size_t{1} << 17;
constexpr std::size_t kMinBlock = 48;

// One block of groups [m0, m0 + count) of batch entry b, G output blocks per group: product t's
// row for group m at data + t · size + (m − m0) · width.
struct Block {
  const float* data;
  std::size_t size, width, m0, count, cout, len, b;
};

// Output block `phase` of its group, lanes j < s, from the group's products p (product t at
// p + t · size): dst[j] = that sum.
template <std::size_t G>
inline void SumBlock(const float* p, std::size_t size, std::size_t phase, std::size_t s,
                     float* dst) {
  const float *m0 = p, *m1 = p + size, *m2 = p + 2 * size;
  for (std::size_t j = 0; j < s; ++j) {
    float v;
    if constexpr (G == 2) {
      v = phase == 0 ? m0[j] + m1[j] : m1[j] + m2[j];
    } else {
      const float* m3 = p + 3 * size;
      v = phase == 0   ? m0[j] + (m1[j] + m2[j])
          : phase == 1 ? m1[j] - m2[j]
                       : (m1[j] + m2[j]) + m3[j];
    }
    dst[j] = v;
  }
}

// All G output blocks of a group, lanes j < S, from its products p (product t at p + t · size),
// with the bias, into dst[0, G · S): the same sums as SumBlock's, so the same bits.
template <std::size_t G, std::size_t S>
inline void GroupBlocks(const float* p, std::size_t size, const float* bias, float* dst) {
  float v[G * S];
  const float *m0 = p, *m1 = p + size, *m2 = p + 2 * size;
  if constexpr (G == 2) {
    for (std::size_t j = 0; j < S; ++j) {
      v[j] = m0[j] + m1[j];
      v[S + j] = m1[j] + m2[j];
    }
  } else {
    const float* m3 = p + 3 * size;
    for (std::size_t j = 0; j < S; ++j) {
      const float both = m1[j] + m2[j];
      v[j] = m0[j] + both;
      v[S + j] = m1[j] - m2[j];
      v[2 * S + j] = both + m3[j];
    }
  }
  if (bias)
    for (std::size_t j = 0; j < G * S; ++j) v[j] += *bias;
  std::memcpy(dst, v, sizeof v);
}

// Channels of the output pass taken together: their products of a group fill whole cache lines
// (and whole vectors), and their output rows stay few.
constexpr std::size_t kChannels = 16;

// The vector form of GroupBlocks for up to kChannels channels side by side: with the products'
// columns c · S + j of those channels in S vectors per product, block p's values of all of them
// are S vectors (the same sums, lane by lane, so the same bits), and each channel's G · S samples
// are gathered from them by permutes into whole runs stored straight to its row.
template <std::size_t G, std::size_t S>
struct GroupLanes {
  static constexpr std::size_t kRun = G * S;                // samples a channel gets per group
  static constexpr std::size_t kChunks = (kRun + 15) / 16;  // vectors of them
  // Lane l of chunk q holds run sample 16q + l: block (16q + l) / S, tap (16q + l) % S.
  static constexpr unsigned short Mask(std::size_t q, std::size_t p) {
    unsigned short m = 0;
    for (std::size_t l = 0; l < 16; ++l) {
      const std::size_t at = 16 * q + l;
      if (at < kRun && at / S == p) m = static_cast<unsigned short>(m | (1u << l));
    }
    return m;
  }
  static constexpr unsigned short StoreMask(std::size_t q) {
    const std::size_t n = std::min<std::size_t>(16, kRun - 16 * q);
    return static_cast<unsigned short>((1u << n) - 1u);
  }
  // Channel ch's taps lie at ch · S .. ch · S + S − 1 of each block's values: from vector
  // ch · S / 16 on, at most two vectors; the permute's index of a lane within those two.
  static constexpr int Index(std::size_t ch, std::size_t q, std::size_t l) {
    const std::size_t at = 16 * q + l;
    return at < kRun ? static_cast<int>(ch * S % 16 + at % S) : 0;
  }
};

// Chunk q of channel Ch's run: each block's lanes permuted out of the (at most two) vectors
// holding the channel's taps, then blended together.
template <std::size_t G, std::size_t S, std::size_t Ch, std::size_t Q>
__attribute__((target("avx512f"), always_inline)) inline __m512 RunChunk(const __m512 (&v)[G][S]) {
  using L = GroupLanes<G, S>;
  constexpr std::size_t z = Ch * S / 16, z1 = z + 1 < S ? z + 1 : z;
  // The blocks the chunk's lanes come from: at most three, as a chunk is 16 lanes.
  constexpr std::size_t pa = 16 * Q / S, pb = (std::min(16 * Q + 16, L::kRun) - 1) / S;
  const __m512i index = _mm512_setr_epi32(
      L::Index(Ch, Q, 0), L::Index(Ch, Q, 1), L::Index(Ch, Q, 2), L::Index(Ch, Q, 3),
      L::Index(Ch, Q, 4), L::Index(Ch, Q, 5), L::Index(Ch, Q, 6), L::Index(Ch, Q, 7),
      L::Index(Ch, Q, 8), L::Index(Ch, Q, 9), L::Index(Ch, Q, 10), L::Index(Ch, Q, 11),
      L::Index(Ch, Q, 12), L::Index(Ch, Q, 13), L::Index(Ch, Q, 14), L::Index(Ch, Q, 15));
  __m512 r = _mm512_permutex2var_ps(v[pa][z], index, v[pa][z1]);
  if constexpr (pa + 1 <= pb)
    r = _mm512_mask_blend_ps(L::Mask(Q, pa + 1), r,
                             _mm512_permutex2var_ps(v[pa + 1][z], index, v[pa + 1][z1]));
  if constexpr (pa + 2 <= pb)
    r = _mm512_mask_blend_ps(L::Mask(Q, pa + 2), r,
                             _mm512_permutex2var_ps(v[pa + 2][z], index, v[pa + 2][z1]));
  static_assert(pb < pa + 3 && pb < G);
  return r;
}

// Channel Ch's run of the group (when Ch < channels), with the bias, to its row at dst.
template <std::size_t G, std::size_t S, std::size_t Ch>
__attribute__((target("avx512f"), always_inline)) inline void StoreChannel(const __m512 (&v)[G][S],
                                                                           const float* bias,
                                                                           std::size_t channels,
                                                                           float* rows,
                                                                           std::size_t row_len) {
  if (Ch >= channels) return;
  using L = GroupLanes<G, S>;
  float* const dst = rows + Ch * row_len;
  // The row's run eight groups on, asked for to be written: the lines the stores will take
  // ownership of arrive before them.
  __builtin_prefetch(dst + 8 * L::kRun, 1, 3);
  __m512 r = RunChunk<G, S, Ch, 0>(v);
  if (bias) r = _mm512_add_ps(r, _mm512_set1_ps(bias[Ch]));
  _mm512_mask_storeu_ps(dst, L::StoreMask(0), r);
  if constexpr (L::kChunks > 1) {
    static_assert(L::kChunks == 2);
    __m512 r1 = RunChunk<G, S, Ch, 1>(v);
    if (bias) r1 = _mm512_add_ps(r1, _mm512_set1_ps(bias[Ch]));
    _mm512_mask_storeu_ps(dst + 16, L::StoreMask(1), r1);
  }
}

template <std::size_t G, std::size_t S, std::size_t... Ch>
__attribute__((target("avx512f"), always_inline)) inline void StoreChannels(
    const __m512 (&v)[G][S], const float* bias, std::size_t channels, float* rows,
    std::size_t row_len, std::index_sequence<Ch...>) {
  (StoreChannel<G, S, Ch>(v, bias, channels, rows, row_len), ...);
}

// Whole groups [m_lo, m_hi) of the block, for `channels` ≤ kChannels channels from c: the same
// values as GroupBlocks<G, S> for each (channel, group).
template <std::size_t G, std::size_t S>
__attribute__((target("avx512f,prfchw"))) void WholeGroupsAvx512(const Block& bl, std::size_t c,
                                                                 std::size_t channels,
                                                                 std::size_t m_lo, std::size_t m_hi,
                                                                 const PairsOut& to) {
  __mmask16 load[S];
  for (std::size_t z = 0; z < S; ++z) {
    const std::size_t valid =
        channels * S > 16 * z ? std::min<std::size_t>(16, channels * S - 16 * z) : 0;
    load[z] = static_cast<__mmask16>((1u << valid) - 1u);
  }
  const float* bias = to.bias ? to.bias + c : nullptr;
  float* rows = to.out + (bl.b * bl.cout + c) * to.out_len;
  for (std::size_t m = m_lo; m < m_hi; ++m) {
    const float* p = bl.data + (m - bl.m0) * bl.width + c * S;
    __m512 v[G][S];
    for (std::size_t z = 0; z < S; ++z) {
      const __m512 m0 = _mm512_maskz_loadu_ps(load[z], p + 16 * z);
      const __m512 m1 = _mm512_maskz_loadu_ps(load[z], p + bl.size + 16 * z);
      const __m512 m2 = _mm512_maskz_loadu_ps(load[z], p + 2 * bl.size + 16 * z);
      if constexpr (G == 2) {
        v[0][z] = _mm512_add_ps(m0, m1);
        v[1][z] = _mm512_add_ps(m1, m2);
      } else {
        const __m512 m3 = _mm512_maskz_loadu_ps(load[z], p + 3 * bl.size + 16 * z);
        const __m512 both = _mm512_add_ps(m1, m2);
        v[0][z] = _mm512_add_ps(m0, both);
        v[1][z] = _mm512_sub_ps(m1, m2);
        v[2][z] = _mm512_add_ps(both, m3);
      }
    }
    StoreChannels<G, S>(v, bias, channels, rows + G * m * S, to.out_len,
                        std::make_index_sequence<kChannels>());
  }
}

// The first S (4 to 8) lanes of v to dst.
template <std::size_t S>
__attribute__((target("avx2"), always_inline)) inline void StoreFirst(float* dst, __m256 v) {
  static_assert(S >= 4 && S <= 8);
  if constexpr (S == 8) {
    _mm256_storeu_ps(dst, v);
  } else {
    _mm_storeu_ps(dst, _mm256_castps256_ps128(v));
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    if constexpr (S == 5) _mm_store_ss(dst + 4, hi);
    if constexpr (S >= 6) _mm_storel_pi(reinterpret_cast<__m64*>(dst + 4), hi);
    if constexpr (S == 7) _mm_store_ss(dst + 6, _mm_movehl_ps(hi, hi));
  }
}

// Whole groups [m_lo, m_hi) of the block, for `channels` channels from c, a channel's G blocks at
// a time: each product's taps of the channel in one vector of 8 lanes (the first S its own, the
// rest the next channel's, or padding past the products), the same sums as GroupBlocks<G, S>
// lane by lane, so the same bits. Each block is stored whole, its spare lanes over the start of
// the next block, which that block's store then overwrites; the last block stores S lanes only.
template <std::size_t G, std::size_t S>
__attribute__((target("avx2,prfchw"))) void WholeGroupsAvx2(const Block& bl, std::size_t c,
                                                            std::size_t channels, std::size_t m_lo,
                                                            std::size_t m_hi, const PairsOut& to) {
  static_assert(S >= 4 && S <= 8);  // spare lanes (8 − S) within the next block
  float* const rows = to.out + (bl.b * bl.cout + c) * to.out_len;
  for (std::size_t m = m_lo; m < m_hi; ++m) {
    const float* p = bl.data + (m - bl.m0) * bl.width + c * S;
    float* dst = rows + G * m * S;
    for (std::size_t ch = 0; ch < channels; ++ch, p += S, dst += to.out_len) {
      // The row's run eight groups on, asked for to be written (see StoreChannel): the output
      // is larger than the L2 cache, and the rows are many streams of short runs.
      __builtin_prefetch(dst + 8 * G * S, 1, 3);
      const __m256 m0 = _mm256_loadu_ps(p), m1 = _mm256_loadu_ps(p + bl.size);
      const __m256 m2 = _mm256_loadu_ps(p + 2 * bl.size);
      __m256 v[G];
      if constexpr (G == 2) {
        v[0] = _mm256_add_ps(m0, m1);
        v[1] = _mm256_add_ps(m1, m2);
      } else {
        const __m256 m3 = _mm256_loadu_ps(p + 3 * bl.size);
        const __m256 both = _mm256_add_ps(m1, m2);
        v[0] = _mm256_add_ps(m0, both);
        v[1] = _mm256_sub_ps(m1, m2);
        v[2] = _mm256_add_ps(both, m3);
      }
      if (to.bias) {
        const __m256 bias = _mm256_set1_ps(to.bias[c + ch]);
        for (std::size_t i = 0; i < G; ++i) v[i] = _mm256_add_ps(v[i], bias);
      }
      for (std::size_t i = 0; i + 1 < G; ++i) _mm256_storeu_ps(dst + i * S, v[i]);
      StoreFirst<S>(dst + (G - 1) * S, v[G - 1]);
    }
  }
}

// Output rows of channels [c0, c1) of the block's batch entry, stride s (S when not 0), over the
// output blocks its groups make: output block k sums the products of group k / G as its place
// k % G says, then gets the bias, the overlap (k = 0) and, as a tail, the bias taken out again
// (k = L). Group by group over the rows, so that the products are read once, in order, and each
// row gets the group's blocks as one run of G · s samples. The whole groups (all G blocks in
// `out`, none with the overlap) take the vector form of `isa` where there is one.
template <std::size_t G, std::size_t S>
void FinishRows(const Block& bl, std::size_t s_any, std::size_t c0, std::size_t c1,
                const PairsOut& to, kernels::Isa isa) {
  const std::size_t s = S ? S : s_any, len = bl.len;
  // Groups whose blocks are all whole: from the first (the second with an overlap) to the last
  // whose blocks all lie before the tail.
  const std::size_t first = to.overlap ? 1 : 0, last = (to.tail ? len : len + 1) / G;
  const std::size_t m_end = bl.m0 + bl.count;
  const std::size_t lo = std::clamp(first, bl.m0, m_end), hi = std::clamp(last, lo, m_end);
  for (std::size_t g = c0; g < c1; g += kChannels) {
    const std::size_t g1 = std::min(c1, g + kChannels);
    for (std::size_t m = bl.m0; m < m_end; ++m) {
      const float* row = bl.data + (m - bl.m0) * bl.width;
      const std::size_t k0 = G * m, k1 = std::min(k0 + G, len + 1);
      if constexpr (S > 0) {
        if (m == lo && lo < hi) {
          if (isa == kernels::Isa::kAvx512) {
            WholeGroupsAvx512<G, S>(bl, g, g1 - g, lo, hi, to);
          } else if (S >= 4 && isa == kernels::Isa::kAvx2) {
            if constexpr (S >= 4) WholeGroupsAvx2<G, S>(bl, g, g1 - g, lo, hi, to);
          } else {
            for (std::size_t mw = lo; mw < hi; ++mw)
              for (std::size_t c = g; c < g1; ++c)
                GroupBlocks<G, S>(bl.data + (mw - bl.m0) * bl.width + c * s, bl.size,
                                  to.bias ? to.bias + c : nullptr,
                                  to.out + (bl.b * bl.cout + c) * to.out_len + G * mw * s);
          }
          m = hi - 1;
          continue;
        }
      }
      for (std::size_t k = k0; k < k1; ++k) {
        const bool tail = k == len && to.tail;
        for (std::size_t c = g; c < g1; ++c) {
          const std::size_t r = bl.b * bl.cout + c;
          float* dst = tail ? to.tail + r * s : to.out + r * to.out_len + k * s;
          SumBlock<G>(row + c * s, bl.size, k - k0, s, dst);
          if (to.bias)
            for (std::size_t j = 0; j < s; ++j) dst[j] += to.bias[c];
          if (k == 0 && to.overlap)
            for (std::size_t j = 0; j < s; ++j) dst[j] += to.overlap[r * s + j];
          if (tail && to.bias)
            for (std::size_t j = 0; j < s; ++j) dst[j] -= to.bias[c];
        }
      }
    }
  }
}

// FinishRows for stride s, with the strides the codec takes (and a few more) known.
template <std::size_t G>
void FinishRowsAnyStride(const Block& bl, std::size_t s, std::size_t c0, std::size_t c1,
                         const PairsOut& to, kernels::Isa isa) {
  using Fn =
      void (*)(const Block&, std::size_t, std::size_t, std::size_t, const PairsOut&, kernels::Isa);
  static constexpr Fn kByStride[] = {FinishRows<G, 0>, FinishRows<G, 1>, FinishRows<G, 2>,
                                     FinishRows<G, 3>, FinishRows<G, 4>, FinishRows<G, 5>,
                                     FinishRows<G, 6>, FinishRows<G, 7>, FinishRows<G, 8>};
  (s < std::size(kByStride) ? kByStride[s] : FinishRows<G, 0>)(bl, s, c0, c1, to, isa);
}

// The transformed inputs of three-block groups whose inputs all lie in the row, 16 at a time,
// for the first 16 · ⌊n / 16⌋ of n such groups: group m's inputs are x[3m .. 3m + 3], the
// step before its first block to its last; the next row's at x + next_row. Returns the groups
// done. The same differences and sums as TransformRow's, lane by lane, so the same bits.
__attribute__((target("avx512f"))) std::size_t TripleInputsAvx512(const float* x, std::size_t n,
                                                                  std::size_t next_row, float* u0,
                                                                  float* u1, float* u2, float* u3) {
  // Samples 3l + r (r = 0, 1, 2) of 48: those of the first two vectors, then of the third.
  const __m512i first0 = _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0);
  const __m512i first1 = _mm512_setr_epi32(1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0);
  const __m512i first2 = _mm512_setr_epi32(2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 0, 0, 0, 0, 0);
  const __m512i third0 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29);
  const __m512i third1 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30);
  const __m512i third2 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31);
  // Phase 0 moved on by one group: its lanes 1 to 15, then sample 48.
  const __m512i next = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  std::size_t m = 0;
  for (; m + 16 <= n; m += 16) {
    const float* p = x + 3 * m;
    // The same samples of the next row, asked for a row ahead: each row's piece is a short
    // stream the hardware's prefetcher would start on late.
    for (std::size_t line = 0; line < 48; line += 16)
      _mm_prefetch(reinterpret_cast<const char*>(p + next_row + line), _MM_HINT_T0);
    const __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16), c = _mm512_loadu_ps(p + 32);
    const __m512 d0 = _mm512_permutex2var_ps(_mm512_permutex2var_ps(a, first0, b), third0, c);
    const __m512 d1 = _mm512_permutex2var_ps(_mm512_permutex2var_ps(a, first1, b), third1, c);
    const __m512 d2 = _mm512_permutex2var_ps(_mm512_permutex2var_ps(a, first2, b), third2, c);
    const __m512 d3 = _mm512_permutex2var_ps(d0, next, _mm512_set1_ps(p[48]));
    _mm512_storeu_ps(u0 + m, _mm512_sub_ps(d0, d2));
    _mm512_storeu_ps(u1 + m, _mm512_add_ps(d1, d2));
    _mm512_storeu_ps(u2 + m, _mm512_sub_ps(d2, d1));
    _mm512_storeu_ps(u3 + m, _mm512_sub_ps(d3, d1));
  }
  return m;
}

// TripleInputsAvx512 at AVX2, 8 groups at a time: each of the group's first three inputs is
// blended out of the three vectors of its 24 samples and permuted into order; the fourth is the
// first moved on by one group. The same differences and sums, so the same bits.
__attribute__((target("avx2"))) std::size_t TripleInputsAvx2(const float* x, std::size_t n,
                                                             std::size_t next_row, float* u0,
                                                             float* u1, float* u2, float* u3) {
  // Input r (r = 0, 1, 2) of the 8 groups, samples 3l + r: in lanes ≡ r (mod 3) of the first
  // vector, ≡ r − 8 of the second and ≡ r − 16 of the third; blended, then put in order by these.
  const __m256i order0 = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i order1 = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i order2 = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  std::size_t m = 0;
  for (; m + 8 <= n; m += 8) {
    const float* p = x + 3 * m;
    // The same samples of the next row, asked for a row ahead (see TripleInputsAvx512).
    _mm_prefetch(reinterpret_cast<const char*>(p + next_row), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + next_row + 16), _MM_HINT_T0);
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8), c = _mm256_loadu_ps(p + 16);
    const __m256 d0 =
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24), order0);
    const __m256 d1 =
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49), order1);
    const __m256 d2 =
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92), order2);
    const __m256 d3 =
        _mm256_blend_ps(_mm256_permutevar8x32_ps(d0, next), _mm256_broadcast_ss(p + 24), 0x80);
    _mm256_storeu_ps(u0 + m, _mm256_sub_ps(d0, d2));
    _mm256_storeu_ps(u1 + m, _mm256_add_ps(d1, d2));
    _mm256_storeu_ps(u2 + m, _mm256_sub_ps(d2, d1));
    _mm256_storeu_ps(u3 + m, _mm256_sub_ps(d3, d1));
  }
  return m;
}

// The transformed inputs of groups [m0, m0 + count) of one input row x of `len` steps, G output
// blocks per group: with d_i = x[G · (m0 + m) − 1 + i] (steps outside the row taken as zero),
// u[t][m] is the group's input to product t (see the header). Three-block groups within the row
// take the vector form of `isa`.
template <std::size_t G>
void TransformRow(const float* __restrict x, std::size_t len, std::size_t m0, std::size_t count,
                  float* const* u, kernels::Isa isa) {
  float* __restrict u0 = u[0];
  float* __restrict u1 = u[1];
  float* __restrict u2 = u[2];
  float* __restrict u3 = u[G == 3 ? 3 : 2];
  auto one = [&](std::size_t m, float d0, float d1, float d2, float d3) {
    if constexpr (G == 2) {
      (void)d3;
      u0[m] = d0 - d1;
      u1[m] = d1 + d1;
      u2[m] = d2 - d1;
    } else {
      u0[m] = d0 - d2;
      u1[m] = d1 + d2;
      u2[m] = d2 - d1;
      u3[m] = d3 - d1;
    }
  };
  auto at = [&](std::size_t t) { return t < len ? x[t] : 0.0f; };
  auto edge = [&](std::size_t m) {
    const std::size_t t = G * (m0 + m);
    one(m, t > 0 ? x[t - 1] : 0.0f, at(t), at(t + 1), G == 3 ? at(t + 2) : 0.0f);
  };
  // Groups whose inputs all lie in the row: m0 + m from 1 to (len − G) / G.
  const std::size_t lo = m0 == 0 ? 1 : 0;
  const std::size_t last = len >= G ? (len - G) / G : 0;
  const std::size_t hi = last >= m0 ? std::min(count, last - m0 + 1) : 0;
  std::size_t m = 0;
  for (; m < std::min(lo, count); ++m) edge(m);
  if constexpr (G == 3) {
    if (isa == kernels::Isa::kAvx512 && m < hi)
      m += TripleInputsAvx512(x + G * (m0 + m) - 1, hi - m, len, u0 + m, u1 + m, u2 + m, u3 + m);
    if (isa == kernels::Isa::kAvx2 && m < hi)
      m += TripleInputsAvx2(x + G * (m0 + m) - 1, hi - m, len, u0 + m, u1 + m, u2 + m, u3 + m);
  }
  for (; m < hi; ++m) {
    const std::size_t t = G * (m0 + m) - 1;
    one(m, x[t], x[t + 1], x[t + 2], G == 3 ? x[t + 3] : 0.0f);
  }
  for (; m < count; ++m) edge(m);
}

// Inputs from this many steps on take three blocks per group, shorter ones two. Three blocks
// take a ninth fewer multiplications but four weights where two blocks take three, which loses
// while the products stream their weights: measured at one thread on 3 MiB of weights, 16 steps
// lose 20-30% in the products and 64 steps gain 17%.
constexpr std::size_t kTripleSteps = 32;

std::atomic<std::size_t> forced_group{0};

}  // namespace

ConvTransposePairs::ConvTransposePairs(std::size_t cin, std::size_t cout, std::size_t stride,
                                       const float* w)
    : cin_(cin), cout_(cout), stride_(stride) {
  const std::size_t s = stride, n = s * cout, kernel = 2 * s;
  plain_.resize(4 * n * cin);
  for (std::size_t i = 0; i < cin; ++i)
    for (std::size_t c = 0; c < cout; ++c)
      for (std::size_t j = 0; j < s; ++j) {
        const float* tap = w + (i * cout + c) * kernel + j;
        const double a = tap[0], b = tap[s];
        const double t[] = {b, 0.5 * (a + b), 0.5 * (b - a), a};
        for (std::size_t p = 0; p < 4; ++p)
          plain_[(p * n + c * s + j) * cin + i] = static_cast<float>(t[p]);
      }
  packed_.reserve(4);
  for (std::size_t t = 0; t < 4; ++t)
    packed_.push_back(kernels::PackedB::Pack(n, cin, {plain_.data() + t * n * cin, cin, 1}));
}

void ConvTransposePairs::SetGroupForTesting(std::size_t group) {
  forced_group.store(group, std::memory_order_relaxed);
}

bool ConvTransposePairs::Gains(std::size_t len) { return len >= kMinSteps; }

bool ConvTransposePairs::Suits(const float* x, std::size_t n) {
  return kernels::LargestMagnitudeBits(x, n) < kernels::kMixLimitBits;
}

void ConvTransposePairs::Run(std::size_t batch, std::size_t len, const float* x,
                             const PairsOut& to) const {
  const std::size_t s = stride_, cin = cin_, cout = cout_, n = s * cout;
  const std::size_t forced = forced_group.load(std::memory_order_relaxed);
  const std::size_t g = forced ? forced : len >= kTripleSteps ? 3 : 2;
  const std::size_t products = g + 1, groups = (len + g) / g;
  const kernels::Isa isa = kernels::ActiveIsa();
  // The weights of the products: two blocks skip ½(B − A).
  const std::size_t weight_of[2][4] = {{0, 1, 3, 3}, {0, 1, 2, 3}};
  const std::size_t block = std::max(kMinBlock, kBlockFloats / (products * (cin + n)) / 12 * 12);
  const std::size_t most = std::min(groups, block + block / 2);  // groups in a block, at most
  // u: a block's transformed inputs, product t's input channel i's group m0 + m at
  // t · u_size + i · count + m; prod: its products, and a vector's floats after them, which
  // WholeGroupsAvx2 reads past the last channel. Kept per thread, so that a streaming caller's
  // steps reuse them; the pool's workers read them only inside this call.
  thread_local std::vector<float> scratch;
  const std::size_t u_size = cin * most, m_size = most * n;
  const std::size_t floats = products * (u_size + m_size) + 8;
  if (scratch.size() < floats) scratch.resize(floats);
  float* const u = scratch.data();
  float* const prod = u + products * u_size;
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t m0 = 0, count = 0; m0 < groups; m0 += count) {
      // The last block takes what is left when less than half a block would follow it, so that
      // no block is a few groups reading the whole weight.
      count = groups - m0 < block + block / 2 ? groups - m0 : block;
      parallel_for(
          cin, std::max<std::size_t>(1, 16384 / count), [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
              float* const rows[] = {u + i * count, u + u_size + i * count,
                                     u + 2 * u_size + i * count, u + 3 * u_size + i * count};
              const float* xi = x + (b * cin + i) * len;
              if (g == 2)
                TransformRow<2>(xi, len, m0, count, rows, isa);
              else
                TransformRow<3>(xi, len, m0, count, rows, isa);
            }
          });
      if (cin == 0) {
        std::fill(prod, prod + products * m_size, 0.0f);
      } else {
        for (std::size_t t = 0; t < products; ++t) {
          const std::size_t wt = weight_of[g - 2][t];
          kernels::GemmNT(count, n, cin, {u + t * u_size, 1, count},
                          {plain_.data() + wt * n * cin, cin, 1}, prod + t * m_size, n,
                          &packed_[wt]);
        }
      }
      const Block bl{prod, m_size, n, m0, count, cout, len, b};
      parallel_for(cout, std::max<std::size_t>(1, 4096 / (count * s)),
                   [&](std::size_t c0, std::size_t c1) {
                     if (g == 2)
                       FinishRowsAnyStride<2>(bl, s, c0, c1, to, isa);
                     else
                       FinishRowsAnyStride<3>(bl, s, c0, c1, to, isa);
                   });
    }
  }
}

}  // namespace tensor
