#pragma once

// A transposed convolution of one group whose kernel is twice its stride s, computed over groups
// of neighbouring output blocks with fewer matrix products than the plain form's two per block.
//
// Output block n (samples n·s .. n·s + s − 1) is A·x[n] + B·x[n − 1], A the weight's taps
// 0 .. s − 1 and B its taps s .. 2s − 1, inputs outside [0, L) taken as zero. Blocks are taken
// two or three at a time; with d_i = x[g − 1 + i] for the group's first block g:
//   two blocks (inputs shorter than 32 steps), three products:
//     m0 = B (d0 − d1),  m1 = (A + B) d1,  m2 = A (d2 − d1),
//     block g = m0 + m1 = B d0 + A d1,  block g + 1 = m1 + m2 = B d1 + A d2;
//   three blocks (longer inputs), four products (the halves go into the weights):
//     m0 = B (d0 − d2),  m1 = ½(A + B) (d1 + d2),  m2 = ½(B − A) (d2 − d1),  m3 = A (d3 − d1),
//     block g = m0 + (m1 + m2),  block g + 1 = m1 − m2,  block g + 2 = (m1 + m2) + m3.
// Each product is an (s·Cout × Cin) by (Cin × groups) matrix product; the input differences and
// output sums are passes over the signal.

#include <cstddef>
#include <vector>

#include "gemm.h"

namespace tensor {

// Where the output blocks go. Each of the B·Cout rows gets blocks 0 .. L − 1 into `out`
// (`out_len` samples per row) and block L into `tail` when given (s per row), else into `out`
// after them. Every sample gets the bias of its channel; with `overlap` (s per row, added after
// the bias) block 0 gets it, and `tail` gets block L with the bias subtracted again, the
// streaming step's overlap state.
struct PairsOut {
  const float* bias = nullptr;     // Cout, or null
  const float* overlap = nullptr;  // s per row, or null
  float* out = nullptr;
  std::size_t out_len = 0;
  float* tail = nullptr;  // s per row, or null
};

// The weights of one such convolution, transformed and laid out once. Immutable.
class ConvTransposePairs {
 public:
  // `w` is the contiguous weight (cin, cout, 2·stride). The transformed weights B, ½(A + B),
  // ½(B − A) and A are computed in double and rounded once; two blocks per group take
  // ½(A + B) · 2 d1, the same products as (A + B) d1.
  ConvTransposePairs(std::size_t cin, std::size_t cout, std::size_t stride, const float* w);

  std::size_t stride() const { return stride_; }

  // Makes calls from now on take `group` (2 or 3) output blocks per group, or, with 0, choose by
  // the input's length (three from 32 steps). For tests; not to be called while calls run.
  static void SetGroupForTesting(std::size_t group);

  // Whether an input of `len` steps runs faster this way than through the plain products.
  static bool Gains(std::size_t len);

  // Whether the `n` samples at x suit the differences: each below 2^64 in magnitude. Through
  // them an infinite, NaN or huge sample would reach outputs that never read it (as ∞ − ∞), so
  // such an input takes the plain products.
  static bool Suits(const float* x, std::size_t n);

  // The transposed convolution of x (batch, cin, len), contiguous, len ≥ 1, into `to`.
  // Each output sample's bits depend only on the input, the weight, the group size (set by the
  // call's length) and its block's place in its group (groups start at the call's first block):
  // not on the thread count, the batch or which vector instruction set runs (the scalar
  // products round each product before adding it, and give other bits within rounding).
  void Run(std::size_t batch, std::size_t len, const float* x, const PairsOut& to) const;

 private:
  std::size_t cin_, cout_, stride_;
  // B, ½(A + B), ½(B − A) and A, each s·cout rows (channel c's tap j at row c·s + j) of cin, and
  // each laid out for the products.
  std::vector<float> plain_;
  std::vector<kernels::PackedB> packed_;
};

}  // namespace tensor
