#pragma once

// f32 matrix kernels behind matmul, linear and the convolutions. Every output element is
// computed by the same sequence of operations whatever the thread count and wherever it falls
// in a tile, so results do not depend on how the work is split.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tensor::kernels {

// A strided matrix operand: element (row, col) is at data[row * row_stride + col * col_stride].
// For B only, columns may also come in groups, which reads an unfolded convolution input in
// place: column p is then at (p / col_group) * col_stride + (p % col_group) * col_step.
struct MatRef {
  const float* data;
  std::size_t row_stride;
  std::size_t col_stride;
  std::size_t col_group = 1;
  std::size_t col_step = 0;
};

class PackedB;

// Up to this many rows of A, and with contiguous rows on both sides, GemmNT computes C as dot
// products straight from B (the weight): no packing, one pass over the weight. Up to this many
// rows it may also take one chain of multiply-adds per element through other kernels; more rows
// always take the tiles, whose element (i, j) is one fused multiply-add per step of the depth, in
// order from 0, at every vector instruction set.
constexpr std::size_t kDotMaxRows = 4;

// C (m x n, row stride ldc) = A (m x k) · Bᵀ, with B given as n rows of k: C[i][j] is the
// dot product of row i of A with row j of B. Splits the work over the pool by columns of C.
// `packed`, when given, must hold this B (PackedB::Pack of the same b, n and k); the tiles then
// read it instead of packing B on every call, for any number of rows. Without it up to four
// contiguous rows take dot products (another order of additions); otherwise the result is the
// same either way, and with it a row's result does not depend on how many rows the call has.
void GemmNT(std::size_t m, std::size_t n, std::size_t k, MatRef a, MatRef b, float* c,
            std::size_t ldc, const PackedB* packed = nullptr);

// B (n rows of k) laid out once in the panels GemmNT's tiles read, for a B that many products
// share (a weight). The layout belongs to the instruction set active when it was packed; under
// another one GemmNT packs B as usual.
class PackedB {
 public:
  static PackedB Pack(std::size_t n, std::size_t k, MatRef b);

  std::size_t bytes() const { return floats_ * sizeof(float); }

 private:
  friend void GemmNT(std::size_t, std::size_t, std::size_t, MatRef, MatRef, float*, std::size_t,
                     const PackedB*);
  const float* data() const { return buffer_.get(); }

  struct Free {
    void operator()(float* p) const;
  };
  std::size_t n_ = 0, k_ = 0, nr_ = 0;
  std::unique_ptr<float[], Free> buffer_;  // 64-byte aligned, or 2 MiB for a large layout
  std::size_t floats_ = 0;
};

// Floats in a cache line.
constexpr std::size_t kLineFloats = 16;

// The first float of `p`'s buffer on a cache line: at most kLineFloats − 1 floats on, which the
// buffer holds to spare.
inline float* AlignedToLine(float* p) {
  constexpr std::size_t kBytes = kLineFloats * sizeof(float);
  return p + (kBytes - reinterpret_cast<std::uintptr_t>(p) % kBytes) % kBytes / sizeof(float);
}

// y[i] += a · x[i] for i < n, one multiply-add per element.
void Axpy(std::size_t n, float a, const float* x, float* y);

// out[s] = Σ_j w[j] · taps[j][s] for s < n: per element, the taps in order of j, each one
// multiply-add onto a running sum from 0 (the steps of `taps` Axpy calls onto zeros), with
// the sum kept in registers across the taps.
void TapSum(std::size_t n, std::size_t count, const float* w, const float* const* taps, float* out);

// Output channels per block of a ConvRows layout.
constexpr std::size_t kConvRowBlock = 12;

// A convolution weight of `rows` rows of `depth` taps (row r's tap p at w[r · depth + p]) laid
// out for ConvRows: blocks of kConvRowBlock rows, block b at b · depth · kConvRowBlock, within it
// tap p's weights of the block's rows side by side at p · kConvRowBlock (zeros past the last
// row).
std::vector<float> LayOutConvRows(std::size_t rows, std::size_t depth, const float* w);

// Rows [r0, r1) and steps [s0, s1) of a stride-1 convolution read from the signal in place:
//   out[r · out_stride + s] = Σ_p w(r, p) · taps[p][s] + bias[r] (+ residual[r · out_stride + s])
// with `w` laid out by LayOutConvRows. Per element the taps in order of p, each one multiply-add
// onto a running sum from 0 (the steps of GemmNT's tiles at every instruction-set level), then
// the bias added (when not null), then the residual (when not null). `w` is the whole layout,
// `bias` has all rows; `taps[p] + s` must be readable for s0 ≤ s < s1.
void ConvRows(std::size_t r0, std::size_t r1, std::size_t s0, std::size_t s1, std::size_t depth,
              const float* w, const float* const* taps, const float* bias, const float* residual,
              float* out, std::size_t out_stride);

// dst[s · rows + i] = src[i · src_stride + s] for i < rows, s < cols: rows of a signal become
// its steps.
void Transpose(const float* src, std::size_t rows, std::size_t cols, std::size_t src_stride,
               float* dst);

// Splits src[0, n) into its `stride` phases: dst[ph · dst_stride + m] = src[m · stride + ph].
void Deinterleave(const float* src, std::size_t n, std::size_t stride, float* dst,
                  std::size_t dst_stride);

// out[c · out_stride + s · stride + j] += y[s · y_stride + c · width + j] for s < steps,
// c < rows, j < width: the overlap-add of a transposed convolution, each output element
// receiving its terms in order of s.
void OverlapAdd(std::size_t steps, std::size_t rows, std::size_t width, std::size_t stride,
                const float* y, std::size_t y_stride, float* out, std::size_t out_stride);

// y[i] += v for i < n.
void AddConstant(std::size_t n, float v, float* y);

// The bits of 2^64. Paths that mix neighbouring samples by sums and differences take only
// samples below it in magnitude: through them an infinite, NaN or huge sample would reach outputs
// that never read it (as ∞ − ∞), so an input holding one takes the plain products.
inline constexpr std::uint32_t kMixLimitBits = 0x5f800000u;

// The largest of x[i]'s magnitude bits (sign cleared) for i < n; NaN above every number.
std::uint32_t LargestMagnitudeBits(const float* x, std::size_t n);

// Dot product of two contiguous vectors (the reduction order GemmNT uses for one row).
float Dot(const float* a, const float* b, std::size_t k);

// out[i] = Dot(a + i · a_stride, b + i · b_stride, k) for i < n, with Dot's bits: many short
// independent products (the heads of one attention step) in one call.
void DotEach(std::size_t n, const float* a, std::size_t a_stride, const float* b,
             std::size_t b_stride, std::size_t k, float* out);

// Axpy(k, alpha[i], x + i · x_stride, y + i · y_stride) for i < n, with Axpy's bits.
void AxpyEach(std::size_t n, const float* alpha, const float* x, std::size_t x_stride, float* y,
              std::size_t y_stride, std::size_t k);

// Instruction sets the kernels are written for, in order.
enum class Isa { kScalar, kAvx2, kAvx512 };

// The best one this machine has, unless a test lowered it.
Isa ActiveIsa();

// Tests run every kernel flavour the machine can: selects `isa` or the best one below it.
// Not for use while other threads compute.
void SetIsaForTesting(Isa isa);

}  // namespace tensor::kernels
