#include "gemm.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"
#include "tensor_internal.h"

namespace tensor {
namespace {

// The process's largest resident size so far.
long PeakResidentKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::vector<float> Random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

class FewRows : public ::testing::Test {
 protected:
  void TearDown() override {
    kernels::SetIsaForTesting(kernels::Isa::kAvx512);
    set_num_threads(8);
  }
};

// A linear layer over 1 to 4 rows (guidance runs its two branches as two rows) takes dot
// products straight from the weight; every output must be the one-row dot product's bits
// (kernels::Dot, the order a one-row product sums in), under every instruction set and at any
// thread count, and near the plain double-precision sum. The shapes cover depths with and
// without partial vector steps, weight row counts that leave every remainder of the kernels'
// row blocks, and weights of more than a MiB.
TEST_F(FewRows, EveryRowCountGivesTheOneRowBits) {
  struct Shape {
    std::size_t out, in;
  };
  const std::vector<Shape> shapes = {{1, 1},    {3, 15},    {5, 16},     {7, 17},
                                     {9, 33},   {10, 23},   {13, 48},    {14, 56},
                                     {11, 100}, {64, 1024}, {300, 1030}, {301, 1024}};
  const std::vector<kernels::Isa> isas = {kernels::Isa::kScalar, kernels::Isa::kAvx2,
                                          kernels::Isa::kAvx512};
  for (const Shape& s : shapes) {
    const std::vector<float> w = Random(s.out * s.in, 1 + static_cast<unsigned>(s.in));
    const std::vector<float> x = Random(4 * s.in, 2 + static_cast<unsigned>(s.out));
    const Tensor wt = Tensor::from_vec(w, {s.out, s.in}).value();
    for (kernels::Isa isa : isas) {
      kernels::SetIsaForTesting(isa);
      for (std::size_t m = 1; m <= 4; ++m) {
        const Tensor xt =
            Tensor::from_vec(std::vector<float>(x.begin(), x.begin() + m * s.in), {m, s.in})
                .value();
        for (std::size_t threads : {1, 3, 8}) {
          set_num_threads(threads);
          const std::string what = std::to_string(s.out) + "x" + std::to_string(s.in) + ", " +
                                   std::to_string(m) + " rows, isa " +
                                   std::to_string(static_cast<int>(kernels::ActiveIsa())) + ", " +
                                   std::to_string(threads) + " threads";
          auto y = linear(xt, wt);
          ASSERT_TRUE(y.has_value()) << what;
          const std::vector<float> got = y->to_vec().value();
          for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < s.out; ++j) {
              const float* xi = x.data() + i * s.in;
              const float* wj = w.data() + j * s.in;
              const float one = kernels::Dot(xi, wj, s.in);
              const float g = got[i * s.out + j];
              ASSERT_EQ(0, std::memcmp(&g, &one, sizeof(float)))
                  << what << ", output (" << i << ", " << j << "): " << g << " vs " << one;
              double plain = 0;
              for (std::size_t p = 0; p < s.in; ++p) plain += double(xi[p]) * wj[p];
              ASSERT_NEAR(g, plain, 1e-5 * double(s.in)) << what;
            }
          }
        }
      }
    }
  }
}

// The few-row products load each weight vector once for all rows; each output must still be
// the one-row product's bits (NaN for NaN) when the inputs hold NaN, infinities, negative zeros,
// subnormals, overflowing products and sums that cancel (where any other order of additions
// shows), and no row's values may reach another row's outputs.
TEST_F(FewRows, SpecialValuesKeepTheOneRowBitsOfEachRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    std::string name;
    std::size_t out, in;
    // Changes the activation rows x (4 x in) and the weight w (out x in).
    std::function<void(std::vector<float>& x, std::vector<float>& w, std::size_t in)> edit;
  };
  const std::vector<Case> cases = {
      {"NaN in the second row's last element", 9, 47,
       [&](auto& x, auto&, std::size_t in) { x[in + in - 1] = nan; }},
      {"NaN in the first row's first element", 5, 33, [&](auto& x, auto&, auto) { x[0] = nan; }},
      {"infinity in one weight row", 7, 31,
       [&](auto&, auto& w, std::size_t in) { w[in + 3] = inf; }},
      {"infinities of both signs in one weight row", 9, 100,
       [&](auto&, auto& w, std::size_t in) {
         w[2 * in + 1] = inf;
         w[2 * in + 90] = -inf;
       }},
      {"infinity in the masked tail of the third row", 6, 1041,
       [&](auto& x, auto&, std::size_t in) { x[2 * in + in - 2] = -inf; }},
      {"negative zeros only", 5, 48,
       [&](auto& x, auto& w, auto) {
         std::fill(x.begin(), x.end(), -0.0f);
         for (std::size_t i = 0; i < w.size(); ++i) w[i] = i % 2 ? -0.0f : 1.0f;
       }},
      {"subnormals", 8, 65,
       [&](auto& x, auto& w, auto) {
         for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * tiny * 64;
         for (std::size_t i = 0; i < w.size(); ++i) w[i] = i % 3 ? w[i] : 0.5f;
       }},
      {"products that overflow", 4, 17,
       [&](auto& x, auto& w, auto) {
         x[5] = 3e38f;
         w[5] = 2.0f;
       }},
      {"large terms that cancel", 9, 129,
       [&](auto& x, auto& w, std::size_t in) {
         for (std::size_t i = 0; i < 4 * in; i += 7) x[i] = (i / 7) % 2 ? 1e30f : -1e30f;
         for (std::size_t i = 0; i < w.size(); i += 5) w[i] = 1e-3f * static_cast<float>(i % 11);
       }},
  };
  for (const Case& c : cases) {
    std::vector<float> w = Random(c.out * c.in, 7 + static_cast<unsigned>(c.in));
    std::vector<float> x = Random(4 * c.in, 8 + static_cast<unsigned>(c.out));
    c.edit(x, w, c.in);
    const Tensor wt = Tensor::from_vec(w, {c.out, c.in}).value();
    for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
      kernels::SetIsaForTesting(isa);
      for (std::size_t m = 1; m <= 4; ++m) {
        const Tensor xt =
            Tensor::from_vec(std::vector<float>(x.begin(), x.begin() + m * c.in), {m, c.in})
                .value();
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          auto y = linear(xt, wt);
          ASSERT_TRUE(y.has_value()) << c.name;
          const std::vector<float> got = y->to_vec().value();
          for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < c.out; ++j) {
              const float one = kernels::Dot(x.data() + i * c.in, w.data() + j * c.in, c.in);
              const float g = got[i * c.out + j];
              const bool same = std::isnan(one) ? std::isnan(g) : !std::memcmp(&g, &one, 4);
              ASSERT_TRUE(same) << c.name << ", " << m << " rows, isa "
                                << static_cast<int>(kernels::ActiveIsa()) << ", " << threads
                                << " threads, output (" << i << ", " << j << "): " << g << " vs "
                                << one;
            }
          }
        }
      }
    }
  }
}

// Single-step attention walks a range's heads together, position by position; every head must
// still get the bits of its own walk over the positions (scores, softmax, then the values in
// order), at any thread count, for keys and values laid out as the attention state holds them
// (positions × heads × width, here a view of a larger budget), under every instruction set.
// Ranges of rows may start and end inside a batch entry's heads.
TEST_F(FewRows, SingleStepAttentionGivesEachHeadItsOwnBits) {
  struct Case {
    std::size_t batch, heads, keys, width;
  };
  const std::vector<Case> cases = {{1, 16, 210, 64}, {2, 3, 1, 8},  {1, 5, 33, 17},
                                   {2, 16, 7, 64},   {3, 5, 9, 40}, {2, 7, 4, 3}};
  for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, kernels::Isa::kAvx512})
    for (const Case& c : cases) {
      kernels::SetIsaForTesting(isa);
      const std::size_t budget = c.keys + 5;
      const Tensor q =
          Tensor::from_vec(Random(c.batch * c.heads * c.width, 3), {c.batch, 1, c.heads, c.width})
              .value();
      const Tensor kb = Tensor::from_vec(Random(c.batch * budget * c.heads * c.width, 4),
                                         {c.batch, budget, c.heads, c.width})
                            .value();
      const Tensor vb = Tensor::from_vec(Random(c.batch * budget * c.heads * c.width, 5),
                                         {c.batch, budget, c.heads, c.width})
                            .value();
      const Tensor k = kb.narrow(1, 0, c.keys).value(), v = vb.narrow(1, 0, c.keys).value();
      const float scale = 0.125f;
      // One head at a time.
      const std::vector<float> qv = q.to_vec().value(), kv = kb.to_vec().value(),
                               vv = vb.to_vec().value();
      std::vector<float> want(c.batch * c.heads * c.width, 0.0f);
      for (std::size_t bi = 0; bi < c.batch; ++bi) {
        for (std::size_t hi = 0; hi < c.heads; ++hi) {
          auto at = [&](std::size_t p) { return ((bi * budget + p) * c.heads + hi) * c.width; };
          const float* qr = qv.data() + (bi * c.heads + hi) * c.width;
          std::vector<float> w(c.keys);
          float mx = -INFINITY, sum = 0.0f;
          for (std::size_t p = 0; p < c.keys; ++p) {
            w[p] = kernels::Dot(qr, kv.data() + at(p), c.width) * scale;
            mx = std::max(mx, w[p]);
          }
          for (std::size_t p = 0; p < c.keys; ++p) {
            w[p] = std::exp(w[p] - mx);
            sum += w[p];
          }
          const float inv = 1.0f / sum;
          float* o = want.data() + (bi * c.heads + hi) * c.width;
          for (std::size_t p = 0; p < c.keys; ++p)
            kernels::Axpy(c.width, w[p] * inv, vv.data() + at(p), o);
        }
      }
      for (std::size_t threads : {1, 3, 8}) {
        set_num_threads(threads);
        auto got = sdpa_step(q, k, v, scale);
        ASSERT_TRUE(got.has_value());
        const std::vector<float> g = got->to_vec().value();
        ASSERT_EQ(g.size(), want.size());
        EXPECT_EQ(0, std::memcmp(g.data(), want.data(), g.size() * sizeof(float)))
            << c.batch << " x " << c.heads << " heads, " << c.keys << " keys, width " << c.width
            << ", " << threads << " threads, instruction set " << static_cast<int>(isa);
      }
    }
}

// Streams run side by side (the branches of a guided step) attend in one pass over all their
// heads; each stream must get the bits of its own single-step attention, whatever its number of
// keys (none included), batch or width, at any thread count and instruction set, and ranges of
// rows may span streams. An invalid step fails the whole call.
TEST_F(FewRows, SingleStepAttentionOfSeveralStreamsGivesEachItsOwnBits) {
  struct Stream {
    std::size_t batch, heads, keys, width;
  };
  const std::vector<std::vector<Stream>> cases = {
      {{1, 16, 210, 64}, {1, 16, 37, 64}},
      {{1, 5, 1, 17}, {2, 5, 9, 17}, {1, 3, 4, 8}},
      {{1, 4, 0, 8}, {1, 4, 6, 8}},
      {{2, 7, 3, 3}},
  };
  for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    kernels::SetIsaForTesting(isa);
    for (std::size_t c = 0; c < cases.size(); ++c) {
      std::vector<Tensor> q, k, v;
      for (std::size_t i = 0; i < cases[c].size(); ++i) {
        const Stream& s = cases[c][i];
        const unsigned seed = static_cast<unsigned>(10 * c + 3 * i);
        q.push_back(Tensor::from_vec(Random(s.batch * s.heads * s.width, seed),
                                     {s.batch, 1, s.heads, s.width})
                        .value());
        // Keys and values as views of a larger budget, as the attention state holds them.
        const std::size_t budget = s.keys + 3, n = s.batch * budget * s.heads * s.width;
        const std::vector<std::size_t> dims = {s.batch, budget, s.heads, s.width};
        k.push_back(
            Tensor::from_vec(Random(n, seed + 1), dims).value().narrow(1, 0, s.keys).value());
        v.push_back(
            Tensor::from_vec(Random(n, seed + 2), dims).value().narrow(1, 0, s.keys).value());
      }
      std::vector<SdpaInput> steps;
      for (std::size_t i = 0; i < q.size(); ++i) steps.push_back({q[i], k[i], v[i]});
      for (std::size_t threads : {1, 3, 8}) {
        set_num_threads(threads);
        auto got = sdpa_step_each(steps, 0.125f);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const std::vector<float> want = sdpa_step(q[i], k[i], v[i], 0.125f)->to_vec().value();
          const std::vector<float> g = (*got)[i].to_vec().value();
          ASSERT_EQ(g.size(), want.size());
          EXPECT_EQ(0, std::memcmp(g.data(), want.data(), g.size() * sizeof(float)))
              << "case " << c << ", stream " << i << ", " << threads << " threads, instruction set "
              << static_cast<int>(isa);
        }
      }
    }
  }
  const Tensor q = Tensor::from_vec(Random(8, 1), {1, 1, 2, 4}).value();
  const Tensor k = Tensor::from_vec(Random(24, 2), {1, 3, 2, 4}).value();
  const Tensor narrow = Tensor::from_vec(Random(12, 3), {1, 3, 2, 2}).value();
  const std::vector<SdpaInput> bad = {{q, k, k}, {q, narrow, narrow}};
  EXPECT_FALSE(sdpa_step_each(bad, 1.0f).has_value());
}

// Attention of several query rows (a codec step's frames, a text prompt) must keep the bits of
// the operations it is made of, whatever the number of rows (the lanes of one pass, a partial
// last pass, up to four rows through the operations themselves), keys (none; partial passes of
// keys) and width, with keys and values in either layout the attention states hold (positions
// contiguous, or each position's elements contiguous), a mask shared by the heads or one per
// batch row and head (rows wholly masked give NaN), special values, at any thread count and
// instruction set.
TEST_F(FewRows, AttentionOfSeveralRowsKeepsTheBitsOfItsOperations) {
  struct Case {
    std::size_t batch, heads, rows, keys, width;
    bool positions_contiguous;
    int mask;  // 0 none, 1 a window shared by all heads, 2 random per batch row and head
    bool special;
  };
  std::vector<Case> cases = {
      {1, 8, 8, 258, 64, true, 1, false}, {1, 2, 5, 13, 12, false, 0, false},
      {2, 3, 9, 12, 13, true, 2, false},  {1, 4, 16, 11, 64, false, 1, false},
      {1, 2, 17, 1, 1, true, 0, false},   {1, 3, 8, 0, 8, true, 0, false},
      {1, 2, 4, 30, 16, true, 1, false},  {1, 2, 1, 7, 8, false, 0, false},
      {2, 2, 12, 40, 24, false, 2, true}, {1, 1, 33, 264, 64, false, 1, true},
  };
  // And shapes drawn with a fixed seed, for the remainders of the lanes and of the passes over
  // the keys and over the width that the table does not name.
  std::mt19937 draw(2026);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(draw);
  };
  for (int i = 0; i < 24; ++i) {
    Case c;
    c.batch = pick(1, 2);
    c.heads = pick(1, 3);
    c.rows = pick(1, 26);
    c.keys = pick(0, 80);
    c.width = pick(1, 70);
    c.positions_contiguous = pick(0, 1) == 1;
    c.mask = static_cast<int>(pick(0, 2));
    // The special values go into the second query row and the fourth query element.
    c.special = pick(0, 3) == 0 && c.batch * c.heads * c.rows >= 2 && c.width >= 2;
    cases.push_back(c);
  }
  const float ninf = -std::numeric_limits<float>::infinity();
  for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    kernels::SetIsaForTesting(isa);
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
      const Case& c = cases[ci];
      const unsigned seed = static_cast<unsigned>(7 * ci);
      std::vector<float> qv = Random(c.batch * c.heads * c.rows * c.width, seed);
      // Keys and values are views of buffers with room for more positions, as the states hold
      // them: (b, h, width, budget) transposed, or (b, budget, h, width) with heads moved.
      const std::size_t budget = c.keys + 5;
      const std::size_t n = c.batch * c.heads * c.width * budget;
      std::vector<float> kv = Random(n, seed + 1), vv = Random(n, seed + 2);
      if (c.special) {
        qv[3] = std::numeric_limits<float>::quiet_NaN();
        kv[c.width + 1] = std::numeric_limits<float>::infinity();
        vv[2] = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < c.width; ++i) qv[c.width + i] *= 300.0f;  // e^x overflows
      }
      auto view = [&](const std::vector<float>& values) {
        if (c.positions_contiguous)
          return Tensor::from_vec(values, {c.batch, c.heads, c.width, budget})
              .value()
              .narrow(3, 0, c.keys)
              .value()
              .transpose(2, 3)
              .value();
        return Tensor::from_vec(values, {c.batch, budget, c.heads, c.width})
            .value()
            .narrow(1, 0, c.keys)
            .value()
            .transpose(1, 2)
            .value();
      };
      const Tensor q = Tensor::from_vec(qv, {c.batch, c.heads, c.rows, c.width}).value();
      const Tensor k = view(kv), v = view(vv);
      std::optional<Tensor> mask;
      if (c.mask == 1) {
        // Row i sees keys up to keys − rows + i, and none for the first row.
        std::vector<float> m(c.rows * c.keys);
        for (std::size_t i = 0; i < c.rows; ++i)
          for (std::size_t j = 0; j < c.keys; ++j)
            m[i * c.keys + j] = i > 0 && j + c.rows <= c.keys + i ? 0.0f : ninf;
        mask = Tensor::from_vec(m, {1, 1, c.rows, c.keys}).value();
      } else if (c.mask == 2) {
        std::vector<float> m = Random(c.batch * c.heads * c.rows * c.keys, seed + 3);
        for (std::size_t i = 0; i < m.size(); i += 5) m[i] = ninf;
        mask = Tensor::from_vec(m, {c.batch, c.heads, c.rows, c.keys}).value();
      }
      const float scale = 0.125f;
      Tensor s = matmul(q, k.transpose(2, 3).value()).value();
      s = affine(s, scale, 0.0f).value();
      if (mask) s = add(s, *mask).value();
      const std::vector<float> want =
          matmul(softmax_last_dim(s).value(), v).value().to_vec().value();
      for (std::size_t threads : {1, 3, 8}) {
        set_num_threads(threads);
        auto got = sdpa(q, k, v, scale, mask);
        ASSERT_TRUE(got.has_value()) << got.error().Display();
        ASSERT_EQ(got->dims(), (Dims{c.batch, c.heads, c.rows, c.width}));
        const std::vector<float> g = got->to_vec().value();
        ASSERT_EQ(g.size(), want.size());
        EXPECT_EQ(0, std::memcmp(g.data(), want.data(), g.size() * sizeof(float)))
            << "case " << ci << ", " << threads << " threads, instruction set "
            << static_cast<int>(kernels::ActiveIsa());
      }
    }
  }
  // Operands the operations refuse are refused with their errors.
  const Tensor q = Tensor::from_vec(Random(48, 1), {1, 1, 6, 8}).value();
  const Tensor k = Tensor::from_vec(Random(40, 2), {1, 1, 5, 8}).value();
  const Tensor narrow = Tensor::from_vec(Random(30, 3), {1, 1, 5, 6}).value();
  EXPECT_FALSE(sdpa(q, narrow, narrow, 1.0f, std::nullopt).has_value());
  EXPECT_FALSE(
      sdpa(q, k, k, 1.0f, Tensor::from_vec(Random(12, 4), {1, 1, 3, 4}).value()).has_value());
}

// Attention masked by a band keeps the bits of the same attention given the band's whole table,
// under every instruction set and thread count: steps of up to four rows (which take the
// operations), of the kernel's lanes and their remainders, and steps longer than the blocks of
// rows the operations take a band in (64), with remainders that a block of their own would take
// too few rows for; causal bands after 0 or more held positions, and windows narrower and wider
// than the step.
TEST_F(FewRows, AttentionMaskedByABandKeepsTheBitsOfItsTable) {
  struct Case {
    std::size_t batch, heads, rows, held, width;
    std::optional<std::size_t> window;
  };
  const std::vector<Case> cases = {
      {1, 2, 1, 0, 8, {}},    {1, 2, 3, 5, 8, {}},      {1, 2, 4, 0, 8, 2},
      {2, 3, 9, 7, 13, {}},   {1, 4, 17, 250, 16, 250}, {1, 2, 64, 0, 12, {}},
      {1, 1, 66, 3, 8, 4},    {1, 2, 68, 1, 8, {}},     {1, 2, 69, 0, 9, 40},
      {2, 2, 130, 11, 8, {}}, {1, 1, 200, 0, 4, 150},
  };
  for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    kernels::SetIsaForTesting(isa);
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
      const Case& c = cases[ci];
      const std::size_t keys = c.held + c.rows;
      const unsigned seed = static_cast<unsigned>(11 * ci + 1);
      const Tensor q = Tensor::from_vec(Random(c.batch * c.heads * c.rows * c.width, seed),
                                        {c.batch, c.heads, c.rows, c.width})
                           .value();
      const std::size_t n = c.batch * c.heads * keys * c.width;
      const Tensor k =
          Tensor::from_vec(Random(n, seed + 1), {c.batch, c.heads, keys, c.width}).value();
      const Tensor v =
          Tensor::from_vec(Random(n, seed + 2), {c.batch, c.heads, keys, c.width}).value();
      const AttentionBand band{c.held, c.window};
      const Tensor table =
          Tensor::from_vec(band_table(band, 0, c.rows, keys), {c.rows, keys}).value();
      for (std::size_t threads : {1, 3}) {
        set_num_threads(threads);
        const std::vector<float> want = sdpa(q, k, v, 0.25f, table).value().to_vec().value();
        auto got = sdpa(q, k, v, 0.25f, band);
        ASSERT_TRUE(got.has_value()) << got.error().Display();
        ASSERT_EQ(got->dims(), (Dims{c.batch, c.heads, c.rows, c.width}));
        const std::vector<float> g = got->to_vec().value();
        EXPECT_EQ(0, std::memcmp(g.data(), want.data(), g.size() * sizeof(float)))
            << "case " << ci << ", " << threads << " threads, instruction set "
            << static_cast<int>(kernels::ActiveIsa());
      }
    }
  }
}

// The band's table: row i sees its own position held + i and what lies before it, back to the
// window's edge.
TEST(AttentionBand, TableSeesOwnPositionAndTheWindowBeforeIt) {
  const float x = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(band_table({2, {}}, 0, 3, 5),
            (std::vector<float>{0, 0, 0, x, x, 0, 0, 0, 0, x, 0, 0, 0, 0, 0}));
  EXPECT_EQ(band_table({0, {}}, 0, 2, 2), (std::vector<float>{0, x, 0, 0}));
  EXPECT_EQ(band_table({1, 1}, 0, 3, 4), (std::vector<float>{0, 0, x, x, x, 0, 0, x, x, x, 0, 0}));
  EXPECT_EQ(band_table({1, 1}, 2, 1, 4), (std::vector<float>{x, x, 0, 0}));
}

// A step of 8192 positions over itself: its table alone would take 256 MiB. The attention of
// such a step grows the process by far less, with the kernel and with the operations. (Under the
// address sanitizer the operations are left out: its quarantine keeps the blocks they free
// resident, up to 256 MiB.)
TEST_F(FewRows, ALongStepMaskedByABandNeedsNoTableOfItsLength) {
  const std::size_t t = 8192, width = 4;
  const Tensor q = Tensor::from_vec(Random(t * width, 5), {1, 1, t, width}).value();
  const Tensor k = Tensor::from_vec(Random(t * width, 6), {1, 1, t, width}).value();
  for (kernels::Isa isa : {kernels::Isa::kAvx2, kernels::Isa::kScalar}) {
    if (isa == kernels::Isa::kScalar && kAddressSanitizer) continue;
    kernels::SetIsaForTesting(isa);
    const long before = PeakResidentKiB();
    auto o = sdpa(q, k, k, 0.5f, AttentionBand{0, std::nullopt});
    ASSERT_TRUE(o.has_value()) << o.error().Display();
    EXPECT_EQ(o->dims(), (Dims{1, 1, t, width}));
    EXPECT_LT(PeakResidentKiB() - before, 96 * 1024)
        << "instruction set " << static_cast<int>(kernels::ActiveIsa());
  }
}

// Products over an empty depth are sums of nothing: zeros, batched too, where the operands have
// no elements to point into (attention over no keys weighs an empty row of values).
TEST(Matmul, AnEmptyDepthGivesZeros) {
  for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, kernels::Isa::kAvx512}) {
    kernels::SetIsaForTesting(isa);
    const Tensor a = Tensor::zeros({2, 3, 0}).value(), b = Tensor::zeros({2, 0, 4}).value();
    auto c = matmul(a, b);
    ASSERT_TRUE(c.has_value()) << c.error().Display();
    EXPECT_EQ(c->dims(), (Dims{2, 3, 4}));
    EXPECT_EQ(c->to_vec().value(), std::vector<float>(24, 0.0f));
  }
  kernels::SetIsaForTesting(kernels::Isa::kAvx512);
}

// A · B with B's columns contiguous (B a k x n matrix, possibly a view of some columns of a
// wider one, as attention's values are) reads B's whole panels where it lies. Every element
// keeps the bits of the same product over B given with contiguous rows (which is packed), under
// every instruction set and at any thread count, within k·ε·Σ|a||b| of the exact sum, and no
// column outside the view reaches the result. The tiles take every case (more than four rows);
// depths past 256 take two blocks, columns past 256 two groups of panels; a partial last panel
// is packed, and so is a B too large to stay in the L2 cache.
TEST_F(FewRows, ProductsOverContiguousColumnsKeepTheBitsOfContiguousRows) {
  struct Case {
    const char* name;
    std::size_t m, k, n, width;  // B is columns [3, 3 + n) of a k x width matrix
  };
  const std::vector<Case> cases = {
      {"attention's values: 8 rows, 258 steps, 64 columns", 8, 258, 64, 67},
      {"attention's keys: 8 rows, 64 steps, 258 columns of a 508-wide buffer", 8, 64, 258, 508},
      {"a partial last panel", 8, 64, 70, 73},
      {"fewer columns than a panel", 12, 40, 16, 20},
      {"two row blocks, two groups of panels, a partial one", 13, 100, 300, 310},
      {"31 rows, one step", 31, 1, 33, 40},
      {"a B too large to read in place", 5, 600, 200, 203},
  };
  const std::vector<kernels::Isa> isas = {kernels::Isa::kScalar, kernels::Isa::kAvx2,
                                          kernels::Isa::kAvx512};
  for (const Case& c : cases) {
    const std::vector<float> av = Random(c.m * c.k, 7);
    const Tensor a = Tensor::from_vec(av, {c.m, c.k}).value();
    // Columns outside the view hold NaN: reading one shows in the result.
    std::vector<float> wide = Random(c.k * c.width, 8);
    for (std::size_t p = 0; p < c.k; ++p)
      for (std::size_t j = 0; j < c.width; ++j)
        if (j < 3 || j >= 3 + c.n) wide[p * c.width + j] = std::nanf("");
    const Tensor b = Tensor::from_vec(wide, {c.k, c.width}).value().narrow(1, 3, c.n).value();
    const Tensor b_rows = b.transpose(0, 1).value().contiguous().value().transpose(0, 1).value();
    // The exact sums and the bound k·ε·Σ|a||b| of each element.
    std::vector<double> exact(c.m * c.n), bound(c.m * c.n);
    for (std::size_t i = 0; i < c.m; ++i) {
      for (std::size_t j = 0; j < c.n; ++j) {
        double sum = 0, magnitude = 0;
        for (std::size_t p = 0; p < c.k; ++p) {
          const double t = double(av[i * c.k + p]) * wide[p * c.width + 3 + j];
          sum += t;
          magnitude += std::fabs(t);
        }
        exact[i * c.n + j] = sum;
        bound[i * c.n + j] = c.k * std::numeric_limits<float>::epsilon() * magnitude;
      }
    }
    for (kernels::Isa isa : isas) {
      kernels::SetIsaForTesting(isa);
      for (std::size_t threads : {1, 3}) {
        set_num_threads(threads);
        const std::string what = std::string(c.name) + ", isa " +
                                 std::to_string(static_cast<int>(kernels::ActiveIsa())) + ", " +
                                 std::to_string(threads) + " threads";
        const std::vector<float> got = matmul(a, b).value().to_vec().value();
        const std::vector<float> want = matmul(a, b_rows).value().to_vec().value();
        ASSERT_EQ(got.size(), c.m * c.n) << what;
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << what;
        for (std::size_t e = 0; e < got.size(); ++e)
          ASSERT_LE(std::fabs(got[e] - exact[e]), bound[e])
              << what << ", element (" << e / c.n << ", " << e % c.n << ")";
      }
    }
  }
}

// One to four rows against B with contiguous columns (the scores of a step of one or two
// positions against keys kept as columns) take their own path: the same bits at any thread
// count, within k·ε·Σ|a||b| of the exact sums under every instruction set, and no column
// outside the view read.
TEST_F(FewRows, OneToFourRowsOverContiguousColumnsKeepTheirBitsAtAnyThreadCount) {
  struct Case {
    const char* name;
    std::size_t k, n, width;  // B is columns [3, 3 + n) of a k x width matrix
  };
  const std::vector<Case> cases = {
      {"keys: 64 steps, 258 columns of a 508-wide buffer", 64, 258, 508},
      {"a partial chunk of columns", 17, 70, 73},
  };
  const std::vector<kernels::Isa> isas = {kernels::Isa::kAvx512, kernels::Isa::kAvx2,
                                          kernels::Isa::kScalar};
  for (const Case& c : cases) {
    std::vector<float> wide = Random(c.k * c.width, 9);
    for (std::size_t p = 0; p < c.k; ++p)
      for (std::size_t j = 0; j < c.width; ++j)
        if (j < 3 || j >= 3 + c.n) wide[p * c.width + j] = std::nanf("");
    const Tensor b = Tensor::from_vec(wide, {c.k, c.width}).value().narrow(1, 3, c.n).value();
    for (std::size_t m = 1; m <= 4; ++m) {
      const std::vector<float> av = Random(m * c.k, 10 + static_cast<unsigned>(m));
      const Tensor a = Tensor::from_vec(av, {m, c.k}).value();
      for (kernels::Isa isa : isas) {
        kernels::SetIsaForTesting(isa);
        std::vector<float> first;
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          const std::string what = std::string(c.name) + ", " + std::to_string(m) + " rows, isa " +
                                   std::to_string(static_cast<int>(kernels::ActiveIsa())) + ", " +
                                   std::to_string(threads) + " threads";
          const std::vector<float> got = matmul(a, b).value().to_vec().value();
          ASSERT_EQ(got.size(), m * c.n) << what;
          if (first.empty()) first = got;
          ASSERT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float))) << what;
          for (std::size_t e = 0; e < got.size(); ++e) {
            double sum = 0, magnitude = 0;
            for (std::size_t p = 0; p < c.k; ++p) {
              const double t = double(av[e / c.n * c.k + p]) * wide[p * c.width + 3 + e % c.n];
              sum += t;
              magnitude += std::fabs(t);
            }
            ASSERT_LE(std::fabs(got[e] - sum),
                      c.k * std::numeric_limits<float>::epsilon() * magnitude)
                << what << ", element (" << e / c.n << ", " << e % c.n << ")";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tensor
