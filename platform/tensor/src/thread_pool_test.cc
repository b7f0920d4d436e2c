#include "tensor/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "activations.h"
#include "gemm.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"

namespace tensor {
namespace {

class Threads : public ::testing::Test {
 protected:
  void TearDown() override { set_num_threads(8); }
};

// 20 threads: more participants than a job has shares, so the last ones only steal.
TEST_F(Threads, ParallelForCoversEveryRowOnce) {
  for (std::size_t threads : {1, 3, 8, 20}) {
    set_num_threads(threads);
    EXPECT_EQ(num_threads(), threads);
    for (std::size_t n : {0, 1, 7, 100, 1000}) {
      for (std::size_t grain : {1, 3, 64}) {
        std::vector<std::atomic<int>> seen(n);
        parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
          EXPECT_LT(b, e);
          for (std::size_t i = b; i < e; ++i) seen[i]++;
        });
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(seen[i].load(), 1)
              << "row " << i << " of " << n << ", " << threads << " threads";
      }
    }
  }
  set_num_threads(0);
  EXPECT_EQ(num_threads(), 1u);
}

TEST_F(Threads, CallsMayNestAndComeFromSeveralThreads) {
  set_num_threads(4);
  std::atomic<std::size_t> total{0};
  auto work = [&] {
    for (int round = 0; round < 20; ++round)
      parallel_for(16, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          parallel_for(8, 1, [&](std::size_t b2, std::size_t e2) { total += e2 - b2; });
      });
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(total.load(), 2u * 20 * 16 * 8);
}

// More callers at once than the pool has places to publish jobs: the extra calls run on
// their own threads, and every row is still covered exactly once.
TEST_F(Threads, ManyConcurrentCallsCoverEveryRowOnce) {
  set_num_threads(4);
  constexpr std::size_t kCallers = 24, kRows = 64;
  std::vector<std::vector<std::atomic<int>>> seen(kCallers);
  for (auto& rows : seen) rows = std::vector<std::atomic<int>>(kRows);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 10; ++round)
        parallel_for(kRows, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) seen[c][i]++;
        });
    });
  for (std::thread& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c)
    for (std::size_t i = 0; i < kRows; ++i)
      EXPECT_EQ(seen[c][i].load(), 10) << "caller " << c << ", row " << i;
}

// The caller goes to sleep when a worker's range outlasts the spin; the worker then finishes
// at about the moment the caller sleeps. A lost wake-up hangs this test (CTest's timeout
// fails it).
TEST_F(Threads, CallerWaitingForSlowRangeIsWoken) {
  for (std::size_t threads : {2, 4}) {
    set_num_threads(threads);
    std::atomic<std::size_t> rows{0};
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 300; ++round) {
      // From well under to well over the spin time, so the wake-up races the sleep.
      const auto delay = std::chrono::microseconds(40 + (round * 37) % 260);
      parallel_for(2 * threads, 1, [&](std::size_t b, std::size_t e) {
        if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(delay);
        rows += e - b;
      });
    }
    EXPECT_EQ(rows.load(), 300 * 2 * threads);
  }
}

// Short operations back to back from several threads at once, each over a few rows: workers
// go from spinning to sleeping and back between them at every pace, and no row is lost or run
// twice.
TEST_F(Threads, ManyShortOperationsFromSeveralThreads) {
  set_num_threads(4);
  constexpr std::size_t kCallers = 3, kOps = 3000;
  std::vector<std::size_t> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      std::mt19937 gen(static_cast<unsigned>(c));
      for (std::size_t op = 0; op < kOps; ++op) {
        const std::size_t n = 1 + gen() % 16;
        std::vector<std::atomic<int>> seen(n);
        parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) seen[i]++;
        });
        for (const auto& s : seen) wrong[c] += s.load() != 1;
        // Now and then a pause longer than the workers spin, so they go to sleep.
        if (gen() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  for (std::thread& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c], 0u) << "caller " << c;
}

// Changing the thread count stops and joins the workers while they still spin after an
// operation; a lost stop hangs this test (CTest's timeout fails it).
TEST_F(Threads, PoolRebuiltWhileWorkersSpin) {
  std::size_t rows = 0;
  for (int round = 0; round < 200; ++round) {
    set_num_threads(2 + round % 3);
    std::atomic<std::size_t> ran{0};
    parallel_for(64, 1, [&](std::size_t b, std::size_t e) { ran += e - b; });
    rows += ran.load();
  }
  EXPECT_EQ(rows, 200u * 64);
}

// The process pool is destroyed at exit while its workers spin after an operation: the exit
// completes.
TEST_F(Threads, ExitWhileWorkersSpin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // this process already runs pool threads
  EXPECT_EXIT(
      {
        set_num_threads(8);
        std::atomic<std::size_t> ran{0};
        parallel_for(64, 1, [&](std::size_t b, std::size_t e) { ran += e - b; });
        std::exit(ran.load() == 64 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

Tensor Random(const Dims& dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(ElemCount(dims).value());
  for (float& x : v) x = dist(gen);
  return Tensor::from_vec(v, dims).value();
}

// Sizes big enough that every kernel splits its work over the pool.
TEST_F(Threads, ResultsAreIdenticalForAnyThreadCount) {
  const Tensor w = Random({1000, 999}, 1);
  const Tensor bias = Random({1000}, 2);
  const Tensor x1 = Random({1, 999}, 3), x3 = Random({3, 999}, 4), x40 = Random({40, 999}, 5);
  const Tensor a = Random({2, 70, 130}, 6), b = Random({2, 130, 90}, 7);
  const Tensor sig = Random({1, 64, 400}, 8), cw = Random({96, 64, 7}, 9), cb = Random({96}, 10);
  const Tensor few = Random({1, 64, 9}, 11);
  const Tensor tw = Random({64, 48, 8}, 12), tb = Random({48}, 13);
  const Tensor frame = Random({1, 64, 1}, 14);
  const Tensor q = Random({1, 1, 8, 64}, 15), keys = Random({1, 300, 8, 64}, 16);
  const Tensor rows = Random({300, 512}, 17), lw = Random({512}, 18), lb = Random({512}, 19);
  struct Case {
    const char* name;
    std::function<Result<Tensor>()> op;
  };
  const std::vector<Case> cases = {
      {"linear, one row", [&] { return linear(x1, w, bias); }},
      {"linear, three rows", [&] { return linear(x3, w); }},
      {"linear, forty rows", [&] { return linear(x40, w, bias); }},
      {"batched matmul", [&] { return matmul(a, b); }},
      {"matmul by a transposed view", [&] { return matmul(x40, w.transpose(0, 1).value()); }},
      {"matmul of one row by a plain matrix",
       [&] {
         return matmul(x1, Random({999, 500}, 21));
       }},
      {"conv1d",
       [&] {
         return conv1d(sig, cw, cb, {2, 1, 1});
       }},
      {"conv1d, few steps",
       [&] {
         return conv1d(few, cw, cb, {2, 1, 1});
       }},
      {"conv1d, grouped",
       [&] {
         return conv1d(sig, Random({96, 16, 3}, 20), cb, {1, 2, 4});
       }},
      {"conv1d, depthwise with stride",
       [&] {
         return conv1d(sig, Random({64, 1, 16}, 22), std::nullopt, {8, 1, 64});
       }},
      {"conv_transpose1d",
       [&] {
         return conv_transpose1d(sig, tw, tb, {4, 1});
       }},
      {"conv_transpose1d, one frame",
       [&] {
         return conv_transpose1d(frame, tw, tb, {4, 1});
       }},
      {"sdpa_step", [&] { return sdpa_step(q, keys, keys, 0.125f); }},
      {"softmax", [&] { return softmax_last_dim(rows); }},
      {"layer_norm", [&] { return layer_norm(rows, lw, lb, 1e-5f); }},
      {"gelu_erf", [&] { return gelu_erf(rows); }},
      {"add", [&] { return add(rows, lw); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> first;
    for (std::size_t threads : {1, 3, 8}) {
      set_num_threads(threads);
      auto out = c.op();
      ASSERT_TRUE(out.has_value()) << out.error().Display();
      std::vector<float> got = out->to_vec().value();
      if (first.empty()) {
        first = got;
      } else {
        ASSERT_EQ(got.size(), first.size());
        EXPECT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float)))
            << "differs at " << threads << " threads";
      }
    }
  }
}

// A weight laid out once gives the bits of the plain weight, through every product path
// (dot products for a few frames, panels spread by columns or by rows, several depth blocks,
// groups, depthwise), at any thread count and under every instruction set, also one other than
// the set it was laid out under.
// Names one run of a laid-out weight in a failure message.
std::string LaidOutCase(const char* name, kernels::Isa packed_under, kernels::Isa run_under,
                        std::size_t threads) {
  return std::string(name) + ", laid out under isa " +
         std::to_string(static_cast<int>(packed_under)) + ", run under " +
         std::to_string(static_cast<int>(run_under)) + ", " + std::to_string(threads) + " threads";
}

TEST_F(Threads, LaidOutTransposedConvolutionWeightsGiveThePlainBits) {
  struct Case {
    const char* name;
    std::size_t batch, cin, cout, kernel, stride, groups, frames;
  };
  const std::vector<Case> cases = {
      {"one frame", 1, 64, 48, 8, 4, 1, 1},
      {"four frames", 1, 64, 48, 8, 4, 1, 4},
      {"eight frames, deep (two depth blocks)", 1, 300, 40, 10, 5, 1, 8},
      {"31 frames (the most copied out as rows)", 1, 40, 36, 6, 3, 1, 31},
      {"32 frames (the fewest read in place)", 1, 40, 36, 6, 3, 1, 32},
      {"many frames, few channels (rows spread)", 1, 16, 8, 4, 2, 1, 400},
      {"many frames, wide (columns spread)", 2, 96, 128, 16, 8, 1, 40},
      {"grouped", 1, 64, 32, 6, 3, 2, 30},
      {"depthwise upsampler", 1, 32, 32, 4, 2, 32, 12},
  };
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : cases) {
    const Tensor x = Random({c.batch, c.cin, c.frames}, 31);
    const Tensor w = Random({c.cin, c.cout / c.groups, c.kernel}, 32);
    const Tensor b = Random({c.cout}, 33);
    for (kernels::Isa packed_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
      kernels::SetIsaForTesting(packed_under);
      auto laid_out = ConvTranspose1dWeight::Pack(w, c.groups);
      ASSERT_TRUE(laid_out.has_value()) << c.name;
      for (kernels::Isa run_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
        kernels::SetIsaForTesting(run_under);
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          const std::string where = LaidOutCase(c.name, packed_under, run_under, threads);
          auto plain = conv_transpose1d(x, w, b, {c.stride, c.groups});
          auto fast = conv_transpose1d(x, *laid_out, b, {c.stride, c.groups});
          ASSERT_TRUE(plain.has_value() && fast.has_value()) << where;
          const std::vector<float> p = plain->to_vec().value(), f = fast->to_vec().value();
          ASSERT_EQ(p.size(), f.size()) << where;
          EXPECT_EQ(0, std::memcmp(p.data(), f.data(), p.size() * sizeof(float))) << where;
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
}

// A streaming step of a transposed convolution gives the bits of the whole output with the
// overlap added to its first samples, and keeps the last ones, bias taken out, through every
// product path (dot products, tiles, rows spread, depthwise), with overlaps longer than the
// emitted part, none at all, and batches, at any thread count and under every instruction set.
TEST_F(Threads, TransposedConvolutionStepsFinishTheWholeOutput) {
  struct Case {
    const char* name;
    std::size_t batch, cin, cout, kernel, stride, groups, frames, overlap;
    bool bias;
  };
  const std::vector<Case> cases = {
      {"one frame", 1, 64, 48, 8, 4, 1, 1, 4, true},
      {"one frame, overlap longer than the output", 1, 24, 16, 8, 2, 1, 1, 6, true},
      {"four frames, no bias", 1, 64, 48, 8, 4, 1, 4, 4, false},
      {"eight frames, deep (two depth blocks)", 1, 300, 40, 10, 5, 1, 8, 5, true},
      {"many frames, few channels (rows spread)", 1, 16, 8, 4, 2, 1, 400, 2, true},
      {"many frames, wide, batch 2", 2, 96, 128, 16, 8, 1, 40, 8, true},
      {"grouped", 1, 64, 32, 6, 3, 2, 30, 3, true},
      {"depthwise upsampler", 1, 32, 32, 4, 2, 32, 12, 2, false},
      {"no overlap", 1, 32, 16, 4, 4, 1, 6, 0, true},
  };
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : cases) {
    const Tensor x = Random({c.batch, c.cin, c.frames}, 51);
    const Tensor w = Random({c.cin, c.cout / c.groups, c.kernel}, 52);
    const std::optional<Tensor> b =
        c.bias ? std::optional<Tensor>(Random({c.cout}, 53)) : std::nullopt;
    const Tensor ov = Random({c.batch, c.cout, c.overlap}, 54);
    const std::vector<float> ovs = ov.to_vec().value();
    const std::vector<float> bs = c.bias ? b->to_vec().value() : std::vector<float>();
    for (kernels::Isa isa : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
      kernels::SetIsaForTesting(isa);
      auto laid_out = ConvTranspose1dWeight::Pack(w, c.groups);
      ASSERT_TRUE(laid_out.has_value()) << c.name;
      for (std::size_t threads : {1, 3}) {
        set_num_threads(threads);
        const std::string where = LaidOutCase(c.name, isa, isa, threads);
        auto whole = conv_transpose1d(x, w, b, {c.stride, c.groups});
        auto step = conv_transpose1d_step(x, *laid_out, b, {c.stride, c.groups}, ov);
        ASSERT_TRUE(whole.has_value() && step.has_value()) << where;
        const std::size_t t = whole->dims()[2], o = c.overlap, n = t - o;
        ASSERT_EQ(step->out.dims(), (Dims{c.batch, c.cout, n})) << where;
        ASSERT_EQ(step->overlap.dims(), ov.dims()) << where;
        const std::vector<float> full = whole->to_vec().value(), out = step->out.to_vec().value(),
                                 tail = step->overlap.to_vec().value();
        std::vector<float> want_out, want_tail;
        for (std::size_t r = 0; r < c.batch * c.cout; ++r) {
          const float* row = full.data() + r * t;
          const float* orow = ovs.data() + r * o;
          for (std::size_t q = 0; q < n; ++q) want_out.push_back(q < o ? row[q] + orow[q] : row[q]);
          for (std::size_t q = 0; q < o; ++q) {
            const float v = n + q < o ? row[n + q] + orow[n + q] : row[n + q];
            want_tail.push_back(c.bias ? v - bs[r % c.cout] : v);
          }
        }
        ASSERT_EQ(out.size(), want_out.size()) << where;
        EXPECT_EQ(0, std::memcmp(out.data(), want_out.data(), out.size() * sizeof(float)))
            << where << ": emitted samples";
        ASSERT_EQ(tail.size(), want_tail.size()) << where;
        if (!tail.empty()) {
          EXPECT_EQ(0, std::memcmp(tail.data(), want_tail.data(), tail.size() * sizeof(float)))
              << where << ": next overlap";
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
}

TEST(ConvTranspose1dStep, RefusesAnOverlapThatDoesNotFit) {
  const Tensor x = Random({1, 8, 2}, 61);
  auto w = ConvTranspose1dWeight::Pack(Random({8, 4, 4}, 62), 1);  // output 2·2 + 2 = 6 samples
  ASSERT_TRUE(w.has_value());
  struct Case {
    const char* name;
    Dims overlap;
  };
  const std::vector<Case> cases = {
      {"another batch", {2, 4, 2}},
      {"other channels", {1, 8, 2}},
      {"longer than the output", {1, 4, 7}},
      {"not three-dimensional", {4, 2}},
  };
  for (const Case& c : cases) {
    auto step = conv_transpose1d_step(x, *w, std::nullopt, {2, 1}, Random(c.overlap, 63));
    EXPECT_FALSE(step.has_value()) << c.name;
  }
  auto whole_overlap = conv_transpose1d_step(x, *w, std::nullopt, {2, 1}, Random({1, 4, 6}, 64));
  ASSERT_TRUE(whole_overlap.has_value());
  EXPECT_EQ(whole_overlap->out.dims(), (Dims{1, 4, 0}));
}

// y[b][o][s] = bias[o] + Σ over the group's inputs i and taps j of w[o][i][j] · x[b][g·cin_g + i]
// [s·stride + j·dilation], in double precision.
std::vector<double> PlainConv1d(const Tensor& x, const Tensor& w, const Tensor& bias,
                                const Conv1dParams& p) {
  const std::vector<float> xs = x.to_vec().value(), ws = w.to_vec().value(),
                           bs = bias.to_vec().value();
  const std::size_t batch = x.dims()[0], cin = x.dims()[1], t = x.dims()[2];
  const std::size_t cout = w.dims()[0], cin_g = w.dims()[1], kernel = w.dims()[2];
  const std::size_t t_out = (t - (kernel - 1) * p.dilation - 1) / p.stride + 1;
  const std::size_t cout_g = cout / p.groups;
  std::vector<double> y(batch * cout * t_out);
  for (std::size_t b = 0; b < batch; ++b)
    for (std::size_t o = 0; o < cout; ++o)
      for (std::size_t s = 0; s < t_out; ++s) {
        double acc = bs[o];
        for (std::size_t i = 0; i < cin_g; ++i)
          for (std::size_t j = 0; j < kernel; ++j)
            acc += static_cast<double>(ws[(o * cin_g + i) * kernel + j]) *
                   xs[(b * cin + (o / cout_g) * cin_g + i) * t + s * p.stride + j * p.dilation];
        y[(b * cout + o) * t_out + s] = acc;
      }
  return y;
}

// Linear layers and convolutions with their weights laid out once give every row (output step)
// the bits that the plain weights give it in a product of more rows (four more steps of
// signal), which are the plain arithmetic within float rounding, through every product path
// (one to four rows or steps, which over the plain weight take dot products, up to 31 rows or
// steps, which read a laid-out weight over its whole depth at once or, in several tiles of rows,
// a depth block at a time, output channels as rows beyond, several depth blocks, partial
// panels, groups, rows that end in tiles of a few rows or in two of about equal size), at any
// thread count and under every instruction set, also one other than the set the weight was laid
// out under.
TEST_F(Threads, LaidOutLinearAndConvolutionWeightsGiveThePlainBitsOfLongerProducts) {
  struct Case {
    const char* name;
    std::size_t batch, cin, cout, kernel, stride, dilation, groups, steps;
  };
  // A linear layer is a convolution of kernel 1 over the rows as steps.
  const std::vector<Case> cases = {
      {"one row", 1, 64, 48, 1, 1, 1, 1, 1},
      {"four rows", 1, 96, 80, 1, 1, 1, 1, 4},
      {"five rows", 1, 96, 80, 1, 1, 1, 1, 5},
      {"seven rows, two depth blocks", 1, 300, 40, 1, 1, 1, 1, 7},
      {"eight rows, deep (three depth blocks)", 1, 600, 130, 1, 1, 1, 1, 8},
      {"nine rows", 1, 96, 33, 1, 1, 1, 1, 9},
      {"twelve rows, a depth block and a part, a partial panel", 1, 300, 70, 1, 1, 1, 1, 12},
      {"thirteen rows (two row blocks), one column past a panel", 1, 300, 33, 1, 1, 1, 1, 13},
      {"fifteen rows, two depth blocks and a part", 1, 600, 20, 1, 1, 1, 1, 15},
      {"25 rows, three depth blocks", 1, 520, 47, 1, 1, 1, 1, 25},
      {"31 rows", 1, 260, 40, 1, 1, 1, 1, 31},
      {"32 rows", 1, 260, 40, 1, 1, 1, 1, 32},
      {"forty rows", 1, 64, 100, 1, 1, 1, 1, 40},
      {"conv, two steps", 1, 48, 70, 7, 1, 1, 1, 8},
      {"conv, eight steps", 1, 64, 96, 7, 1, 1, 1, 14},
      {"conv, 31 steps, dilated, batch 2", 2, 40, 36, 3, 1, 3, 1, 37},
      {"conv, 32 steps, strided", 1, 32, 40, 4, 2, 1, 1, 66},
      {"conv, sixteen steps, grouped", 1, 32, 48, 3, 1, 1, 2, 18},
      {"conv, many steps, one output channel", 1, 16, 1, 3, 1, 1, 1, 300},
      {"conv, eleven steps, deep (two depth blocks)", 1, 100, 40, 3, 1, 1, 1, 13},
  };
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : cases) {
    const Tensor x = Random({c.batch, c.cin, c.steps}, 41);
    const Tensor w = Random({c.cout, c.cin / c.groups, c.kernel}, 42);
    const Tensor b = Random({c.cout}, 43);
    const Conv1dParams params{c.stride, c.dilation, c.groups};
    const std::vector<double> want = PlainConv1d(x, w, b, params);
    const bool is_linear = c.kernel == 1 && c.groups == 1 && c.batch == 1;
    // As a linear layer: rows are the steps, the result laid out (step, channel).
    const Tensor rows =
        is_linear ? x.reshape({c.cin, c.steps}).value().transpose(0, 1).value() : Tensor();
    const Tensor w2 = is_linear ? w.reshape({c.cout, c.cin}).value() : Tensor();
    // The same rows with four more after them.
    const Tensor x_tall =
        Tensor::cat(std::vector<Tensor>{x, Random({c.batch, c.cin, 4}, 44)}, 2).value();
    const Tensor rows_tall =
        is_linear ? Tensor::cat(std::vector<Tensor>{rows, Random({4, c.cin}, 45)}, 0).value()
                  : Tensor();
    for (kernels::Isa packed_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
      kernels::SetIsaForTesting(packed_under);
      auto conv_w = Conv1dWeight::Pack(w, c.groups);
      ASSERT_TRUE(conv_w.has_value()) << c.name;
      auto linear_w = is_linear ? LinearWeight::Pack(w2) : Result<LinearWeight>(LinearWeight());
      ASSERT_TRUE(linear_w.has_value()) << c.name;
      for (kernels::Isa run_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
        kernels::SetIsaForTesting(run_under);
        std::vector<float> first;
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          const std::string where = LaidOutCase(c.name, packed_under, run_under, threads);
          auto plain = conv1d(x, w, b, params);
          auto fast = conv1d(x, *conv_w, b, params);
          auto tall = conv1d(x_tall, w, b, params);
          ASSERT_TRUE(plain.has_value() && fast.has_value() && tall.has_value()) << where;
          const std::vector<float> p = plain->to_vec().value(), f = fast->to_vec().value();
          ASSERT_EQ(p.size(), want.size()) << where;
          ASSERT_EQ(f.size(), want.size()) << where;
          // The first steps of the longer product, row by row.
          const std::size_t t_out = want.size() / (c.batch * c.cout), t_tall = tall->dims()[2];
          const std::vector<float> tv = tall->to_vec().value();
          std::vector<float> head;
          for (std::size_t r = 0; r < c.batch * c.cout; ++r)
            head.insert(head.end(), tv.begin() + r * t_tall, tv.begin() + r * t_tall + t_out);
          EXPECT_EQ(0, std::memcmp(head.data(), f.data(), f.size() * sizeof(float))) << where;
          for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(p[i], want[i], 1e-5 * (c.cin * c.kernel)) << where << ", element " << i;
          if (first.empty()) first = p;
          EXPECT_EQ(0, std::memcmp(p.data(), first.data(), p.size() * sizeof(float)))
              << where << ": differs from 1 thread";
          if (!is_linear) continue;
          auto lin_plain = linear(rows, w2, b);
          auto lin_fast = linear(rows, *linear_w, b);
          auto lin_tall = linear(rows_tall, w2, b);
          ASSERT_TRUE(lin_plain.has_value() && lin_fast.has_value() && lin_tall.has_value())
              << where;
          const std::vector<float> lp = lin_plain->to_vec().value(),
                                   lf = lin_fast->to_vec().value(), lt = lin_tall->to_vec().value();
          ASSERT_EQ(lp.size(), want.size()) << where;
          ASSERT_EQ(lf.size(), want.size()) << where;
          EXPECT_EQ(0, std::memcmp(lt.data(), lf.data(), lf.size() * sizeof(float)))
              << where << " (linear)";
          for (std::size_t s = 0; s < c.steps; ++s)
            for (std::size_t o = 0; o < c.cout; ++o)
              ASSERT_NEAR(lp[s * c.cout + o], want[o * c.steps + s], 1e-5 * c.cin)
                  << where << " (linear), row " << s << ", output " << o;
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
}

// Every convolution adds its terms tap by tap, the input channels in order within a tap, one
// multiply-add each onto a running sum from 0 (fused under AVX2 and AVX-512, a rounded product
// added in the scalar flavour), then the bias: the bits of that chain,
// whichever path runs (a few steps read step-major or unfolded, long steps over the weight in
// that order or read in place, one input channel per group), laid out or not, at 1 and 3
// threads and under every instruction set. The chain is the exact sum within
// γ(depth + 1) · (Σ|w·x| + |bias|). (Over the plain weight up to four steps take dot products,
// which keep only the bound.)
TEST_F(Threads, ConvolutionsAddTheirTermsTapByTapOnEveryPath) {
  struct Case {
    const char* name;
    std::size_t cin, cout, kernel, stride, dilation, groups, steps;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"k7, 8 steps, read step-major", 40, 36, 7, 1, 1, 1, 14, false},
      {"k7, 2 steps", 40, 36, 7, 1, 1, 1, 8, false},
      {"k4 stride 2, 9 steps, read step-major", 24, 33, 4, 2, 1, 1, 20, false},
      {"k3 dilated 2, 6 steps, unfolded", 20, 20, 3, 1, 2, 1, 10, false},
      {"k3, 2 groups, 10 steps, unfolded", 16, 24, 3, 1, 1, 2, 12, false},
      {"k7, 34 steps, long", 20, 36, 7, 1, 1, 1, 40, false},
      {"k7, 34 steps, read in place", 20, 36, 7, 1, 1, 1, 40, true},
      {"k3 strided, 3 input channels in 3 groups, 40 steps", 3, 6, 3, 2, 1, 3, 81, false},
  };
  constexpr double kUnit = 0x1p-24;
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : cases) {
    const std::size_t cin_g = c.cin / c.groups, cout_g = c.cout / c.groups;
    const std::size_t t_out = (c.steps - (c.kernel - 1) * c.dilation - 1) / c.stride + 1;
    const Tensor x = Random({1, c.cin, c.steps}, 61);
    const Tensor w = Random({c.cout, cin_g, c.kernel}, 62);
    const Tensor b = Random({c.cout}, 63);
    const std::vector<float> xs = x.to_vec().value(), ws = w.to_vec().value(),
                             bs = b.to_vec().value();
    // The chains (unfused, fused), the exact sum and the bound, per output element.
    std::vector<float> chain[2];
    chain[0].resize(c.cout * t_out);
    chain[1].resize(c.cout * t_out);
    std::vector<double> exact(c.cout * t_out), bound(c.cout * t_out);
    const double gamma = (cin_g * c.kernel + 1) * kUnit / (1 - (cin_g * c.kernel + 1) * kUnit);
    for (std::size_t o = 0; o < c.cout; ++o) {
      for (std::size_t s = 0; s < t_out; ++s) {
        float rounded = 0.0f, fused = 0.0f;
        double sum = bs[o], magnitude = std::fabs(bs[o]);
        for (std::size_t j = 0; j < c.kernel; ++j) {
          for (std::size_t i = 0; i < cin_g; ++i) {
            const float wv = ws[(o * cin_g + i) * c.kernel + j];
            const float xv =
                xs[((o / cout_g) * cin_g + i) * c.steps + s * c.stride + j * c.dilation];
            const float product = wv * xv;
            rounded = rounded + product;
            fused = std::fma(wv, xv, fused);
            sum += static_cast<double>(wv) * xv;
            magnitude += std::fabs(static_cast<double>(wv) * xv);
          }
        }
        chain[0][o * t_out + s] = rounded + bs[o];
        chain[1][o * t_out + s] = fused + bs[o];
        exact[o * t_out + s] = sum;
        bound[o * t_out + s] = gamma * magnitude;
      }
    }
    for (const std::vector<float>& ch : chain)
      for (std::size_t i = 0; i < ch.size(); ++i)
        ASSERT_LE(std::fabs(ch[i] - exact[i]), bound[i]) << c.name << ", element " << i;
    const Conv1dParams params{c.stride, c.dilation, c.groups};
    for (kernels::Isa packed_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
      kernels::SetIsaForTesting(packed_under);
      auto laid = Conv1dWeight::Pack(w, c.groups, c.in_place);
      ASSERT_TRUE(laid.has_value()) << c.name;
      ASSERT_EQ(laid->in_place() != nullptr, c.in_place) << c.name;
      for (kernels::Isa run_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
        kernels::SetIsaForTesting(run_under);
        const std::vector<float>& want = chain[kernels::ActiveIsa() != kernels::Isa::kScalar];
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          const std::string where = LaidOutCase(c.name, packed_under, run_under, threads);
          for (const bool use_layout : {true, false}) {
            auto y = use_layout ? conv1d(x, *laid, b, params) : conv1d(x, w, b, params);
            ASSERT_TRUE(y.has_value()) << where;
            const std::vector<float> got = y->to_vec().value();
            ASSERT_EQ(got.size(), want.size()) << where;
            const std::string what = where + (use_layout ? ", laid out" : ", plain weight");
            for (std::size_t i = 0; i < got.size(); ++i)
              ASSERT_LE(std::fabs(got[i] - exact[i]), bound[i]) << what << ", element " << i;
            if (!use_layout && t_out <= 4) continue;
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << what;
          }
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
}

// A stride-1 convolution over a laid-out weight reads the signal in place for more than 31
// output steps. Every element keeps the bits of the plain weight's product (which unfolds the
// input), and a residual and ELU applied in the output pass give the bits of add and elu after
// the convolution, for any output channel count (one, within a block of rows, across blocks),
// kernel, dilation and length (partial tiles, ranges of steps; a lone row's range through each
// of its tile widths, 128, 64 and 32 columns and a partial one), at 1 and 3 threads and under
// every instruction set, also one other than the set the weight was laid out under.
TEST_F(Threads, InPlaceConvolutionGivesThePlainBitsAndFoldsItsOutputPass) {
  struct Case {
    const char* name;
    std::size_t batch, cin, cout, kernel, dilation, steps;
    bool bias;
  };
  const std::vector<Case> cases = {
      {"one output channel, k3, 7682 steps", 1, 64, 1, 3, 1, 7682, true},
      {"one output channel, one step", 1, 8, 1, 3, 1, 3, true},
      {"one output channel, k3, 489 steps (a range of every tile width)", 1, 9, 1, 3, 1, 489, true},
      {"13 channels, k3, 489 steps (a lone row past a block)", 1, 20, 13, 3, 1, 489, true},
      {"k1, 32 steps (the shortest read in place)", 1, 32, 64, 1, 1, 32, true},
      {"k1, 31 steps (unfolded)", 1, 32, 64, 1, 1, 31, true},
      {"k3, 34 steps, 13 channels (a block and one row)", 1, 20, 13, 3, 1, 34, true},
      {"k3 dilated 3, 300 steps, batch 2, no bias", 2, 24, 30, 3, 3, 300, false},
      {"k7, 1000 steps, 7 channels", 1, 16, 7, 7, 1, 1000, true},
      {"k3 dilated 2, 8000 steps, 32 channels", 1, 64, 32, 3, 2, 8000, true},
      {"k3, 257 steps, deep (768 taps)", 1, 256, 25, 3, 1, 257, true},
  };
  const kernels::Isa best = kernels::ActiveIsa();
  for (const Case& c : cases) {
    const Tensor x = Random({c.batch, c.cin, c.steps}, 51);
    const Tensor w = Random({c.cout, c.cin, c.kernel}, 52);
    const std::optional<Tensor> b =
        c.bias ? std::optional<Tensor>(Random({c.cout}, 53)) : std::nullopt;
    const Conv1dParams params{1, c.dilation, 1};
    const std::size_t t_out = c.steps - (c.kernel - 1) * c.dilation;
    const Tensor residual = Random({c.batch, c.cout, t_out}, 54);
    for (kernels::Isa packed_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
      kernels::SetIsaForTesting(packed_under);
      auto conv_w = Conv1dWeight::Pack(w, 1);
      ASSERT_TRUE(conv_w.has_value()) << c.name;
      ASSERT_NE(conv_w->in_place(), nullptr) << c.name;
      for (kernels::Isa run_under : {kernels::Isa::kScalar, kernels::Isa::kAvx2, best}) {
        kernels::SetIsaForTesting(run_under);
        for (std::size_t threads : {1, 3}) {
          set_num_threads(threads);
          const std::string where = LaidOutCase(c.name, packed_under, run_under, threads);
          auto fast = conv1d(x, *conv_w, b, params);
          ASSERT_TRUE(fast.has_value()) << where;
          ASSERT_EQ(fast->dims(), (Dims{c.batch, c.cout, t_out})) << where;
          const std::vector<float> f = fast->to_vec().value();
          if (t_out > 31) {
            auto plain = conv1d(x, w, b, params);
            ASSERT_TRUE(plain.has_value()) << where;
            const std::vector<float> p = plain->to_vec().value();
            EXPECT_EQ(0, std::memcmp(p.data(), f.data(), f.size() * sizeof(float))) << where;
          }
          for (const bool with_residual : {false, true}) {
            for (const bool elu_out : {false, true}) {
              if (!with_residual && !elu_out) continue;
              const std::string what =
                  where + (with_residual ? ", residual" : "") + (elu_out ? ", ELU" : "");
              auto fused = conv1d(x, *conv_w, b, params,
                                  ConvOutput{with_residual ? &residual : nullptr, elu_out});
              ASSERT_TRUE(fused.has_value()) << what << ": " << fused.error().Display();
              Tensor want = *fast;
              if (with_residual) want = add(residual, want).value();
              if (elu_out) want = elu(want, 1.0f).value();
              const std::vector<float> got = fused->to_vec().value(), wv = want.to_vec().value();
              ASSERT_EQ(got.size(), wv.size()) << what;
              EXPECT_EQ(0, std::memcmp(got.data(), wv.data(), got.size() * sizeof(float))) << what;
            }
          }
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
  // A residual of another shape is refused.
  const Tensor x = Random({1, 4, 40}, 55);
  auto conv_w = Conv1dWeight::Pack(Random({3, 4, 3}, 56), 1).value();
  const Tensor wrong = Random({1, 3, 37}, 57);
  EXPECT_FALSE(conv1d(x, conv_w, std::nullopt, {1, 1, 1}, ConvOutput{&wrong, false}).has_value());
}

// ELU runs in sixteen lanes under AVX-512 and in eight under AVX2, with the same steps: the same
// bits for every input (both signs, the whole range of exp, infinities, NaN, subnormals) and for
// every length of array (pairs of vectors, partial vectors at the end).
TEST(Activations, EluGivesTheSameBitsUnderEveryVectorInstructionSet) {
  const kernels::Isa best = kernels::ActiveIsa();
  if (best != kernels::Isa::kAvx512) GTEST_SKIP() << "no AVX-512 on this machine";
  std::vector<float> x;
  for (float v = -120.0f; v <= 120.0f; v += 0.0137f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-40f, -1e-40f, -87.5f, -86.0f, 88.7f, 89.0f, 3e38f, -3e38f,
                  INFINITY, -INFINITY, NAN})
    x.push_back(v);
  for (std::size_t n :
       {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17}, std::size_t{31},
        std::size_t{32}, std::size_t{33}, std::size_t{48}, x.size()}) {
    const Tensor t = Tensor::from_vec(std::vector<float>(x.end() - n, x.end()), {n}).value();
    for (float alpha : {1.0f, 0.5f}) {
      kernels::SetIsaForTesting(kernels::Isa::kAvx2);
      const std::vector<float> narrow = elu(t, alpha).value().to_vec().value();
      kernels::SetIsaForTesting(best);
      const std::vector<float> wide = elu(t, alpha).value().to_vec().value();
      ASSERT_EQ(narrow.size(), wide.size());
      for (std::size_t i = 0; i < n; ++i) {
        const float in = x[x.size() - n + i];
        EXPECT_EQ(std::isnan(narrow[i]), std::isnan(wide[i])) << "elu(" << in << ")";
        if (!std::isnan(narrow[i])) {
          EXPECT_EQ(0, std::memcmp(&narrow[i], &wide[i], sizeof(float)))
              << "elu(" << in << "), alpha " << alpha << ", " << n << " elements: " << narrow[i]
              << " under AVX2, " << wide[i] << " under AVX-512";
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
}

// ELU under AVX2 takes its own shorter steps, with the values of alpha · (e^x − 1) from the
// vector exp for x at or below 0 and x above it: the same bits for every input (both signs, the
// whole range of exp, infinities, NaN, subnormals), alpha 1 and not, and every length of array
// (groups of four vectors, single vectors, partial vectors at the end).
TEST(Activations, EluUnderAvx2GivesTheBitsOfItsExp) {
  const kernels::Isa best = kernels::ActiveIsa();
  if (best == kernels::Isa::kScalar) GTEST_SKIP() << "no AVX2 on this machine";
  kernels::SetIsaForTesting(kernels::Isa::kAvx2);
  std::vector<float> x;
  for (float v = -120.0f; v <= 120.0f; v += 0.0137f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-40f, -1e-40f, -87.5f, -86.0f, 88.7f, 89.0f, 3e38f, -3e38f,
                  INFINITY, -INFINITY, NAN})
    x.push_back(v);
  std::vector<float> e(x.size());
  kernels::Activate(kernels::Activation::kExp, 0.0f, x.data(), e.data(), x.size());
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13},
                        std::size_t{32}, std::size_t{41}, std::size_t{67}, x.size()}) {
    const std::size_t first = x.size() - n;
    for (float alpha : {1.0f, 0.5f}) {
      std::vector<float> got(n);
      kernels::Activate(kernels::Activation::kElu, alpha, x.data() + first, got.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const float in = x[first + i];
        const float want = in > 0.0f ? in : alpha * (e[first + i] - 1.0f);
        EXPECT_EQ(std::isnan(want), std::isnan(got[i])) << "elu(" << in << ")";
        if (!std::isnan(want)) {
          EXPECT_EQ(0, std::memcmp(&want, &got[i], sizeof(float)))
              << "elu(" << in << "), alpha " << alpha << ", " << n << " elements: " << got[i]
              << ", want " << want;
        }
      }
    }
  }
  kernels::SetIsaForTesting(best);
}

TEST(LaidOutWeight, RefusesWhatCannotBeAWeight) {
  EXPECT_FALSE(LinearWeight::Pack(Random({4, 3, 2}, 1)).has_value());
  EXPECT_FALSE(Conv1dWeight::Pack(Random({4, 3}, 1), 1).has_value());
  EXPECT_FALSE(Conv1dWeight::Pack(Random({4, 3, 2}, 1), 0).has_value());
  EXPECT_FALSE(Conv1dWeight::Pack(Random({4, 3, 2}, 1), 3).has_value());
}

TEST(ConvTranspose1dWeight, RefusesWhatCannotBeAWeight) {
  EXPECT_FALSE(ConvTranspose1dWeight::Pack(Random({4, 3}, 1), 1).has_value());
  EXPECT_FALSE(ConvTranspose1dWeight::Pack(Random({4, 3, 2}, 1), 0).has_value());
  EXPECT_FALSE(ConvTranspose1dWeight::Pack(Random({4, 3, 2}, 1), 3).has_value());
}

}  // namespace
}  // namespace tensor
