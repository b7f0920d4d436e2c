#include "conv_transpose_pairs.h"

#include <algorithm>
#include <cstring>

#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// Inputs shorter than this many steps run faster through the plain products: with few pairs the
// products stream their weights (half as many again as the plain form's) rather than compute.
constexpr std::size_t kMinSteps = 16;

// Scratch of at most this many floats is kept per thread between calls, so that a streaming
// caller's steps reuse it; longer one-off inputs get a buffer of their own.
constexpr std::size_t kKeptFloats = std::size_t{1} << 21;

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

void ConvTransposePairs::Run(std::size_t batch, std::size_t len, const float* x,
                             const PairsOut& to) const {
  const std::size_t s = stride_, cin = cin_, cout = cout_, n = s * cout;
  const std::size_t pairs = (len + 2) / 2, rows = batch * pairs;
  const std::size_t u_size = cin * rows, m_size = rows * n;
  // u: the three transformed inputs, input channel i's pair m of batch b at i · rows + b · pairs
  // + m; prod: the three products, row b · pairs + m. Written whole before they are read; the
  // pool's workers read them only inside this call.
  thread_local std::vector<float> kept;
  std::vector<float> once;
  const std::size_t floats = 3 * (u_size + m_size);
  std::vector<float>& buf = floats <= kKeptFloats ? kept : once;
  if (buf.size() < floats) buf.resize(floats);
  float* const u = buf.data();
  float* const prod = u + 3 * u_size;

  parallel_for(batch * cin, std::max<std::size_t>(1, 16384 / pairs),
               [&](std::size_t r0, std::size_t r1) {
                 for (std::size_t r = r0; r < r1; ++r) {
                   const std::size_t bi = r / cin, i = r % cin;
                   const float* xr = x + r * len;
                   float* u0 = u + i * rows + bi * pairs;
                   float* u1 = u0 + u_size;
                   float* u2 = u1 + u_size;
                   auto at = [&](std::size_t t) { return t < len ? xr[t] : 0.0f; };
                   for (std::size_t m = 0; m < pairs; ++m) {
                     const float d0 = m > 0 ? xr[2 * m - 1] : 0.0f;
                     const float d1 = at(2 * m), d2 = at(2 * m + 1);
                     u0[m] = d0 - d1;
                     u1[m] = d1;
                     u2[m] = d2 - d1;
                   }
                 }
               });
  if (cin == 0) {
    std::fill(prod, prod + 3 * m_size, 0.0f);
  } else {
    for (std::size_t t = 0; t < 3; ++t)
      kernels::GemmNT(rows, n, cin, {u + t * u_size, 1, rows},
                      {plain_.data() + t * n * cin, cin, 1}, prod + t * m_size, n, &packed_[t]);
  }

  // Output row r (batch b, channel c): block k sums the products of pair k / 2, the first two
  // for an even block and the last two for an odd one.
  parallel_for(batch * cout, std::max<std::size_t>(1, 16384 / ((len + 1) * s)),
               [&](std::size_t r0, std::size_t r1) {
                 for (std::size_t r = r0; r < r1; ++r) {
                   const std::size_t bi = r / cout, c = r % cout;
                   const float bias = to.bias ? to.bias[c] : 0.0f;
                   for (std::size_t k = 0; k <= len; ++k) {
                     const float* p = prod + (k % 2) * m_size + (bi * pairs + k / 2) * n + c * s;
                     const float* q = p + m_size;
                     const bool tail = k == len && to.tail;
                     float* dst = tail ? to.tail + r * s : to.out + r * to.out_len + k * s;
                     for (std::size_t j = 0; j < s; ++j) dst[j] = p[j] + q[j];
                     if (to.bias)
                       for (std::size_t j = 0; j < s; ++j) dst[j] += bias;
                     if (k == 0 && to.overlap)
                       for (std::size_t j = 0; j < s; ++j) dst[j] += to.overlap[r * s + j];
                     if (tail && to.bias)
                       for (std::size_t j = 0; j < s; ++j) dst[j] -= bias;
                   }
                 }
               });
}

}  // namespace tensor
