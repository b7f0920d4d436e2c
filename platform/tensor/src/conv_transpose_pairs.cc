#include "conv_transpose_pairs.h"

#include <algorithm>
#include <cstring>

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

// One block of pairs [m0, m0 + count) of batch entry b: product t's row for pair m at
// data + t · size + (m − m0) · width.
struct Block {
  const float* data;
  std::size_t size, width, m0, count, cout, len, b;
};

// dst[j] = (p[j] + q[j]) (+ bias) for j < s; with S (= s) known, a few whole vectors.
template <std::size_t S>
inline void SumBlock(const float* p, const float* q, const float* bias, std::size_t s, float* dst) {
  if constexpr (S > 0) {
    float v[S];
    for (std::size_t j = 0; j < S; ++j) v[j] = p[j] + q[j];
    if (bias)
      for (std::size_t j = 0; j < S; ++j) v[j] += *bias;
    std::memcpy(dst, v, sizeof v);
  } else {
    for (std::size_t j = 0; j < s; ++j) dst[j] = bias ? (p[j] + q[j]) + *bias : p[j] + q[j];
  }
}

// Output rows of channels [c0, c1) of the block's batch entry, stride s (S when not 0), over the
// output blocks its pairs make: output block k sums the products of pair k / 2, the first two
// for an even k and the last two for an odd one, then gets the bias, the overlap (k = 0) and, as
// a tail, the bias taken out again (k = L). Output block by output block over the rows, so that
// the products are read once, in order.
template <std::size_t S>
void FinishRows(const Block& bl, std::size_t s_any, std::size_t c0, std::size_t c1,
                const PairsOut& to) {
  const std::size_t s = S ? S : s_any, len = bl.len;
  const std::size_t k1 = std::min(2 * (bl.m0 + bl.count), len + 1);
  // A few channels at a time: their products of a pair fill whole cache lines, and their output
  // rows stay few.
  constexpr std::size_t kChannels = 16;
  for (std::size_t g = c0; g < c1; g += kChannels) {
    const std::size_t g1 = std::min(c1, g + kChannels);
    for (std::size_t k = 2 * bl.m0; k < k1; ++k) {
      const float* row = bl.data + (k % 2) * bl.size + (k / 2 - bl.m0) * bl.width;
      const bool tail = k == len && to.tail;
      if (!tail && !(k == 0 && to.overlap)) {
        for (std::size_t c = g; c < g1; ++c) {
          const float* p = row + c * s;
          SumBlock<S>(p, p + bl.size, to.bias ? to.bias + c : nullptr, s,
                      to.out + (bl.b * bl.cout + c) * to.out_len + k * s);
        }
        continue;
      }
      for (std::size_t c = g; c < g1; ++c) {
        const std::size_t r = bl.b * bl.cout + c;
        const float* p = row + c * s;
        const float* q = p + bl.size;
        float* dst = tail ? to.tail + r * s : to.out + r * to.out_len + k * s;
        for (std::size_t j = 0; j < s; ++j) dst[j] = p[j] + q[j];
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

// The three transformed inputs of pairs [m0, m0 + count) of one input row x of `len` steps:
// u0[m] = x[t − 1] − x[t], u1[m] = x[t], u2[m] = x[t + 1] − x[t] for t = 2 · (m0 + m), with
// steps outside the row taken as zero.
void TransformRow(const float* x, std::size_t len, std::size_t m0, std::size_t count, float* u0,
                  float* u1, float* u2) {
  auto at = [&](std::size_t t) { return t < len ? x[t] : 0.0f; };
  auto edge = [&](std::size_t m) {
    const std::size_t t = 2 * (m0 + m);
    const float d0 = t > 0 ? x[t - 1] : 0.0f, d1 = at(t), d2 = at(t + 1);
    u0[m] = d0 - d1;
    u1[m] = d1;
    u2[m] = d2 - d1;
  };
  // Pairs whose three inputs all lie in the row: m0 + m from 1 to (len − 2) / 2.
  const std::size_t lo = m0 == 0 ? 1 : 0;
  const std::size_t last = len >= 2 ? (len - 2) / 2 : 0;
  const std::size_t hi = last >= m0 ? std::min(count, last - m0 + 1) : 0;
  std::size_t m = 0;
  for (; m < std::min(lo, count); ++m) edge(m);
  for (; m < hi; ++m) {
    const float* xt = x + 2 * (m0 + m);
    const float d0 = xt[-1], d1 = xt[0], d2 = xt[1];
    u0[m] = d0 - d1;
    u1[m] = d1;
    u2[m] = d2 - d1;
  }
  for (; m < count; ++m) edge(m);
}

}  // namespace

ConvTransposePairs::ConvTransposePairs(std::size_t cin, std::size_t cout, std::size_t stride,
                                       const float* w)
    : cin_(cin), cout_(cout), stride_(stride) {
  const std::size_t s = stride, n = s * cout, kernel = 2 * s;
  plain_.resize(3 * n * cin);
  float* b = plain_.data();
  float* sum = b + n * cin;
  float* a = sum + n * cin;
  for (std::size_t i = 0; i < cin; ++i)
    for (std::size_t c = 0; c < cout; ++c)
      for (std::size_t j = 0; j < s; ++j) {
        const float* tap = w + (i * cout + c) * kernel + j;
        const std::size_t at = (c * s + j) * cin + i;
        a[at] = tap[0];
        b[at] = tap[s];
        sum[at] = tap[0] + tap[s];
      }
  packed_.reserve(3);
  for (std::size_t t = 0; t < 3; ++t)
    packed_.push_back(kernels::PackedB::Pack(n, cin, {plain_.data() + t * n * cin, cin, 1}));
}

bool ConvTransposePairs::Gains(std::size_t len) { return len >= kMinSteps; }

bool ConvTransposePairs::Suits(const float* x, std::size_t n) {
  return kernels::LargestMagnitudeBits(x, n) < kernels::kMixLimitBits;
}

void ConvTransposePairs::Run(std::size_t batch, std::size_t len, const float* x,
                             const PairsOut& to) const {
  const std::size_t s = stride_, cin = cin_, cout = cout_, n = s * cout;
  const std::size_t pairs = (len + 2) / 2;
  const std::size_t block = std::max(kMinBlock, kBlockFloats / (3 * (cin + n)) / 12 * 12);
  const std::size_t most = std::min(pairs, block + block / 2);  // pairs in a block, at most
  // u: a block's three transformed inputs, input channel i's pair m0 + m at i · count + m;
  // prod: its three products. Kept per thread, so that a streaming caller's steps reuse them;
  // the pool's workers read them only inside this call.
  thread_local std::vector<float> scratch;
  const std::size_t u_size = cin * most, m_size = most * n;
  if (scratch.size() < 3 * (u_size + m_size)) scratch.resize(3 * (u_size + m_size));
  float* const u = scratch.data();
  float* const prod = u + 3 * u_size;
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t m0 = 0, count = 0; m0 < pairs; m0 += count) {
      // The last block takes what is left when less than half a block would follow it, so that
      // no block is a few pairs reading the whole weight.
      count = pairs - m0 < block + block / 2 ? pairs - m0 : block;
      parallel_for(cin, std::max<std::size_t>(1, 16384 / count),
                   [&](std::size_t i0, std::size_t i1) {
                     for (std::size_t i = i0; i < i1; ++i)
                       TransformRow(x + (b * cin + i) * len, len, m0, count, u + i * count,
                                    u + u_size + i * count, u + 2 * u_size + i * count);
                   });
      if (cin == 0) {
        std::fill(prod, prod + 3 * m_size, 0.0f);
      } else {
        for (std::size_t t = 0; t < 3; ++t)
          kernels::GemmNT(count, n, cin, {u + t * u_size, 1, count},
                          {plain_.data() + t * n * cin, cin, 1}, prod + t * m_size, n, &packed_[t]);
      }
      const Block bl{prod, m_size, n, m0, count, cout, len, b};
      parallel_for(cout, std::max<std::size_t>(1, 4096 / (count * s)),
                   [&](std::size_t c0, std::size_t c1) {
                     switch (s) {
                       case 1:
                         return FinishRows<1>(bl, s, c0, c1, to);
                       case 2:
                         return FinishRows<2>(bl, s, c0, c1, to);
                       case 3:
                         return FinishRows<3>(bl, s, c0, c1, to);
                       case 4:
                         return FinishRows<4>(bl, s, c0, c1, to);
                       case 5:
                         return FinishRows<5>(bl, s, c0, c1, to);
                       case 6:
                         return FinishRows<6>(bl, s, c0, c1, to);
                       case 8:
                         return FinishRows<8>(bl, s, c0, c1, to);
                       default:
                         return FinishRows<0>(bl, s, c0, c1, to);
                     }
                   });
    }
  }
}

}  // namespace tensor
