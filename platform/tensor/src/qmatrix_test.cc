#include "tensor/qmatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tensor/thread_pool.h"
#include "testdata_reader.h"

namespace tensor {
namespace {

const std::vector<GgmlType> kAllTypes = {
    GgmlType::kQ4_0, GgmlType::kQ4_1, GgmlType::kQ5_0, GgmlType::kQ5_1, GgmlType::kQ8_0,
    GgmlType::kQ8_1, GgmlType::kQ4K,  GgmlType::kQ5K,  GgmlType::kQ6K,  GgmlType::kQ8K,
};

// Every kernel level; a level this CPU lacks falls back to the best it has.
const std::vector<QuantKernel> kKernels = {QuantKernel::kPortable, QuantKernel::kAvx2,
                                           QuantKernel::kAvx512};

std::vector<float> Random(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Restores the thread count and SIMD setting a test changes.
class QMatrixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_num_threads(saved_threads_);
    SetQuantKernelLimit(QuantKernel::kAvx512);
  }
  size_t saved_threads_ = num_threads();
};

// The kernels against a double-precision dot of the dequantized weights and the dequantized
// activations: any slip in unpacking levels, scales or mins shows as a large error.
TEST_F(QMatrixTest, MatVecMatchesDequantizedProduct) {
  const size_t rows = 7, cols = 512;
  for (GgmlType type : kAllTypes) {
    const std::vector<float> w = Random(rows * cols, 1 + static_cast<uint32_t>(type), 2.0f);
    const std::vector<float> x = Random(cols, 99, 1.5f);
    auto q = QMatrix::Quantize(type, w, rows, cols);
    ASSERT_TRUE(q) << InfoOf(type).name;
    auto wd = q->Dequantize();
    ASSERT_TRUE(wd);
    const GgmlType act = ActivationTypeFor(type);
    std::vector<uint8_t> xq(*RowBytes(act, cols));
    QuantizeRow(act, x.data(), xq.data(), cols);
    std::vector<float> xd(cols);
    DequantizeRow(act, xq.data(), xd.data(), cols);
    std::vector<float> y(rows);
    ASSERT_TRUE(MatVec(*q, x, y));
    for (size_t r = 0; r < rows; ++r) {
      double want = 0, magnitude = 0;
      for (size_t c = 0; c < cols; ++c) {
        want += static_cast<double>((*wd)[r * cols + c]) * xd[c];
        magnitude += std::fabs(static_cast<double>((*wd)[r * cols + c]) * xd[c]);
      }
      if (type == GgmlType::kQ4_1 || type == GgmlType::kQ5_1) {
        // The offset term uses the activation block's stored sum s, a half float, in place of
        // the exact d · sum of levels (as the format intends).
        const size_t bb = InfoOf(type).block_bytes;
        for (size_t b = 0; b < cols / kQK; ++b) {
          uint16_t m_bits;
          std::memcpy(&m_bits, q->row(r) + b * bb + 2, 2);
          const auto& xb = reinterpret_cast<const BlockQ8_1*>(xq.data())[b];
          double exact = 0;
          for (size_t j = 0; j < kQK; ++j) exact += xd[b * kQK + j];
          want += Fp16ToFp32(m_bits) * (Fp16ToFp32(xb.s) - exact);
        }
      }
      EXPECT_NEAR(y[r], want, 1e-5 * magnitude + 1e-6) << InfoOf(type).name << " row " << r;
    }
  }
}

// Goldens from the GGML library's CPU back end (testdata/make_ggml_goldens.sh): its own
// quantization of the activations, bit for bit, and its dot products, up to summation order.
TEST_F(QMatrixTest, AgreesWithGgmlDotProducts) {
  const std::vector<float> x = ReadTestFloats("testdata/ggml_dot_x.f32");
  ASSERT_EQ(x.size(), 256u);
  for (const char* name : {"q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q4_K", "q5_K", "q6_K"}) {
    SCOPED_TRACE(name);
    GgmlType type = GgmlType::kF32;
    for (GgmlType t : kAllTypes) {
      if (InfoOf(t).name == name) type = t;
    }
    const GgmlType act = ActivationTypeFor(type);
    const std::vector<uint8_t> act_golden =
        ReadTestFile(std::string("testdata/ggml_dot_") + name + ".act");
    std::vector<uint8_t> act_ours(*RowBytes(act, x.size()));
    QuantizeRow(act, x.data(), act_ours.data(), x.size());
    EXPECT_EQ(act_ours, act_golden);

    const std::vector<uint8_t> blocks = ReadTestFile(std::string("testdata/ggml_") + name + ".q");
    const std::vector<float> y_golden =
        ReadTestFloats(std::string("testdata/ggml_dot_") + name + ".y");
    const size_t rows = y_golden.size();
    auto w = QMatrix::FromBlocks(type, blocks, rows, 256);
    ASSERT_TRUE(w) << w.error().Display();
    auto wd = w->Dequantize();
    ASSERT_TRUE(wd);
    std::vector<float> xd(x.size());
    DequantizeRow(act, act_ours.data(), xd.data(), x.size());
    std::vector<float> y(rows);
    ASSERT_TRUE(MatVec(*w, x, y));
    for (size_t r = 0; r < rows; ++r) {
      double magnitude = 0;
      for (size_t c = 0; c < 256; ++c) magnitude += std::fabs((*wd)[r * 256 + c] * xd[c]);
      EXPECT_NEAR(y[r], y_golden[r], 2e-6 * magnitude + 1e-6) << "row " << r;
    }
  }
}

// A small matrix (read as from cache, four rows side by side) and one of more than a MiB for
// every format (read as from memory, row after row with prefetches).
TEST_F(QMatrixTest, ResultsIdenticalForAnyThreadCountAndKernel) {
  const size_t m = 3;
  for (const auto& [rows, cols] :
       std::vector<std::pair<size_t, size_t>>{{300, 1024}, {1100, 1024}}) {
    const std::vector<float> x = Random(m * cols, 5);
    for (GgmlType type : kAllTypes) {
      auto q = QMatrix::Quantize(type, Random(rows * cols, 7), rows, cols);
      ASSERT_TRUE(q);
      const std::string what =
          std::string(InfoOf(type).name) + ", " + std::to_string(rows) + " rows";
      std::vector<float> base(m * rows);
      set_num_threads(1);
      ASSERT_TRUE(MatMul(*q, x, m, base));
      for (size_t threads : {2, 3, 8}) {
        set_num_threads(threads);
        std::vector<float> y(m * rows);
        ASSERT_TRUE(MatMul(*q, x, m, y));
        EXPECT_EQ(0, std::memcmp(y.data(), base.data(), y.size() * 4))
            << what << " at " << threads << " threads";
      }
      for (QuantKernel k : kKernels) {
        const QuantKernel active = SetQuantKernelLimit(k);
        std::vector<float> y(m * rows);
        ASSERT_TRUE(MatMul(*q, x, m, y));
        EXPECT_EQ(0, std::memcmp(y.data(), base.data(), y.size() * 4))
            << what << " kernel level " << static_cast<int>(active);
        std::vector<float> one(rows);
        ASSERT_TRUE(MatVec(*q, std::span<const float>(x).first(cols), one));
        EXPECT_EQ(0, std::memcmp(one.data(), base.data(), one.size() * 4))
            << what << " one row, kernel level " << static_cast<int>(active);
      }
      SetQuantKernelLimit(QuantKernel::kAvx512);
    }
  }
}

// The product at the portable level, after checking that every other level gives its bits.
std::vector<float> SameAtEveryLevel(const QMatrix& q, const std::vector<float>& x) {
  std::vector<float> portable(q.rows());
  SetQuantKernelLimit(QuantKernel::kPortable);
  EXPECT_TRUE(MatVec(q, x, portable));
  for (QuantKernel k : kKernels) {
    const QuantKernel active = SetQuantKernelLimit(k);
    std::vector<float> y(q.rows());
    EXPECT_TRUE(MatVec(q, x, y));
    EXPECT_EQ(0, std::memcmp(y.data(), portable.data(), y.size() * 4))
        << InfoOf(q.type()).name << " level " << static_cast<int>(active) << ": " << y[0] << " vs "
        << portable[0];
  }
  SetQuantKernelLimit(QuantKernel::kAvx512);
  return portable;
}

// Activations with exact rounding ties, NaN, infinities and scales at the edge of the float
// range: the SIMD activation quantizer and kernels must give the portable code's bits.
TEST_F(QMatrixTest, SimdMatchesPortableOnAwkwardActivations) {
  const size_t cols = 256;
  std::vector<float> x(cols);
  for (size_t i = 0; i < 32; ++i) x[i] = static_cast<float>(i) - 15.5f;  // ties at d = 1
  x[31] = 127.0f;
  for (size_t i = 32; i < 64; ++i) x[i] = (i % 2 ? -1.0f : 1.0f) * (static_cast<float>(i) + 0.5f);
  x[64] = NAN;
  for (size_t i = 65; i < 96; ++i) x[i] = 0.25f * static_cast<float>(i);
  for (size_t i = 96; i < 128; ++i) x[i] = 1e-40f * static_cast<float>(i);  // scale overflows
  x[130] = INFINITY;
  for (size_t i = 160; i < 192; ++i) x[i] = -0.0f;
  const std::vector<float> w = Random(3 * cols, 21);
  for (GgmlType type : kAllTypes) {
    auto q = QMatrix::Quantize(type, w, 3, cols);
    ASSERT_TRUE(q);
    SameAtEveryLevel(*q, x);
  }
  // Without the non-finite values the ties still have to agree, and give finite results.
  x[64] = 1.0f;
  x[130] = 1.0f;
  for (GgmlType type : kAllTypes) {
    auto q = QMatrix::Quantize(type, w, 3, cols);
    ASSERT_TRUE(q);
    EXPECT_TRUE(std::isfinite(SameAtEveryLevel(*q, x)[0])) << InfoOf(type).name;
  }
}

TEST_F(QMatrixTest, BatchedRowsEqualSingleProducts) {
  const size_t rows = 33, cols = 256, m = 4;
  const std::vector<float> x = Random(m * cols, 11);
  for (GgmlType type : kAllTypes) {
    auto q = QMatrix::Quantize(type, Random(rows * cols, 3), rows, cols);
    ASSERT_TRUE(q);
    std::vector<float> batched(m * rows);
    ASSERT_TRUE(MatMul(*q, x, m, batched));
    for (size_t i = 0; i < m; ++i) {
      std::vector<float> y(rows);
      ASSERT_TRUE(MatVec(*q, std::span<const float>(x).subspan(i * cols, cols), y));
      EXPECT_EQ(0, std::memcmp(y.data(), batched.data() + i * rows, rows * 4))
          << InfoOf(type).name << " row " << i;
    }
  }
}

// q8_0 blocks whose levels are mostly the extremes −128 and 127 (a stored file may hold −128,
// which the quantizer never makes) with random levels and scales between.
std::vector<uint8_t> ExtremeQ8_0Blocks(size_t rows, size_t cols, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(rows * (cols / 32) * sizeof(BlockQ8_0));
  for (size_t b = 0; b < out.size() / sizeof(BlockQ8_0); ++b) {
    BlockQ8_0 blk;
    blk.d = Fp32ToFp16(std::uniform_real_distribution<float>(0.001f, 2.0f)(gen));
    for (int8_t& l : blk.qs) {
      const unsigned pick = gen() % 4;
      l = pick == 0 ? -128 : pick == 1 ? 127 : static_cast<int8_t>(gen() % 256 - 128);
    }
    std::memcpy(out.data() + b * sizeof(BlockQ8_0), &blk, sizeof(blk));
  }
  return out;
}

// Activation rows of ties at the rounding steps, NaN, infinities, scales at the edge of the
// float range, negative zeros and plain values, block by block.
std::vector<float> AwkwardActivations(size_t n) {
  std::vector<float> x = Random(n, 33, 3.0f);
  for (size_t b = 0; b < n / 32; ++b) {
    float* v = x.data() + 32 * b;
    switch (b % 6) {
      case 0:
        for (size_t i = 0; i < 32; ++i) v[i] = static_cast<float>(i) - 15.5f;
        v[31] = 127.0f;
        break;
      case 1:
        v[b % 32] = NAN;
        break;
      case 2:
        for (size_t i = 0; i < 32; ++i) v[i] = 1e-40f * static_cast<float>(i);
        break;
      case 3:
        v[(b * 7) % 32] = -INFINITY;
        break;
      case 4:
        for (size_t i = 0; i < 32; ++i) v[i] = -0.0f;
        break;
      default:
        break;
    }
  }
  return x;
}

// One to four activation rows against q8_0 weights read once for all of them (guidance runs
// its two branches so): every output must be the one-row product's bits at the portable level
// (the plain block arithmetic), under every kernel level and thread count. Shapes: a single
// block, three blocks (no whole group of eight), small matrices read as from cache, and
// matrices of more than a MiB read as from memory with prefetches, two with blocks after their
// last whole group (the kernels' scalar steps); and weights at the level extremes against
// awkward activations.
TEST_F(QMatrixTest, FewRowsGiveTheOneRowBits) {
  struct Shape {
    size_t rows, cols;
    bool extreme = false;
  };
  const std::vector<Shape> shapes = {{5, 32},         {33, 96},          {300, 1024},
                                     {1100, 1024},    {257, 4192},       {7, 96, true},
                                     {9, 1024, true}, {1100, 1056, true}};
  for (const Shape& s : shapes) {
    auto q = s.extreme
                 ? QMatrix::FromBlocks(GgmlType::kQ8_0, ExtremeQ8_0Blocks(s.rows, s.cols, 34),
                                       s.rows, s.cols)
                 : QMatrix::Quantize(GgmlType::kQ8_0, Random(s.rows * s.cols, 31), s.rows, s.cols);
    ASSERT_TRUE(q);
    const std::vector<float> x =
        s.extreme ? AwkwardActivations(4 * s.cols) : Random(4 * s.cols, 32, 3.0f);
    // Each activation row alone, at the portable level.
    std::vector<float> plain(4 * s.rows);
    set_num_threads(1);
    SetQuantKernelLimit(QuantKernel::kPortable);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(MatVec(*q, std::span<const float>(x).subspan(i * s.cols, s.cols),
                         std::span<float>(plain).subspan(i * s.rows, s.rows)));
    }
    for (QuantKernel k : kKernels) {
      const QuantKernel active = SetQuantKernelLimit(k);
      for (size_t m = 1; m <= 4; ++m) {
        for (size_t threads : {1, 3, 8}) {
          set_num_threads(threads);
          std::vector<float> y(m * s.rows);
          ASSERT_TRUE(MatMul(*q, std::span<const float>(x).first(m * s.cols), m, y));
          EXPECT_EQ(0, std::memcmp(y.data(), plain.data(), y.size() * 4))
              << s.rows << "x" << s.cols << (s.extreme ? " extreme" : "") << ", " << m
              << " rows, kernel level " << static_cast<int>(active) << ", " << threads
              << " threads";
        }
      }
    }
  }
}

// Matrices of more than a MiB are read as from memory, each range of rows cut into a few
// concurrent streams (four for one activation row, two for two, one for three or four; fewer
// where a range is short) plus the rows left over: every output must still be the one-row
// product's bits at the portable level (the plain block arithmetic), at every kernel level. Each
// row of the table names the cut it reaches: row counts that do not divide into the streams, so
// rows are left over (at 1 thread the whole matrix is one range; at 3 threads the ranges differ
// in length), blocks after the last whole group of eight, and ranges too short for four or for
// two streams (12 threads cut a matrix of just over a MiB into ranges of 16-32 KiB).
TEST_F(QMatrixTest, StreamsOverRowRangesGiveTheOneRowBits) {
  struct Case {
    const char* what;
    size_t cols, m, threads;
  };
  // 1027 rows of 1024 values; 245 rows of 4192 values (sixteen groups and three blocks);
  // weights mostly at the level extremes, as a stored file may hold them.
  const std::vector<Case> cases = {
      {"four streams, three rows left over", 1024, 1, 1},
      {"four streams per range, uneven ranges", 1024, 1, 3},
      {"two streams, one row left over", 1024, 2, 1},
      {"two streams per range, uneven ranges", 1024, 2, 3},
      {"one stream, three rows", 1024, 3, 1},
      {"one stream per range, four rows, uneven ranges", 1024, 4, 3},
      {"four streams with blocks after the last group, a row left over", 4192, 1, 1},
      {"two streams with blocks after the last group, a row left over", 4192, 2, 1},
      {"one stream with blocks after the last group", 4192, 3, 3},
      {"ranges too short for four streams", 1024, 1, 12},
      {"ranges too short for two streams", 1024, 2, 12},
  };
  for (const size_t cols : {1024, 4192}) {
    const size_t rows = cols == 1024 ? 1027 : 245;
    auto q = QMatrix::FromBlocks(GgmlType::kQ8_0, ExtremeQ8_0Blocks(rows, cols, 41), rows, cols);
    ASSERT_TRUE(q);
    const std::vector<float> x = Random(4 * cols, 42, 3.0f);
    std::vector<float> plain(4 * rows);
    set_num_threads(1);
    SetQuantKernelLimit(QuantKernel::kPortable);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(MatVec(*q, std::span<const float>(x).subspan(i * cols, cols),
                         std::span<float>(plain).subspan(i * rows, rows)));
    }
    for (const Case& c : cases) {
      if (c.cols != cols) continue;
      set_num_threads(c.threads);
      for (QuantKernel k : kKernels) {
        const QuantKernel active = SetQuantKernelLimit(k);
        std::vector<float> y(c.m * rows);
        ASSERT_TRUE(MatMul(*q, std::span<const float>(x).first(c.m * cols), c.m, y));
        EXPECT_EQ(0, std::memcmp(y.data(), plain.data(), y.size() * 4))
            << c.what << ": " << rows << "x" << cols << ", " << c.m << " rows, " << c.threads
            << " threads, kernel level " << static_cast<int>(active);
      }
    }
  }
}

// Blocks used in place (e.g. from a mapped file) stay alive through the keep-alive handle, and
// a misaligned buffer is copied rather than read through misaligned block structs.
// Blocks in a caller's buffer, in GGML's layout as a file holds them: used in place when aligned,
// except q8_0 blocks, which the matrix regroups into a copy (nine blocks a row: one group of
// eight and one block after it); either way the products are those of a matrix made from the
// same blocks.
TEST_F(QMatrixTest, BorrowedBlocksWorkLikeOwnedOnes) {
  const size_t rows = 5, cols = 288;
  const std::vector<float> values = Random(rows * cols, 8);
  const std::vector<float> x = Random(cols, 9);
  for (GgmlType type : {GgmlType::kQ4_0, GgmlType::kQ8_0}) {
    const size_t row_bytes = *RowBytes(type, cols), bytes = rows * row_bytes;
    std::vector<uint8_t> blocks(bytes);
    for (size_t r = 0; r < rows; ++r)
      QuantizeRow(type, values.data() + r * cols, blocks.data() + r * row_bytes, cols);
    auto owned = QMatrix::FromBlocks(type, blocks, rows, cols);
    ASSERT_TRUE(owned);
    std::vector<float> want(rows);
    ASSERT_TRUE(MatVec(*owned, x, want));
    for (size_t offset : {0, 1}) {
      SCOPED_TRACE(std::string(InfoOf(type).name) + " at offset " + std::to_string(offset));
      auto buffer = std::make_shared<std::vector<uint8_t>>(bytes + 8);
      uint8_t* start = buffer->data() + offset;
      std::memcpy(start, blocks.data(), bytes);
      auto borrowed = QMatrix::Borrow(type, start, rows, cols, buffer);
      ASSERT_TRUE(borrowed) << borrowed.error().Display();
      EXPECT_EQ(borrowed->row(0) == start, offset == 0 && type != GgmlType::kQ8_0);
      buffer.reset();  // the matrix keeps what it needs
      std::vector<float> y(rows);
      ASSERT_TRUE(MatVec(*borrowed, x, y));
      EXPECT_EQ(0, std::memcmp(y.data(), want.data(), rows * 4));
      auto values_back = borrowed->Dequantize();
      ASSERT_TRUE(values_back);
      EXPECT_EQ(*values_back, *owned->Dequantize());
    }
  }
}

TEST_F(QMatrixTest, RefusesBadShapes) {
  auto partial = QMatrix::Quantize(GgmlType::kQ8_0, std::vector<float>(66), 2, 33, "lm.w");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Display(),
            "tensor 'lm.w' has rows of 33 values, not a multiple of the q8_0 block size 32");
  auto count = QMatrix::Quantize(GgmlType::kQ8_0, std::vector<float>(64), 3, 32);
  EXPECT_FALSE(count);
  auto not_blocks = QMatrix::Quantize(GgmlType::kF32, std::vector<float>(64), 2, 32);
  EXPECT_FALSE(not_blocks);
  auto blocks = QMatrix::FromBlocks(GgmlType::kQ8_0, std::vector<uint8_t>(67), 2, 32);
  EXPECT_FALSE(blocks);

  auto q = QMatrix::Quantize(GgmlType::kQ8_0, Random(64, 1), 2, 32);
  ASSERT_TRUE(q);
  std::vector<float> y(2);
  EXPECT_FALSE(MatVec(*q, std::vector<float>(31), y));
  std::vector<float> y1(1);
  EXPECT_FALSE(MatVec(*q, std::vector<float>(32), y1));
}

TEST_F(QMatrixTest, EmptyMatricesAndBatches) {
  auto none = QMatrix::Quantize(GgmlType::kQ8_0, {}, 0, 64);
  ASSERT_TRUE(none) << none.error().Display();
  std::vector<float> y;
  EXPECT_TRUE(MatVec(*none, std::vector<float>(64), y));
  auto q = QMatrix::Quantize(GgmlType::kQ4K, Random(512, 2), 2, 256);
  ASSERT_TRUE(q);
  EXPECT_TRUE(MatMul(*q, {}, 0, y));
}

TEST_F(QMatrixTest, ZeroWeightsAndActivationsGiveZero) {
  for (GgmlType type : kAllTypes) {
    auto q = QMatrix::Quantize(type, std::vector<float>(2 * 256, 0.0f), 2, 256);
    ASSERT_TRUE(q);
    std::vector<float> y(2, 1.0f);
    ASSERT_TRUE(MatVec(*q, Random(256, 4), y));
    EXPECT_EQ(y[0], 0.0f) << InfoOf(type).name;
    auto w = QMatrix::Quantize(type, Random(2 * 256, 4), 2, 256);
    ASSERT_TRUE(MatVec(*w, std::vector<float>(256, 0.0f), y));
    EXPECT_EQ(y[1], 0.0f) << InfoOf(type).name;
  }
}

}  // namespace
}  // namespace tensor
