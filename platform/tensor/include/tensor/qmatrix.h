#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tensor/error.h"
#include "tensor/quant.h"

namespace tensor {

// A matrix of `rows` rows of `cols` values stored as GGML blocks, row after row, for y = W·x
// with W as (out, in). The blocks are immutable and shared between copies; they are either
// owned or borrowed from a buffer that a keep-alive handle holds (e.g. a mapped file). q8_0 rows
// keep their blocks in the kernels' own order (each whole run of eight blocks interleaved, in as
// many bytes as GGML's layout), so q8_0 blocks are always copied; other types keep GGML's layout.
class QMatrix {
 public:
  QMatrix() = default;

  // Quantizes a row-major float matrix. Fails when `cols` is not a whole number of blocks of
  // `type` (the message names `name`) or when the blocks cannot be allocated.
  static Result<QMatrix> Quantize(GgmlType type, std::span<const float> values, size_t rows,
                                  size_t cols, std::string_view name = "matrix");
  // Takes a copy of blocks read from a file. `blocks` must hold exactly rows × row bytes.
  static Result<QMatrix> FromBlocks(GgmlType type, std::span<const uint8_t> blocks, size_t rows,
                                    size_t cols, std::string_view name = "matrix");
  // Uses blocks in place; `keep_alive` holds their buffer. Blocks must be 4-byte aligned, and
  // q8_0 blocks are copied (see above).
  static Result<QMatrix> Borrow(GgmlType type, const uint8_t* blocks, size_t rows, size_t cols,
                                std::shared_ptr<const void> keep_alive,
                                std::string_view name = "matrix");

  GgmlType type() const { return type_; }
  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  size_t row_bytes() const { return row_bytes_; }
  // Row r's bytes as this matrix holds them (for q8_0 not GGML's order: see above).
  const uint8_t* row(size_t r) const { return data_ + r * row_bytes_; }

  // A matrix of `like`'s type and shape over `data`, a copy of like's rows as row(0) gives
  // them, used in place; `keep_alive` holds it. For benchmarks that read copies of one matrix.
  static QMatrix OverCopy(const QMatrix& like, const uint8_t* data,
                          std::shared_ptr<const void> keep_alive);

  // The matrix as row-major floats.
  Result<std::vector<float>> Dequantize() const;

 private:
  GgmlType type_ = GgmlType::kQ8_0;
  size_t rows_ = 0, cols_ = 0, row_bytes_ = 0;
  const uint8_t* data_ = nullptr;
  std::shared_ptr<const void> keep_alive_;
};

// The format activations are quantized to for weights of `type`: q8_0 for q4_0, q5_0 and
// q8_0; q8_1 for q4_1, q5_1 and q8_1; q8_K for the K formats.
GgmlType ActivationTypeFor(GgmlType type);

// y[r] = sum_c W[r, c] · x[c] for every row r. The activations are quantized once (see
// ActivationTypeFor) and the rows are spread over the process thread pool. Each output is
// computed by one fixed sequence of operations, so results do not depend on the thread count
// or on whether the SIMD or the portable kernel runs.
Result<void> MatVec(const QMatrix& w, std::span<const float> x, std::span<float> y);

// The batched form: x is [m, cols] row-major, y is [m, rows]. Each weight row is read once for
// all m activation rows.
Result<void> MatMul(const QMatrix& w, std::span<const float> x, size_t m, std::span<float> y);

// Instruction sets the quantized kernels can use (they have no AVX-512 forms: that level runs
// the AVX2 kernels). Every level gives the same bits.
enum class QuantKernel { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };

// For tests and benchmarks: caps the level used (by default the best this CPU has) and
// returns the level now in effect.
QuantKernel SetQuantKernelLimit(QuantKernel limit);

// The instruction set the quantized kernels run with now: "AVX2" (on AVX-512 machines too) or
// "portable". Benchmarks print it beside their figures.
const char* QuantKernelIsa();

}  // namespace tensor
