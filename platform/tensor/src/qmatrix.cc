#include "tensor/qmatrix.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "tensor/thread_pool.h"

namespace tensor {

namespace {

std::atomic<bool> g_simd_allowed{true};

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
  return has;
}

bool UseAvx2() { return g_simd_allowed.load(std::memory_order_relaxed) && CpuHasAvx2(); }

// Activations quantized for one weight format: levels and per-block scales, split out of
// their blocks so the kernels read them with plain loads.
struct Activations {
  GgmlType type = GgmlType::kQ8_0;  // q8_0, q8_1 or q8_K
  std::vector<int8_t> q;            // cols levels (q8_0 and q8_1)
  std::vector<float> d;             // one scale per block (q8_0 and q8_1)
  std::vector<float> s;             // q8_1: d · sum of the block's levels
  std::vector<BlockQ8K> k;          // q8_K blocks
};

GgmlType ActivationType(GgmlType w) {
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
  for (size_t b = 0; b < nb; ++b) {
    if (act == GgmlType::kQ8_1) {
      BlockQ8_1 blk;
      QuantizeRow(act, x + b * kQK, &blk, kQK);
      std::memcpy(&a->q[b * kQK], blk.qs, kQK);
      a->d[b] = Fp16ToFp32(blk.d);
      a->s[b] = Fp16ToFp32(blk.s);
    } else {
      BlockQ8_0 blk;
      QuantizeRow(act, x + b * kQK, &blk, kQK);
      std::memcpy(&a->q[b * kQK], blk.qs, kQK);
      a->d[b] = Fp16ToFp32(blk.d);
    }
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

__attribute__((target("avx2,fma,f16c"))) float DotQ8_0Avx2(const BlockQ8_0* w, const int8_t* xq,
                                                           const float* xd, size_t nb) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    const __m256 p0 = BlockDotAvx2(w[b], xq + b * kQK);
    const __m256 p1 = BlockDotAvx2(w[b + 1], xq + (b + 1) * kQK);
    const __m256 s0 = _mm256_set1_ps(_cvtsh_ss(w[b].d) * xd[b]);
    const __m256 s1 = _mm256_set1_ps(_cvtsh_ss(w[b + 1].d) * xd[b + 1]);
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(s0, p0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(s1, p1));
  }
  if (b < nb) {
    const __m256 s0 = _mm256_set1_ps(_cvtsh_ss(w[b].d) * xd[b]);
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(s0, BlockDotAvx2(w[b], xq + b * kQK)));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
  return Reduce8(lanes);
}

// The remaining formats: per block an exact integer dot, scaled and summed in block order.
float DotSmall(GgmlType type, const uint8_t* row, const Activations& a, size_t nb) {
  float acc = 0;
  int8_t q[kQK];
  for (size_t b = 0; b < nb; ++b) {
    float d = 0, m = 0;
    switch (type) {
      case GgmlType::kQ4_0: {
        const auto& blk = reinterpret_cast<const BlockQ4_0*>(row)[b];
        for (size_t j = 0; j < kQK / 2; ++j) {
          q[j] = static_cast<int8_t>((blk.qs[j] & 0xF) - 8);
          q[j + kQK / 2] = static_cast<int8_t>((blk.qs[j] >> 4) - 8);
        }
        d = Fp16ToFp32(blk.d);
        break;
      }
      case GgmlType::kQ4_1: {
        const auto& blk = reinterpret_cast<const BlockQ4_1*>(row)[b];
        for (size_t j = 0; j < kQK / 2; ++j) {
          q[j] = static_cast<int8_t>(blk.qs[j] & 0xF);
          q[j + kQK / 2] = static_cast<int8_t>(blk.qs[j] >> 4);
        }
        d = Fp16ToFp32(blk.d);
        m = Fp16ToFp32(blk.m);
        break;
      }
      case GgmlType::kQ5_0:
      case GgmlType::kQ5_1: {
        const bool zero_point = type == GgmlType::kQ5_0;
        const uint8_t* qs = zero_point ? reinterpret_cast<const BlockQ5_0*>(row)[b].qs
                                       : reinterpret_cast<const BlockQ5_1*>(row)[b].qs;
        const uint8_t* qhp = zero_point ? reinterpret_cast<const BlockQ5_0*>(row)[b].qh
                                        : reinterpret_cast<const BlockQ5_1*>(row)[b].qh;
        uint32_t qh;
        std::memcpy(&qh, qhp, 4);
        const int offset = zero_point ? 16 : 0;
        for (size_t j = 0; j < kQK / 2; ++j) {
          q[j] = static_cast<int8_t>(((qs[j] & 0xF) | (((qh >> j) << 4) & 0x10)) - offset);
          q[j + kQK / 2] = static_cast<int8_t>(((qs[j] >> 4) | ((qh >> (j + 12)) & 0x10)) - offset);
        }
        if (zero_point) {
          d = Fp16ToFp32(reinterpret_cast<const BlockQ5_0*>(row)[b].d);
        } else {
          d = Fp16ToFp32(reinterpret_cast<const BlockQ5_1*>(row)[b].d);
          m = Fp16ToFp32(reinterpret_cast<const BlockQ5_1*>(row)[b].m);
        }
        break;
      }
      case GgmlType::kQ8_1: {
        const auto& blk = reinterpret_cast<const BlockQ8_1*>(row)[b];
        std::memcpy(q, blk.qs, kQK);
        d = Fp16ToFp32(blk.d);
        break;
      }
      default: {
        const auto& blk = reinterpret_cast<const BlockQ8_0*>(row)[b];
        std::memcpy(q, blk.qs, kQK);
        d = Fp16ToFp32(blk.d);
        break;
      }
    }
    int sum = 0;
    for (size_t j = 0; j < kQK; ++j) sum += q[j] * a.q[b * kQK + j];
    acc += (d * a.d[b]) * static_cast<float>(sum);
    if (m != 0) acc += m * a.s[b];  // the weights' offset times the activations' sum
  }
  return acc;
}

// K formats: levels unpacked per super-block, integer dots per group scaled by the group's
// integer scale, then one float step per super-block.
float DotK(GgmlType type, const uint8_t* row, const BlockQ8K* y, size_t nb) {
  float acc = 0;
  int8_t q[kQKK];
  for (size_t b = 0; b < nb; ++b) {
    int64_t sumi = 0, sum_mins = 0;
    float d = 0, dmin = 0;
    auto scale_min = [](const uint8_t* sc, int j, int* s, int* m) {
      if (j < 4) {
        *s = sc[j] & 63;
        *m = sc[j + 4] & 63;
      } else {
        *s = (sc[j + 4] & 0xF) | ((sc[j - 4] >> 6) << 4);
        *m = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4);
      }
    };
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
        sumi += blk.scales[g] * dot;
      }
      d = Fp16ToFp32(blk.d) * y[b].d;
    } else if (type == GgmlType::kQ8K) {
      const auto& blk = reinterpret_cast<const BlockQ8K*>(row)[b];
      for (size_t l = 0; l < kQKK; ++l) sumi += blk.qs[l] * y[b].qs[l];
      d = blk.d * y[b].d;
    } else {
      const bool five = type == GgmlType::kQ5K;
      const uint8_t* qs = five ? reinterpret_cast<const BlockQ5K*>(row)[b].qs
                               : reinterpret_cast<const BlockQ4K*>(row)[b].qs;
      const uint8_t* scales = five ? reinterpret_cast<const BlockQ5K*>(row)[b].scales
                                   : reinterpret_cast<const BlockQ4K*>(row)[b].scales;
      const uint16_t hd = five ? reinterpret_cast<const BlockQ5K*>(row)[b].d
                               : reinterpret_cast<const BlockQ4K*>(row)[b].d;
      const uint16_t hmin = five ? reinterpret_cast<const BlockQ5K*>(row)[b].dmin
                                 : reinterpret_cast<const BlockQ4K*>(row)[b].dmin;
      for (int j = 0; j < 8; ++j) {
        const uint8_t* nib = qs + 32 * (j / 2);
        for (int l = 0; l < 32; ++l) {
          int v = (j % 2 == 0) ? (nib[l] & 0xF) : (nib[l] >> 4);
          if (five && (reinterpret_cast<const BlockQ5K*>(row)[b].qh[l] & (1u << j))) v += 16;
          q[32 * j + l] = static_cast<int8_t>(v);
        }
        int s, m;
        scale_min(scales, j, &s, &m);
        int dot = 0;
        for (int l = 0; l < 32; ++l) dot += q[32 * j + l] * y[b].qs[32 * j + l];
        sumi += s * dot;
        sum_mins += m * (y[b].bsums[2 * j] + y[b].bsums[2 * j + 1]);
      }
      d = Fp16ToFp32(hd) * y[b].d;
      dmin = Fp16ToFp32(hmin) * y[b].d;
    }
    acc += d * static_cast<float>(sumi) - dmin * static_cast<float>(sum_mins);
  }
  return acc;
}

float DotRow(const QMatrix& w, size_t r, const Activations& a) {
  const uint8_t* row = w.row(r);
  switch (w.type()) {
    case GgmlType::kQ8_0: {
      const auto* blocks = reinterpret_cast<const BlockQ8_0*>(row);
      const size_t nb = w.cols() / kQK;
      return UseAvx2() ? DotQ8_0Avx2(blocks, a.q.data(), a.d.data(), nb)
                       : DotQ8_0Scalar(blocks, a.q.data(), a.d.data(), nb);
    }
    case GgmlType::kQ4K:
    case GgmlType::kQ5K:
    case GgmlType::kQ6K:
    case GgmlType::kQ8K:
      return DotK(w.type(), row, a.k.data(), w.cols() / kQKK);
    default:
      return DotSmall(w.type(), row, a, w.cols() / kQK);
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
  std::vector<Activations> rows(m);
  for (size_t i = 0; i < m; ++i) {
    QuantizeActivations(ActivationType(w.type()), x.data() + i * w.cols(), w.cols(), &rows[i]);
  }
  const size_t min_rows = std::max<size_t>(1, (64u << 10) / std::max<size_t>(1, w.row_bytes()));
  parallel_for(w.rows(), min_rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      for (size_t i = 0; i < m; ++i) y[i * w.rows() + r] = DotRow(w, r, rows[i]);
    }
  });
  return {};
}

Result<void> MatVec(const QMatrix& w, std::span<const float> x, std::span<float> y) {
  return MatMul(w, x, 1, y);
}

void SetSimdEnabled(bool enabled) { g_simd_allowed.store(enabled, std::memory_order_relaxed); }

}  // namespace tensor
