#include "conv_transpose_pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gemm.h"
#include "random_tensor.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

using tensor_bench::RandomValues;

Tensor Make(const std::vector<float>& v, const Dims& dims) {
  return Tensor::from_vec(v, dims).value();
}

std::vector<float> Abs(std::vector<float> v) {
  for (float& x : v) x = std::fabs(x);
  return v;
}

class Pairs : public ::testing::Test {
 protected:
  void TearDown() override {
    kernels::SetIsaForTesting(kernels::Isa::kAvx512);
    set_num_threads(8);
    ConvTransposePairs::SetGroupForTesting(0);
  }
};

struct Case {
  std::size_t batch, cin, cout, stride, len;
  bool bias;
  std::string Name() const {
    return "batch " + std::to_string(batch) + ", " + std::to_string(cin) + "->" +
           std::to_string(cout) + ", stride " + std::to_string(stride) + ", " +
           std::to_string(len) + " steps" + (bias ? ", bias" : "");
  }
};

// Strides 1 to 8, channel counts of 1 and odd ones, and more than 16 with a part of 16 left,
// lengths from one step to 2000 around the length where the groups start (16) and of every
// remainder modulo 2 and 3, inputs of one and of several blocks of pairs, batches of 2, with and
// without a bias.
std::vector<Case> Cases() {
  return {
      {1, 1, 4, 1, 16, false},
      {2, 3, 5, 1, 17, true},
      {1, 7, 1, 2, 15, true},
      {2, 1, 9, 2, 16, true},
      {1, 16, 12, 3, 33, false},
      {2, 13, 11, 3, 64, true},
      {1, 32, 24, 4, 17, true},
      {2, 9, 7, 4, 1, true},
      {1, 24, 16, 5, 384, true},
      {1, 5, 3, 5, 2, false},
      {2, 40, 20, 6, 65, true},
      {1, 17, 33, 7, 100, true},
      {2, 64, 32, 8, 16, true},
      {1, 8, 4, 4, 1999, true},
      {1, 6, 3, 2, 2000, false},
      {2, 128, 64, 4, 121, true},
      // Several blocks of pairs.
      {1, 64, 32, 4, 1999, true},
      {2, 96, 40, 3, 777, true},
      // More channels than a vector's group of 16 with a part group left, at the strides whose
      // runs of a group cross a vector's end or take two vectors.
      {1, 5, 37, 5, 50, true},
      {1, 3, 19, 1, 70, false},
      {1, 4, 18, 8, 40, true},
  };
}

// The bound on the distance between two ways of summing output sample t. The products' terms
// carry rounding of the cin-term sums, of the transformed weights (rounded once) and of the
// input differences, and the output transform and the bias add a few roundings, each at most
// eps times the magnitudes summed. Those magnitudes are what the group's blocks are made of: a
// group of blocks g .. g + G − 1 has Σ_t |W_t| |u_t| ≤ 2 Σ_k M_k over its blocks, M the
// transposed convolution of |x| with |w|, and a group holding block k lies within blocks
// k − 2 .. k + 2. Hence (2 cin + 16) · eps · (3 Σ_{k−2 ≤ k' ≤ k+2} M_k' + |bias|), lane by lane,
// which also covers the plain sum's own rounding.
std::vector<float> Bound(const Case& c, const std::vector<float>& x, const std::vector<float>& w,
                         const std::vector<float>& bias) {
  const std::size_t k = 2 * c.stride, s = c.stride;
  auto mag = conv_transpose1d(Make(Abs(x), {c.batch, c.cin, c.len}),
                              Make(Abs(w), {c.cin, c.cout, k}), std::nullopt, {c.stride, 1});
  const std::vector<float> m = mag.value().to_vec().value();
  const std::size_t blocks = c.len + 1, t = blocks * s;
  std::vector<float> out(m.size());
  const float eps = std::numeric_limits<float>::epsilon();
  for (std::size_t r = 0; r < c.batch * c.cout; ++r)
    for (std::size_t q = 0; q < t; ++q) {
      const std::size_t blk = q / s, j = q % s;
      float near = 0.0f;
      for (std::size_t n = blk >= 2 ? blk - 2 : 0; n <= std::min(blocks - 1, blk + 2); ++n)
        near += m[r * t + n * s + j];
      const float b = bias.empty() ? 0.0f : std::fabs(bias[r % c.cout]);
      out[r * t + q] = (2.0f * static_cast<float>(c.cin) + 16.0f) * eps * (3.0f * near + b);
    }
  return out;
}

// The whole transposed convolution through the layout, two and three blocks per group, is the
// plain one within the bound derived from its operands, and has the same bits at 1 and 3 threads
// and under both vector instruction sets. (The scalar products round each product before adding it,
// where the vector tiles fuse: there the bits agree across thread counts and the values within the
// bound.)
TEST_F(Pairs, WholeOutputIsThePlainOneWithinRounding) {
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : Cases()) {
    const std::size_t k = 2 * c.stride;
    const std::vector<float> xs = RandomValues(c.batch * c.cin * c.len, 1 + c.len);
    const std::vector<float> ws = RandomValues(c.cin * c.cout * k, 2 + c.cin);
    const std::vector<float> bs = c.bias ? RandomValues(c.cout, 3) : std::vector<float>();
    const Tensor x = Make(xs, {c.batch, c.cin, c.len}), w = Make(ws, {c.cin, c.cout, k});
    const std::optional<Tensor> b =
        c.bias ? std::optional<Tensor>(Make(bs, {c.cout})) : std::nullopt;
    const std::vector<float> plain =
        conv_transpose1d(x, w, b, {c.stride, 1}).value().to_vec().value();
    const std::vector<float> bound = Bound(c, xs, ws, bs);
    auto laid = ConvTranspose1dWeight::Pack(w, 1, true);
    ASSERT_TRUE(laid.has_value() && laid->pairs() != nullptr) << c.Name();
    for (const std::size_t group : {2, 3}) {
      ConvTransposePairs::SetGroupForTesting(group);
      std::vector<float> vector_bits;
      for (kernels::Isa isa : {best, kernels::Isa::kAvx2, kernels::Isa::kScalar}) {
        kernels::SetIsaForTesting(isa);
        std::vector<float> isa_bits;
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          const std::string where = c.Name() + ", groups of " + std::to_string(group) + ", isa " +
                                    std::to_string(static_cast<int>(kernels::ActiveIsa())) + ", " +
                                    std::to_string(threads) + " threads";
          auto y = conv_transpose1d(x, *laid, b, {c.stride, 1});
          ASSERT_TRUE(y.has_value()) << where;
          const std::vector<float> got = y->to_vec().value();
          ASSERT_EQ(got.size(), plain.size()) << where;
          for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_LE(std::fabs(got[i] - plain[i]), bound[i]) << where << ", sample " << i;
          std::vector<float>& same =
              kernels::ActiveIsa() == kernels::Isa::kScalar ? isa_bits : vector_bits;
          if (same.empty()) {
            same = got;
          } else {
            EXPECT_EQ(0, std::memcmp(same.data(), got.data(), got.size() * sizeof(float)))
                << where << ": other bits than the first run's";
          }
        }
      }
    }
  }
}

// With small whole numbers as inputs and weights (and a bias of halves), every product, sum and
// difference is exact whatever the order of its terms, so each instruction-set level's input
// transform and output sums, scalar and vector, must give the plain output bit for bit: at
// every stride the codec takes and a few more, two and three blocks per group, whole groups and
// the edges, with and without the streaming step's overlap and tail.
TEST_F(Pairs, ExactOperandsGiveThePlainBitsAtEveryLevel) {
  auto whole = [](std::size_t n, unsigned seed) {
    std::vector<float> v = RandomValues(n, seed);
    for (float& x : v) x = std::round(4.0f * x);
    return v;
  };
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : Cases()) {
    const std::size_t k = 2 * c.stride, s = c.stride;
    const std::vector<float> xs = whole(c.batch * c.cin * c.len, 20 + c.len);
    std::vector<float> bs = whole(c.cout, 21);
    for (float& v : bs) v *= 0.5f;
    const Tensor x = Make(xs, {c.batch, c.cin, c.len});
    const Tensor w = Make(whole(c.cin * c.cout * k, 22 + c.cin), {c.cin, c.cout, k});
    const std::optional<Tensor> b =
        c.bias ? std::optional<Tensor>(Make(bs, {c.cout})) : std::nullopt;
    const Tensor overlap = Make(whole(c.batch * c.cout * s, 23), {c.batch, c.cout, s});
    const ConvTranspose1dWeight pairs = ConvTranspose1dWeight::Pack(w, 1, true).value();
    const ConvTranspose1dWeight plain = ConvTranspose1dWeight::Pack(w, 1, false).value();
    const std::vector<float> want = conv_transpose1d(x, w, b, {s, 1}).value().to_vec().value();
    const ConvTranspose1dStep want_step =
        conv_transpose1d_step(x, plain, b, {s, 1}, overlap).value();
    for (const std::size_t group : {2, 3}) {
      ConvTransposePairs::SetGroupForTesting(group);
      for (kernels::Isa isa : {best, kernels::Isa::kAvx2, kernels::Isa::kScalar}) {
        kernels::SetIsaForTesting(isa);
        const std::string where = c.Name() + ", groups of " + std::to_string(group) + ", isa " +
                                  std::to_string(static_cast<int>(kernels::ActiveIsa()));
        const std::vector<float> got =
            conv_transpose1d(x, pairs, b, {s, 1}).value().to_vec().value();
        ASSERT_EQ(got.size(), want.size()) << where;
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << where;
        const ConvTranspose1dStep step =
            conv_transpose1d_step(x, pairs, b, {s, 1}, overlap).value();
        for (const auto& [got_t, want_t, what] :
             {std::tuple{&step.out, &want_step.out, "step"},
              std::tuple{&step.overlap, &want_step.overlap, "step's overlap"}}) {
          const std::vector<float> g = got_t->to_vec().value(), v = want_t->to_vec().value();
          ASSERT_EQ(g.size(), v.size()) << where << ", " << what;
          EXPECT_EQ(0, std::memcmp(g.data(), v.data(), g.size() * sizeof(float)))
              << where << ", " << what;
        }
      }
    }
  }
}

// Fed in pieces of odd and mixed lengths (some below the length where the pairs start, so the
// two paths hand the overlap to each other), the steps emit the whole plain output less its last
// stride samples, which are the final overlap, bias taken out; every piece's first block needs
// the overlap the previous piece left. Two and three blocks per group.
TEST_F(Pairs, StepsInPiecesEmitTheWholeOutput) {
  const std::vector<std::vector<std::size_t>> splits = {
      {17, 33, 16, 15, 1, 19}, {1, 16, 2, 41, 16, 25}, {50, 51}, {101}, {600, 17, 383}};
  for (const Case& c : Cases()) {
    for (const auto& split : splits) {
      std::size_t len = 0;
      for (std::size_t p : split) len += p;
      const Case whole_case{c.batch, c.cin, c.cout, c.stride, len, c.bias};
      const std::size_t k = 2 * c.stride, s = c.stride;
      const std::vector<float> xs = RandomValues(c.batch * c.cin * len, 4 + c.cout);
      const std::vector<float> ws = RandomValues(c.cin * c.cout * k, 5 + c.cin);
      const std::vector<float> bs = c.bias ? RandomValues(c.cout, 6) : std::vector<float>();
      const Tensor w = Make(ws, {c.cin, c.cout, k});
      const std::optional<Tensor> b =
          c.bias ? std::optional<Tensor>(Make(bs, {c.cout})) : std::nullopt;
      const std::vector<float> plain =
          conv_transpose1d(Make(xs, {c.batch, c.cin, len}), w, b, {s, 1}).value().to_vec().value();
      const std::vector<float> bound = Bound(whole_case, xs, ws, bs);
      auto laid = ConvTranspose1dWeight::Pack(w, 1, true);
      ASSERT_TRUE(laid.has_value());
      for (const std::size_t group : {2, 3}) {
        ConvTransposePairs::SetGroupForTesting(group);
        const std::size_t threads = group == 2 ? 1 : 3;
        set_num_threads(threads);
        Tensor overlap = Tensor::zeros({c.batch, c.cout, s}).value();
        const std::size_t t = (len + 1) * s;
        std::vector<float> emitted(c.batch * c.cout * t, 0.0f);
        std::size_t at = 0;
        for (std::size_t piece : split) {
          std::vector<float> xp;
          for (std::size_t r = 0; r < c.batch * c.cin; ++r)
            xp.insert(xp.end(), xs.begin() + r * len + at, xs.begin() + r * len + at + piece);
          auto step =
              conv_transpose1d_step(Make(xp, {c.batch, c.cin, piece}), *laid, b, {s, 1}, overlap);
          ASSERT_TRUE(step.has_value()) << c.Name();
          const std::vector<float> out = step->out.to_vec().value();
          for (std::size_t r = 0; r < c.batch * c.cout; ++r)
            std::copy(out.begin() + r * piece * s, out.begin() + (r + 1) * piece * s,
                      emitted.begin() + r * t + at * s);
          overlap = step->overlap;
          at += piece;
        }
        const std::vector<float> last = overlap.to_vec().value();
        for (std::size_t r = 0; r < c.batch * c.cout; ++r)
          for (std::size_t q = 0; q < s; ++q)
            emitted[r * t + len * s + q] = last[r * s + q] + (c.bias ? bs[r % c.cout] : 0.0f);
        const std::string where = c.Name() + ", pieces of " + std::to_string(split[0]) + ", " +
                                  std::to_string(len) + " steps, groups of " +
                                  std::to_string(group) + ", " + std::to_string(threads) +
                                  " threads";
        for (std::size_t i = 0; i < plain.size(); ++i)
          ASSERT_LE(std::fabs(emitted[i] - plain[i]), bound[i]) << where << ", sample " << i;
      }
    }
  }
}

// Where the pairs layout does not fit the call (another stride than half the kernel, or groups),
// or was not asked for or cannot be made (an odd kernel, groups), the plain path runs with its
// own bits; long inputs below the threshold also take the plain path, so the threshold moves only
// speed, never which layouts serve a call.
TEST_F(Pairs, CallsThePairsDoNotFitGiveThePlainBits) {
  struct Row {
    const char* name;
    std::size_t cin, cout_g, kernel, stride, groups;
    bool pairs;
  };
  const std::vector<Row> rows = {
      {"stride other than half the kernel", 8, 6, 6, 2, 1, true},
      {"odd kernel", 8, 6, 5, 2, 1, true},
      {"two groups", 8, 3, 4, 2, 2, true},
      {"not asked for", 8, 6, 4, 2, 1, false},
  };
  for (const Row& row : rows) {
    const Tensor x = Make(RandomValues(2 * row.cin * 40, 7), {2, row.cin, 40});
    const Tensor w =
        Make(RandomValues(row.cin * row.cout_g * row.kernel, 8), {row.cin, row.cout_g, row.kernel});
    const Tensor b = Make(RandomValues(row.cout_g * row.groups, 9), {row.cout_g * row.groups});
    auto laid = ConvTranspose1dWeight::Pack(w, row.groups, row.pairs);
    ASSERT_TRUE(laid.has_value()) << row.name;
    const std::vector<float> plain =
        conv_transpose1d(x, w, b, {row.stride, row.groups}).value().to_vec().value();
    const std::vector<float> got =
        conv_transpose1d(x, *laid, b, {row.stride, row.groups}).value().to_vec().value();
    ASSERT_EQ(plain.size(), got.size()) << row.name;
    EXPECT_EQ(0, std::memcmp(plain.data(), got.data(), got.size() * sizeof(float))) << row.name;
  }
}

// An infinite, NaN or huge sample (2^64 and above) would reach, through the input differences,
// outputs that never read it (as ∞ − ∞ = NaN where the plain products give ∞): such an input
// takes the plain products, whole and step by step, and gets their bits.
TEST_F(Pairs, SamplesTheDifferencesCannotTakeGetThePlainBits) {
  // 574 samples: the scan's last vector is partial, and the last sample is one of the places.
  const std::size_t cin = 7, cout = 6, s = 3, len = 41;
  const Tensor w = Make(RandomValues(cin * cout * 2 * s, 11), {cin, cout, 2 * s});
  const Tensor b = Make(RandomValues(cout, 12), {cout});
  const ConvTranspose1dWeight pairs = ConvTranspose1dWeight::Pack(w, 1, true).value();
  const ConvTranspose1dWeight plain_laid = ConvTranspose1dWeight::Pack(w, 1, false).value();
  const Tensor overlap = Make(RandomValues(2 * cout * s, 13), {2, cout, s});
  auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(float)))
        return false;
    return true;
  };
  const kernels::Isa best = kernels::ActiveIsa();
  for (kernels::Isa isa : {best, kernels::Isa::kAvx2, kernels::Isa::kScalar}) {
    kernels::SetIsaForTesting(isa);
    for (const std::size_t at : {(cin + 3) * len + 17, 2 * cin * len - 1}) {
      for (const float v : {INFINITY, -INFINITY, NAN, 0x1p64f, -1e30f, 3.4e38f}) {
        std::vector<float> xv = RandomValues(2 * cin * len, 10);
        xv[at] = v;
        const Tensor x = Make(xv, {2, cin, len});
        const std::string where = "sample " + std::to_string(v) + " at " + std::to_string(at) +
                                  ", level " + std::to_string(static_cast<int>(isa));
        EXPECT_TRUE(same(conv_transpose1d(x, pairs, b, {s, 1}).value().to_vec().value(),
                         conv_transpose1d(x, w, b, {s, 1}).value().to_vec().value()))
            << where;
        auto got = conv_transpose1d_step(x, pairs, b, {s, 1}, overlap).value();
        auto want = conv_transpose1d_step(x, plain_laid, b, {s, 1}, overlap).value();
        EXPECT_TRUE(same(got.out.to_vec().value(), want.out.to_vec().value())) << where << ", step";
        EXPECT_TRUE(same(got.overlap.to_vec().value(), want.overlap.to_vec().value()))
            << where << ", step's overlap";
      }
    }
  }
}

}  // namespace
}  // namespace tensor
