#include "conv_transpose_pairs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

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

// Output rows of channels [c0, c1) of the block's batch entry, stride s (S when not 0), over the
// output blocks its groups make: output block k sums the products of group k / G as its place
// k % G says, then gets the bias, the overlap (k = 0) and, as a tail, the bias taken out again
// (k = L). Group by group over the rows, so that the products are read once, in order, and each
// row gets the group's blocks as one run of G · s samples.
template <std::size_t G, std::size_t S>
void FinishRows(const Block& bl, std::size_t s_any, std::size_t c0, std::size_t c1,
                const PairsOut& to) {
  const std::size_t s = S ? S : s_any, len = bl.len;
  // A few channels at a time: their products of a group fill whole cache lines, and their output
  // rows stay few.
  constexpr std::size_t kChannels = 16;
  for (std::size_t g = c0; g < c1; g += kChannels) {
    const std::size_t g1 = std::min(c1, g + kChannels);
    for (std::size_t m = bl.m0; m < bl.m0 + bl.count; ++m) {
      const float* row = bl.data + (m - bl.m0) * bl.width;
      const std::size_t k0 = G * m, k1 = std::min(k0 + G, len + 1);
      if constexpr (S > 0) {
        if (k1 == k0 + G && !(k0 == 0 && to.overlap) && !(to.tail && k1 > len)) {
          for (std::size_t c = g; c < g1; ++c)
            GroupBlocks<G, S>(row + c * s, bl.size, to.bias ? to.bias + c : nullptr,
                              to.out + (bl.b * bl.cout + c) * to.out_len + k0 * s);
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
                         const PairsOut& to) {
  using Fn = void (*)(const Block&, std::size_t, std::size_t, std::size_t, const PairsOut&);
  static constexpr Fn kByStride[] = {FinishRows<G, 0>, FinishRows<G, 1>, FinishRows<G, 2>,
                                     FinishRows<G, 3>, FinishRows<G, 4>, FinishRows<G, 5>,
                                     FinishRows<G, 6>, FinishRows<G, 0>, FinishRows<G, 8>};
  (s < std::size(kByStride) ? kByStride[s] : FinishRows<G, 0>)(bl, s, c0, c1, to);
}

// The transformed inputs of groups [m0, m0 + count) of one input row x of `len` steps, G output
// blocks per group: with d_i = x[G · (m0 + m) − 1 + i] (steps outside the row taken as zero),
// u[t][m] is the group's input to product t (see the header).
template <std::size_t G>
void TransformRow(const float* __restrict x, std::size_t len, std::size_t m0, std::size_t count,
                  float* const* u) {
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
  // The weights of the products: two blocks skip ½(B − A).
  const std::size_t weight_of[2][4] = {{0, 1, 3, 3}, {0, 1, 2, 3}};
  const std::size_t block = std::max(kMinBlock, kBlockFloats / (products * (cin + n)) / 12 * 12);
  const std::size_t most = std::min(groups, block + block / 2);  // groups in a block, at most
  // u: a block's transformed inputs, product t's input channel i's group m0 + m at
  // t · u_size + i · count + m; prod: its products. Kept per thread, so that a streaming caller's
  // steps reuse them; the pool's workers read them only inside this call.
  thread_local std::vector<float> scratch;
  const std::size_t u_size = cin * most, m_size = most * n;
  if (scratch.size() < products * (u_size + m_size)) scratch.resize(products * (u_size + m_size));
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
                TransformRow<2>(xi, len, m0, count, rows);
              else
                TransformRow<3>(xi, len, m0, count, rows);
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
                       FinishRowsAnyStride<2>(bl, s, c0, c1, to);
                     else
                       FinishRowsAnyStride<3>(bl, s, c0, c1, to);
                   });
    }
  }
}

}  // namespace tensor
