#include "conv3_minimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../bench/random_tensor.h"
#include "gemm.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

using tensor_bench::RandomValues;

Tensor Of(const std::vector<float>& v, const Dims& dims) {
  return Tensor::from_vec(v, dims).value();
}

std::vector<float> Vec(const Tensor& t) { return t.to_vec().value(); }

class Conv3MinimalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kernels::SetIsaForTesting(kernels::Isa::kAvx512);
    set_num_threads(8);
  }
};

struct Case {
  const char* name;
  std::size_t batch, cin, cout, steps;
  bool bias;
  // Whether the call takes fewer products (long enough for them to gain).
  bool fewer;
};

// Lengths around the one from which the layout is used, one output step, odd lengths that end
// in a partial run (also after whole groups of the vector transforms' runs), channel counts of one,
// odd ones and ones leaving every remainder of a block of output rows, batch 2, and the codec's
// residual blocks' sizes.
const std::vector<Case> kCases = {
    {"1 -> 2 channels, 300 steps", 1, 1, 2, 300, true, true},
    {"2 -> 1 channel, 300 steps", 1, 2, 1, 300, true, true},
    {"7 -> 13 channels, one output step", 1, 7, 13, 3, true, false},
    {"7 -> 13 channels, 2 output steps", 1, 7, 13, 4, false, false},
    {"133 -> 13 channels, 63 output steps", 1, 133, 13, 65, true, false},
    {"133 -> 13 channels, 64 output steps", 1, 133, 13, 66, true, true},
    {"133 -> 13 channels, 65 output steps", 1, 133, 13, 67, true, true},
    {"133 -> 13 channels, 129 output steps", 1, 133, 13, 131, true, true},
    {"64 -> 25 channels, 255 output steps", 1, 64, 25, 257, true, false},
    {"64 -> 25 channels, 256 output steps", 1, 64, 25, 258, true, true},
    {"128 -> 12 channels, 255 output steps (groups of 8 runs, then a partial run)", 1, 128, 12, 257,
     true, true},
    {"128 -> 12 channels, 260 output steps (groups of 8 runs and one)", 1, 128, 12, 262, false,
     true},
    {"33 -> 25 channels, 1001 steps, batch 2, no bias", 2, 33, 25, 1001, false, true},
    {"64 -> 32 channels, 8000 steps", 1, 64, 32, 8000, true, true},
    {"256 -> 128 channels, 386 steps, batch 2", 2, 256, 128, 386, true, true},
    {"256 -> 128 channels, 96 output steps (a tile width of runs and a half)", 1, 256, 128, 98,
     true, true},
    {"512 -> 256 channels, 64 output steps", 1, 512, 256, 66, true, true},
};

// The bound of each output, from its operands: none for a signal too short to have outputs, one
// per output step and channel otherwise.
TEST(Conv3MinimalBounds, OnePerOutputAndNoneForFewerThanThreeSteps) {
  const std::vector<float> w = RandomValues(2 * 3 * 3, 5), x = RandomValues(3 * 7, 6);
  for (std::size_t t : {0, 1, 2})
    EXPECT_TRUE(Conv3MinimalBounds(w.data(), 3, 2, x.data(), t).empty()) << t;
  for (std::size_t t : {3, 4, 7})
    EXPECT_EQ(Conv3MinimalBounds(w.data(), 3, 2, x.data(), t).size(), 2 * (t - 2)) << t;
}

// The layout's results against the plain convolution's, as a layer applies them with its output
// pass (bias, residual, ELU): within the rounding bound derived from each output's operands
// (Conv3MinimalBounds) plus two roundings of the output pass per side, and the same bits at 1 and
// 3 threads and under both vector instruction sets.
TEST_F(Conv3MinimalTest, ResultsAreThePlainOnesWithinRoundingAndTheSameBitsEverywhere) {
  const kernels::Isa best = kernels::ActiveIsa();
  const double u = std::ldexp(1.0, -24);
  for (const Case& c : kCases) {
    const std::size_t t_out = c.steps - 2;
    const std::vector<float> xv = RandomValues(c.batch * c.cin * c.steps, 61);
    const std::vector<float> wv = RandomValues(c.cout * c.cin * 3, 62);
    const Tensor x = Of(xv, {c.batch, c.cin, c.steps});
    const Tensor w = Of(wv, {c.cout, c.cin, 3});
    const std::optional<Tensor> b =
        c.bias ? std::optional<Tensor>(Of(RandomValues(c.cout, 63), {c.cout})) : std::nullopt;
    const Tensor residual =
        Of(RandomValues(c.batch * c.cout * t_out, 64), {c.batch, c.cout, t_out});
    kernels::SetIsaForTesting(best);
    set_num_threads(1);
    const Tensor plain = conv1d(x, w, b, {}).value();
    const std::vector<float> in_place =
        Vec(conv1d(x, Conv1dWeight::Pack(w, 1).value(), b, {}).value());
    const Conv1dWeight laid = Conv1dWeight::Pack(w, 1, true, true).value();
    ASSERT_NE(laid.minimal(), nullptr) << c.name;
    std::vector<double> conv_bound;
    for (std::size_t bi = 0; bi < c.batch; ++bi) {
      const std::vector<double> row =
          Conv3MinimalBounds(wv.data(), c.cin, c.cout, xv.data() + bi * c.cin * c.steps, c.steps);
      conv_bound.insert(conv_bound.end(), row.begin(), row.end());
    }
    for (const bool with_residual : {false, true}) {
      for (const bool elu_out : {false, true}) {
        const ConvOutput then{with_residual ? &residual : nullptr, elu_out};
        const std::string pass =
            std::string(c.name) + (with_residual ? ", residual" : "") + (elu_out ? ", ELU" : "");
        Tensor want = plain;
        if (with_residual) want = add(residual, want).value();
        if (elu_out) want = elu(want, 1.0f).value();
        const std::vector<float> p = Vec(want);
        // The scalar flavour of the products multiplies and adds apart (as every product of the
        // library does there): its bits are its own, the same at every thread count.
        std::vector<float> vector_bits, scalar_bits;
        for (kernels::Isa isa : {best, kernels::Isa::kAvx2, kernels::Isa::kScalar}) {
          std::vector<float>& first = isa == kernels::Isa::kScalar ? scalar_bits : vector_bits;
          kernels::SetIsaForTesting(isa);
          for (std::size_t threads : {1, 3}) {
            set_num_threads(threads);
            const std::string what = pass + ", isa " + std::to_string(static_cast<int>(isa)) +
                                     ", " + std::to_string(threads) + " threads";
            auto y =
                with_residual || elu_out ? conv1d(x, laid, b, {}, then) : conv1d(x, laid, b, {});
            ASSERT_TRUE(y.has_value()) << what;
            ASSERT_EQ(y->dims(), (Dims{c.batch, c.cout, t_out})) << what;
            const std::vector<float> f = Vec(*y);
            if (first.empty()) {
              first = f;
              if (!with_residual && !elu_out && isa == best) {
                EXPECT_EQ(!c.fewer,
                          0 == std::memcmp(in_place.data(), f.data(), f.size() * sizeof(float)))
                    << what << ": fewer products are " << (c.fewer ? "" : "not ")
                    << "taken, so the bits are " << (c.fewer ? "not " : "")
                    << "those of the in-place path";
              }
              std::size_t bad = 0;
              for (std::size_t bi = 0; bi < c.batch; ++bi) {
                for (std::size_t o = 0; o < c.cout; ++o) {
                  for (std::size_t s = 0; s < t_out; ++s) {
                    const std::size_t at = (bi * c.cout + o) * t_out + s;
                    const double bound =
                        conv_bound[at] + 2.0 * u * (std::fabs(p[at]) + std::fabs(f[at]));
                    if (!(std::fabs(static_cast<double>(f[at]) - p[at]) <= bound) && ++bad <= 3)
                      ADD_FAILURE()
                          << what << ": batch " << bi << ", channel " << o << ", step " << s << ": "
                          << f[at] << " against " << p[at] << ", bound " << bound;
                  }
                }
              }
              EXPECT_EQ(bad, 0u) << what;
            } else {
              EXPECT_EQ(0, std::memcmp(first.data(), f.data(), f.size() * sizeof(float))) << what;
            }
          }
        }
      }
    }
  }
}

// A signal fed in odd pieces, each with its two samples of context as a streaming layer runs it
// (steps of 1, 2, 3, 130 and 1001 outputs among them), gives the one pass's results within the
// rounding bound of both calls.
TEST_F(Conv3MinimalTest, PiecesGiveTheOnePassResultsWithinRounding) {
  const std::size_t cin = 48, cout = 20, total = 3000;
  const std::vector<float> xv = RandomValues(cin * (total + 2), 71);
  const std::vector<float> wv = RandomValues(cout * cin * 3, 72);
  const Tensor w = Of(wv, {cout, cin, 3});
  const Tensor bias = Of(RandomValues(cout, 73), {cout});
  const Conv1dWeight laid = Conv1dWeight::Pack(w, 1, true, true).value();
  const std::vector<float> whole = Vec(conv1d(Of(xv, {1, cin, total + 2}), laid, bias, {}).value());
  const std::vector<double> whole_bound =
      Conv3MinimalBounds(wv.data(), cin, cout, xv.data(), total + 2);
  std::mt19937 gen(74);
  const std::vector<std::size_t> firsts = {1, 2, 3, 130, 1001};
  const double u = std::ldexp(1.0, -24);
  std::size_t at = 0, piece = 0;
  while (at < total) {
    const std::size_t len =
        std::min(total - at, piece < firsts.size() ? firsts[piece] : 2 * (gen() % 400) + 1);
    ++piece;
    std::vector<float> window(cin * (len + 2));
    for (std::size_t c = 0; c < cin; ++c)
      std::copy_n(xv.begin() + c * (total + 2) + at, len + 2, window.begin() + c * (len + 2));
    const std::vector<float> part =
        Vec(conv1d(Of(window, {1, cin, len + 2}), laid, bias, {}).value());
    const std::vector<double> part_bound =
        Conv3MinimalBounds(wv.data(), cin, cout, window.data(), len + 2);
    for (std::size_t o = 0; o < cout; ++o) {
      for (std::size_t s = 0; s < len; ++s) {
        const float got = part[o * len + s], want = whole[o * total + at + s];
        const double bound = part_bound[o * len + s] + whole_bound[o * total + at + s] +
                             u * (std::fabs(got) + std::fabs(want));
        ASSERT_LE(std::fabs(static_cast<double>(got) - want), bound)
            << "piece " << piece << " at " << at << " of " << len << " steps, channel " << o
            << ", step " << s;
      }
    }
    at += len;
  }
}

// Infinite, NaN and huge samples (which the transforms would spread over their whole run, or
// overflow) reach only the outputs that read them: every output is infinite, NaN or finite as the
// plain convolution's is, with the same bits under both vector instruction sets and at 1 and 3
// threads.
TEST_F(Conv3MinimalTest, NonFiniteAndHugeSamplesReachOnlyTheOutputsThatReadThem) {
  const kernels::Isa best = kernels::ActiveIsa();
  const std::size_t cin = 40, cout = 30, steps = 2000;
  std::vector<float> xv = RandomValues(cin * steps, 91);
  xv[5 * steps + 701] = INFINITY;
  xv[7 * steps + 1302] = NAN;
  xv[2 * steps + 1503] = 3e38f;
  xv[9 * steps + 1999] = -INFINITY;
  const Tensor x = Of(xv, {1, cin, steps});
  const Tensor w = Of(RandomValues(cout * cin * 3, 92), {cout, cin, 3});
  const Tensor bias = Of(RandomValues(cout, 93), {cout});
  const Conv1dWeight laid = Conv1dWeight::Pack(w, 1, true, true).value();
  const Conv1dWeight in_place = Conv1dWeight::Pack(w, 1).value();
  auto kind = [](float v) { return std::isnan(v) ? 2 : std::isinf(v) ? 1 : 0; };
  std::vector<float> vector_bits;
  for (kernels::Isa isa : {best, kernels::Isa::kAvx2, kernels::Isa::kScalar}) {
    kernels::SetIsaForTesting(isa);
    for (std::size_t threads : {1, 3}) {
      set_num_threads(threads);
      const std::string what = "isa " + std::to_string(static_cast<int>(isa)) + ", " +
                               std::to_string(threads) + " threads";
      const std::vector<float> f = Vec(conv1d(x, laid, bias, {}).value());
      const std::vector<float> p = Vec(conv1d(x, in_place, bias, {}).value());
      ASSERT_EQ(f.size(), p.size());
      std::size_t bad = 0;
      for (std::size_t i = 0; i < f.size(); ++i)
        if (kind(f[i]) != kind(p[i]) && ++bad <= 3)
          ADD_FAILURE() << what << ": channel " << i / (steps - 2) << ", step " << i % (steps - 2)
                        << ": " << f[i] << " where the plain convolution gives " << p[i];
      EXPECT_EQ(bad, 0u) << what;
      if (isa == kernels::Isa::kScalar) continue;
      if (vector_bits.empty()) vector_bits = f;
      EXPECT_EQ(0, std::memcmp(vector_bits.data(), f.data(), f.size() * sizeof(float))) << what;
    }
  }
}

// The layout is made only where it applies, and calls it does not fit (another dilation or
// stride, a weight of another kernel size) give the plain convolution's bits.
TEST_F(Conv3MinimalTest, IsOnlyUsedWhereItFits) {
  const Tensor x = Of(RandomValues(2 * 40 * 600, 81), {2, 40, 600});
  const Tensor w3 = Of(RandomValues(24 * 40 * 3, 82), {24, 40, 3});
  EXPECT_EQ(Conv1dWeight::Pack(w3, 1).value().minimal(), nullptr);
  EXPECT_EQ(Conv1dWeight::Pack(Of(RandomValues(24 * 40 * 5, 83), {24, 40, 5}), 1, true, true)
                .value()
                .minimal(),
            nullptr);
  EXPECT_EQ(Conv1dWeight::Pack(Of(RandomValues(24 * 20 * 3, 84), {24, 20, 3}), 2, true, true)
                .value()
                .minimal(),
            nullptr);
  const Conv1dWeight laid = Conv1dWeight::Pack(w3, 1, true, true).value();
  for (const Conv1dParams params : {Conv1dParams{1, 2, 1}, Conv1dParams{2, 1, 1}}) {
    const std::vector<float> p = Vec(conv1d(x, w3, std::nullopt, params).value());
    const std::vector<float> f = Vec(conv1d(x, laid, std::nullopt, params).value());
    ASSERT_EQ(p.size(), f.size());
    EXPECT_EQ(0, std::memcmp(p.data(), f.data(), p.size() * sizeof(float)))
        << "stride " << params.stride << ", dilation " << params.dilation;
  }
}

}  // namespace
}  // namespace tensor
