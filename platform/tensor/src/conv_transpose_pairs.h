#pragma once

// A transposed convolution of one group whose kernel is twice its stride s, computed over pairs
// of input steps with three matrix products where the plain form takes four.
//
// Output sample n·s + j (j < s) is A_j·x[n] + B_j·x[n − 1], A_j the weight's tap j and B_j its
// tap j + s. Two neighbouring output blocks share their middle input: with d0 = x[2m − 1],
// d1 = x[2m], d2 = x[2m + 1],
//   m1 = B (d0 − d1),  m2 = (A + B) d1,  m3 = A (d2 − d1),
//   block 2m = m1 + m2 = B d0 + A d1,  block 2m + 1 = m2 + m3 = B d1 + A d2,
// with inputs outside [0, L) taken as zero. The three products are (s·Cout × Cin) by
// (Cin × pairs) matrices; the input differences and output sums are passes over the signal.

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
  // `w` is the contiguous weight (cin, cout, 2·stride).
  ConvTransposePairs(std::size_t cin, std::size_t cout, std::size_t stride, const float* w);

  std::size_t stride() const { return stride_; }

  // Whether an input of `len` steps runs faster this way than through the plain products.
  static bool Gains(std::size_t len);

  // Whether the `n` samples at x suit the differences: each below 2^64 in magnitude. Through
  // them an infinite, NaN or huge sample would reach outputs that never read it (as ∞ − ∞), so
  // such an input takes the plain products.
  static bool Suits(const float* x, std::size_t n);

  // The transposed convolution of x (batch, cin, len), contiguous, len ≥ 1, into `to`.
  // Each output sample's bits depend only on the input, the weight and the parity of its block:
  // not on the thread count, the batch or which vector instruction set runs (the scalar
  // products round each product before adding it, and give other bits within rounding).
  void Run(std::size_t batch, std::size_t len, const float* x, const PairsOut& to) const;

 private:
  std::size_t cin_, cout_, stride_;
  // B, A + B and A, each s·cout rows (channel c's tap j at row c·s + j) of cin, and each laid
  // out for the products.
  std::vector<float> plain_;
  std::vector<kernels::PackedB> packed_;
};

}  // namespace tensor
