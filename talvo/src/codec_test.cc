// The codec's streaming layers against whole-signal references computed by PyTorch.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "config.h"
#include "conv.h"
#include "loader.h"
#include "mimi.h"
#include "model_test_util.h"
#include "resample.h"
#include "seanet.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tts_model.h"

namespace talvo {
namespace {

using tensor::Tensor;
using testing::ExpectClose;
using testing::Goldens;
using testing::TinyConfig;
using testing::TinyRoot;

// Runs `step` over consecutive time ranges of x (axis 2) and joins the outputs.
template <typename Step>
Tensor Chunked(const Tensor& x, const std::vector<std::size_t>& sizes, Step step) {
  std::vector<Tensor> outs;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    auto y = step(*x.narrow(2, at, n));
    EXPECT_TRUE(y.has_value()) << y.error().Display();
    outs.push_back(*y);
    at += n;
  }
  EXPECT_EQ(at, x.dims()[2]);
  return *Tensor::cat(outs, 2);
}

StreamingConv1d Conv(Tensor w, std::optional<Tensor> b, std::size_t stride, std::size_t dilation,
                     std::size_t groups, PadMode mode) {
  StreamingConv1d c;
  c.kernel_size = w.dims()[2];
  c.out_channels = w.dims()[0];
  c.in_channels = w.dims()[1] * groups;
  c.conv = {std::move(w), std::move(b), std::nullopt};
  c.stride = stride;
  c.dilation = dilation;
  c.groups = groups;
  c.pad_mode = mode;
  // Laid out as the decoder lays out its convolutions.
  EXPECT_TRUE(c.lay_out().has_value());
  return c;
}

StreamingConvTranspose1d ConvTr(Tensor w, std::optional<Tensor> b, std::size_t stride,
                                std::size_t groups) {
  StreamingConvTranspose1d c;
  c.kernel_size = w.dims()[2];
  c.in_channels = w.dims()[0];
  c.out_channels = w.dims()[1] * groups;
  c.convtr = {tensor::ConvTranspose1dWeight::Pack(w, groups).value(), std::move(b)};
  c.stride = stride;
  c.groups = groups;
  return c;
}

TEST(StreamingConv1d, ChunksGiveTheWholeSignalPassForBothPaddings) {
  const Goldens g;
  for (auto [mode, golden] : {std::pair{PadMode::kConstant, "conv_constant_y"},
                              std::pair{PadMode::kReplicate, "conv_replicate_y"}}) {
    const StreamingConv1d c = Conv(g.get("conv_w"), g.get("conv_b"), 2, 2, 2, mode);
    EXPECT_EQ(c.context_len(), 3u);
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{24}, {2, 6, 16}, {8, 8, 8}}) {
      auto state = c.init_state(2);
      ASSERT_TRUE(state.has_value());
      ExpectClose(
          Chunked(g.get("conv_x"), sizes, [&](const Tensor& x) { return c.forward(x, *state); }),
          g.get(golden), 1e-5f, 1e-5f, golden);
    }
  }
}

TEST(StreamingConv1d, PointwiseLayersKeepNoContext) {
  const Tensor w = *Tensor::from_vec(std::vector<float>{2.0f}, {1, 1, 1});
  const StreamingConv1d c = Conv(w, std::nullopt, 1, 1, 1, PadMode::kReplicate);
  EXPECT_EQ(c.context_len(), 0u);
  auto state = c.init_state(1);
  auto y = c.forward(*Tensor::from_vec(std::vector<float>{1, 2, 3}, {1, 1, 3}), *state);
  EXPECT_EQ(*y->to_vec(), (std::vector<float>{2, 4, 6}));
  EXPECT_EQ(state->context.dims()[2], 0u);
}

// Values of both signs, for the activation's two branches.
Tensor Signed(const tensor::Dims& dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  std::vector<float> v(n);
  for (float& f : v) f = dist(gen);
  return *Tensor::from_vec(v, dims);
}

// A step of ELU(x) written into the window gives the bits of a step of the activated signal,
// output and carried context alike, step after step, for both paddings, with and without a
// context, strided, dilated, grouped and in batches.
TEST(StreamingConv1d, ActivatedStepsGiveTheBitsOfStepsOverTheActivatedSignal) {
  struct Case {
    const char* name;
    std::size_t batch, cin, cout, kernel, stride, dilation, groups;
    PadMode mode;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"residual kernel, constant", 1, 16, 8, 3, 1, 1, 1, PadMode::kConstant, {5, 1, 40}},
      {"dilated, replicate, batch 2", 2, 8, 8, 3, 1, 2, 1, PadMode::kReplicate, {1, 7, 33}},
      {"strided and grouped", 1, 12, 6, 4, 2, 1, 3, PadMode::kReplicate, {2, 8, 30}},
      {"pointwise (no context)", 2, 16, 32, 1, 1, 1, 1, PadMode::kConstant, {3, 64}},
  };
  for (const Case& c : cases) {
    const StreamingConv1d conv = Conv(Signed({c.cout, c.cin / c.groups, c.kernel}, 1),
                                      Signed({c.cout}, 2), c.stride, c.dilation, c.groups, c.mode);
    auto fused = conv.init_state(c.batch);
    auto plain = conv.init_state(c.batch);
    ASSERT_TRUE(fused.has_value() && plain.has_value()) << c.name;
    unsigned seed = 3;
    for (std::size_t n : c.chunks) {
      const Tensor x = Signed({c.batch, c.cin, n}, seed++);
      auto a = conv.forward_elu(x, *fused);
      auto b = conv.forward(*tensor::elu(x, 1.0f), *plain);
      ASSERT_TRUE(a.has_value() && b.has_value()) << c.name;
      EXPECT_EQ(*a->to_vec(), *b->to_vec()) << c.name << ", chunk of " << n;
      EXPECT_EQ(*fused->context.to_vec(), *plain->context.to_vec()) << c.name << ", context";
      EXPECT_EQ(fused->first, plain->first) << c.name;
    }
  }
}

// A step that adds a residual to its output and applies ELU to it, as a residual block's
// convolutions do, gives the bits of the step followed by add and elu, output and carried context
// alike, over pieces of odd lengths (a few steps, which the products take as rows, and many,
// which read the signal in place), for a weight laid out as the decoder lays it out and one not.
TEST(StreamingConv1d, StepsWithAnOutputPassGiveTheBitsOfTheSeparateOperations) {
  struct Case {
    const char* name;
    std::size_t cin, cout, kernel, dilation;
    bool laid_out, elu_in, residual, elu_out;
  };
  const std::vector<Case> cases = {
      {"block's first convolution", 32, 16, 3, 1, true, true, false, true},
      {"block's second convolution", 16, 32, 1, 1, true, false, true, false},
      {"dilated, everything", 24, 13, 3, 2, true, true, true, true},
      {"one output channel, not laid out", 16, 1, 3, 1, false, true, true, true},
  };
  for (const Case& c : cases) {
    StreamingConv1d conv = Conv(Signed({c.cout, c.cin, c.kernel}, 1), Signed({c.cout}, 2), 1,
                                c.dilation, 1, PadMode::kConstant);
    if (!c.laid_out) conv.conv.laid_out.reset();
    auto fused = conv.init_state(1);
    auto plain = conv.init_state(1);
    ASSERT_TRUE(fused.has_value() && plain.has_value()) << c.name;
    unsigned seed = 3;
    for (std::size_t n : {5, 1, 40, 301, 7, 1999}) {
      const std::string where = std::string(c.name) + ", piece of " + std::to_string(n);
      const Tensor x = Signed({1, c.cin, n}, seed++);
      const Tensor res = Signed({1, c.cout, n}, seed++);
      auto a = conv.forward_then(x, *fused, c.elu_in, {c.residual ? &res : nullptr, c.elu_out});
      auto b = c.elu_in ? conv.forward_elu(x, *plain) : conv.forward(x, *plain);
      ASSERT_TRUE(a.has_value() && b.has_value()) << where;
      Tensor want = *b;
      if (c.residual) want = *tensor::add(res, want);
      if (c.elu_out) want = *tensor::elu(want, 1.0f);
      EXPECT_EQ(*a->to_vec(), *want.to_vec()) << where;
      EXPECT_EQ(*fused->context.to_vec(), *plain->context.to_vec()) << where << ", context";
    }
  }
}

// A residual block's first convolution as the decoder lays it out (fewer products on long steps)
// at the codec's widths, streamed in pieces of 1 to 7680 samples with the block's ELUs, gives
// the plain layer's results within float rounding: per output at most
// (Cin + 10) · 2⁻²⁴ · 48 · Σ_c max|w(o, c, ·)| · max|x_c| over its window (48 bounds the
// transforms' magnitudes for any of the run's outputs), plus the plain sum's rounding and the
// output pass's.
TEST(StreamingConv1d, FewerProductsStayWithinRoundingOfThePlainLayer) {
  const double u = std::ldexp(1.0, -24);
  for (auto [cin, cout] : {std::pair<std::size_t, std::size_t>{128, 64}, {64, 32}}) {
    const Tensor w = Signed({cout, cin, 3}, 11);
    StreamingConv1d fewer = Conv(w, Signed({cout}, 12), 1, 1, 1, PadMode::kConstant);
    ASSERT_TRUE(fewer.lay_out(true, true).has_value());
    ASSERT_NE(fewer.conv.laid_out->minimal(), nullptr);
    StreamingConv1d plain = fewer;
    plain.conv.laid_out.reset();
    auto fs = fewer.init_state(1);
    auto ps = plain.init_state(1);
    ASSERT_TRUE(fs.has_value() && ps.has_value());
    const std::vector<float> wv = *w.to_vec();
    std::vector<float> wmax(cout * cin);
    for (std::size_t i = 0; i < cout * cin; ++i)
      wmax[i] =
          std::max({std::fabs(wv[i * 3]), std::fabs(wv[i * 3 + 1]), std::fabs(wv[i * 3 + 2])});
    unsigned seed = 13;
    for (std::size_t n : {7680, 1, 2, 333, 1920, 7, 4001}) {
      const std::string where =
          std::to_string(cin) + "→" + std::to_string(cout) + ", piece of " + std::to_string(n);
      const std::vector<float> context = *ps->context.to_vec();
      const Tensor x = Signed({1, cin, n}, seed++);
      auto a = fewer.forward_then(x, *fs, true, {nullptr, true});
      auto b = plain.forward_then(x, *ps, true, {nullptr, true});
      ASSERT_TRUE(a.has_value() && b.has_value()) << where;
      EXPECT_EQ(*fs->context.to_vec(), *ps->context.to_vec()) << where << ", context";
      // The window each output reads: the two context samples, then ELU of the input.
      const std::vector<float> xv = *tensor::elu(x, 1.0f)->to_vec();
      auto window = [&](std::size_t c, std::size_t j) {
        return j < 2 ? context[c * 2 + j] : xv[c * n + j - 2];
      };
      // The run of four outputs from step 4r reads six samples from its start: each channel's
      // largest over them, found once per run (not per output, which took most of the test's
      // two minutes under the sanitizer).
      const std::size_t runs = (n + 3) / 4;
      std::vector<float> xmax(cin * runs, 0.0f);
      for (std::size_t c = 0; c < cin; ++c) {
        for (std::size_t r = 0; r < runs; ++r) {
          for (std::size_t j = r * 4; j < std::min(r * 4 + 6, n + 2); ++j)
            xmax[c * runs + r] = std::max(xmax[c * runs + r], std::fabs(window(c, j)));
        }
      }
      const std::vector<float> got = *a->to_vec(), want = *b->to_vec();
      std::size_t bad = 0;
      for (std::size_t o = 0; o < cout; ++o) {
        double sum = 0.0;
        for (std::size_t s = 0; s < n; ++s) {
          if (s % 4 == 0) {
            sum = 0.0;
            for (std::size_t c = 0; c < cin; ++c)
              sum += static_cast<double>(wmax[o * cin + c]) * xmax[c * runs + s / 4];
          }
          const float g = got[o * n + s], e = want[o * n + s];
          const double bound = (static_cast<double>(cin) + 10.0) * u * 48.0 * sum +
                               3.0 * static_cast<double>(cin) * u * 3.0 * sum +
                               4.0 * u * (std::fabs(g) + std::fabs(e));
          if (!(std::fabs(static_cast<double>(g) - e) <= bound) && ++bad <= 3)
            ADD_FAILURE() << where << ", channel " << o << ", step " << s << ": " << g
                          << " against " << e << ", bound " << bound;
        }
      }
      EXPECT_EQ(bad, 0u) << where;
    }
  }
}

TEST(StreamingConvTranspose1d, OverlapsCarryTheBiasOnce) {
  const Goldens g;
  const StreamingConvTranspose1d c = ConvTr(g.get("convtr_w"), g.get("convtr_b"), 3, 2);
  for (const auto& sizes :
       std::vector<std::vector<std::size_t>>{{7}, {1, 2, 4}, {1, 1, 1, 1, 1, 1, 1}}) {
    auto state = c.init_state(2);
    ExpectClose(
        Chunked(g.get("convtr_x"), sizes, [&](const Tensor& x) { return c.forward(x, *state); }),
        g.get("convtr_y"), 1e-5f, 1e-5f);
    EXPECT_EQ(state->overlap.dims(), (tensor::Dims{2, 6, 2}));
  }
}

// Steps in any lengths give the first L·stride samples of one whole pass, also when the
// overlap is longer than a step's output (kernel beyond twice the stride, one-frame steps).
TEST(StreamingConvTranspose1d, StepsOfAnyLengthGiveTheWholePass) {
  struct Case {
    const char* name;
    std::size_t batch, in, out, kernel, stride, groups;
    bool bias;
    std::vector<std::size_t> steps;
  };
  const std::vector<Case> cases = {
      {"overlap longer than a step", 1, 3, 4, 7, 2, 1, true, {1, 1, 1, 2, 1}},
      {"kernel equal to the stride", 2, 4, 6, 3, 3, 2, true, {2, 1, 3}},
      {"depthwise upsampler", 1, 5, 5, 4, 2, 5, false, {1, 4, 1}},
      {"odd widths, batch 2", 2, 7, 9, 10, 5, 1, true, {3, 1, 1}},
  };
  for (const Case& c : cases) {
    std::size_t len = 0;
    for (std::size_t n : c.steps) len += n;
    const Tensor x = testing::Formula({c.batch, c.in, len}, 1.0);
    const Tensor w = testing::Formula({c.in, c.out / c.groups, c.kernel}, 0.3);
    const std::optional<Tensor> b =
        c.bias ? std::optional<Tensor>(testing::Formula({c.out}, 0.2)) : std::nullopt;
    const StreamingConvTranspose1d layer = ConvTr(w, b, c.stride, c.groups);
    auto whole = tensor::conv_transpose1d(x, w, b, {c.stride, c.groups});
    ASSERT_TRUE(whole.has_value()) << c.name;
    auto state = layer.init_state(c.batch);
    ASSERT_TRUE(state.has_value()) << c.name;
    ExpectClose(Chunked(x, c.steps, [&](const Tensor& xs) { return layer.forward(xs, *state); }),
                *whole->narrow(2, 0, len * c.stride), 1e-5f, 1e-5f, c.name);
  }
}

// A transposed convolution laid out over pairs of input steps, as the decoder lays out those
// after its first, streamed in pieces of 1 to 1920 steps (some below the length from which pairs
// are taken, so the two paths hand the overlap to each other) at the codec's widths, emits the
// plain layer's samples within float rounding: an output of step n reads x[n − 1] and x[n], and a
// pair's differences reach from x[n − 2] to x[n + 1], so per output at most
// (2 · Cin + 16) · 2⁻²⁴ · 8 · Σ_c max|w(c, o, ·)| · max|x_c[n − 2 .. n + 1]|, plus the roundings of
// the plain sum, the bias and the carried overlap.
TEST(StreamingConvTranspose1d, PairsOfStepsStayWithinRoundingOfThePlainLayer) {
  const double u = std::ldexp(1.0, -24);
  struct Case {
    std::size_t cin, cout, stride;
  };
  for (const Case c : {Case{128, 64, 4}, Case{256, 128, 5}}) {
    const std::size_t k = 2 * c.stride;
    const Tensor w = Signed({c.cin, c.cout, k}, 21);
    const Tensor b = Signed({c.cout}, 22);
    const StreamingConvTranspose1d plain = ConvTr(w, b, c.stride, 1);
    StreamingConvTranspose1d pairs = plain;
    ASSERT_TRUE(pairs.lay_out_pairs().has_value());
    ASSERT_NE(pairs.convtr.weight.pairs(), nullptr);
    auto ps = plain.init_state(1);
    auto qs = pairs.init_state(1);
    ASSERT_TRUE(ps.has_value() && qs.has_value());
    const std::vector<float> wv = *w.to_vec(), bv = *b.to_vec();
    std::vector<double> wmax(c.cin * c.cout);
    for (std::size_t i = 0; i < c.cin * c.cout; ++i)
      for (std::size_t j = 0; j < k; ++j)
        wmax[i] = std::max(wmax[i], static_cast<double>(std::fabs(wv[i * k + j])));
    std::vector<std::vector<float>> seen(c.cin);  // every input step so far, per channel
    unsigned seed = 23;
    for (std::size_t n : {1, 16, 17, 400, 3, 1920, 15, 64}) {
      const std::string where =
          std::to_string(c.cin) + "→" + std::to_string(c.cout) + ", piece of " + std::to_string(n);
      const Tensor x = Signed({1, c.cin, n}, seed++);
      const std::vector<float> xv = *x.to_vec();
      const std::size_t before = seen[0].size();
      for (std::size_t ch = 0; ch < c.cin; ++ch)
        seen[ch].insert(seen[ch].end(), xv.begin() + ch * n, xv.begin() + (ch + 1) * n);
      auto got = pairs.forward(x, *qs);
      auto want = plain.forward(x, *ps);
      ASSERT_TRUE(got.has_value() && want.has_value()) << where;
      const std::vector<float> g = *got->to_vec(), e = *want->to_vec();
      ASSERT_EQ(g.size(), e.size()) << where;
      // Per channel and step of this piece, the largest magnitude a pair holding it reads.
      std::vector<double> xm(c.cin * n, 0.0);
      for (std::size_t ch = 0; ch < c.cin; ++ch)
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t step = before + i;
          for (std::size_t t = step >= 2 ? step - 2 : 0; t <= step + 1 && t < seen[ch].size(); ++t)
            xm[ch * n + i] = std::max(xm[ch * n + i], static_cast<double>(std::fabs(seen[ch][t])));
        }
      std::size_t bad = 0;
      for (std::size_t o = 0; o < c.cout; ++o) {
        for (std::size_t i = 0; i < n; ++i) {
          double sum = 0.0;
          for (std::size_t ch = 0; ch < c.cin; ++ch) sum += wmax[ch * c.cout + o] * xm[ch * n + i];
          for (std::size_t q = i * c.stride; q < (i + 1) * c.stride; ++q) {
            const float gv = g[o * n * c.stride + q], ev = e[o * n * c.stride + q];
            const double bound = (2.0 * static_cast<double>(c.cin) + 16.0) * u * 8.0 * sum +
                                 4.0 * u * (std::fabs(gv) + std::fabs(ev) + std::fabs(bv[o]));
            if (!(std::fabs(static_cast<double>(gv) - ev) <= bound) && ++bad <= 3)
              ADD_FAILURE() << where << ", channel " << o << ", sample " << q << ": " << gv
                            << " against the plain layer's " << ev << " (bound " << bound << ")";
          }
        }
      }
    }
  }
}

TEST(StreamingConvolutions, MatchPyTorchAtTrueCodecWidths) {
  const Goldens g;
  const StreamingConvTranspose1d up =
      ConvTr(testing::Formula({256, 128, 10}, 0.02), testing::Formula({128}, 0.1), 5, 1);
  auto us = up.init_state(1);
  ExpectClose(Chunked(g.get("true_convtr_x"), {1, 2, 3},
                      [&](const Tensor& x) { return up.forward(x, *us); }),
              g.get("true_convtr_y"), 1e-4f, 1e-4f, "convtr 256→128 k10 s5");
  const StreamingConv1d res = Conv(testing::Formula({64, 128, 3}, 0.03),
                                   testing::Formula({64}, 0.1), 1, 9, 1, PadMode::kConstant);
  auto rs = res.init_state(1);
  ExpectClose(Chunked(g.get("true_conv_x"), {10, 10, 20},
                      [&](const Tensor& x) { return res.forward(x, *rs); }),
              g.get("true_conv_y"), 1e-4f, 1e-4f, "conv 128→64 k3 d9");
}

TEST(StreamingConvolutions, RefuseLayersThatCannotStream) {
  const tensor::WeightView root = TinyRoot();
  struct Case {
    const char* name;
    tensor::Result<StreamingConv1d> conv;
    const char* message;
  };
  auto conv = [&](std::size_t in, std::size_t out, std::size_t groups) {
    return StreamingConv1d::load(root.push("mimi.decoder.model.0"), in, out, 7, 1, 1,
                                 PadMode::kConstant, groups, true);
  };
  EXPECT_EQ(conv(16, 16, 0).error().Display(),
            "the convolution at `mimi.decoder.model.0` has 0 groups, which do not divide its 16 "
            "input and 16 output channels");
  EXPECT_EQ(conv(16, 16, 3).error().Display(),
            "the convolution at `mimi.decoder.model.0` has 3 groups, which do not divide its 16 "
            "input and 16 output channels");
  auto tr = StreamingConvTranspose1d::load(root.push("mimi.decoder.model.2"), 16, 8, 8, 9, 1, true);
  EXPECT_EQ(tr.error().Display(),
            "the convolution at `mimi.decoder.model.2` has kernel size 8 and stride 9; streaming "
            "needs a stride from 1 to the kernel size");
  // A stride longer than the receptive field needs no context (never a negative length).
  auto wide = StreamingConv1d::load(root.push("mimi.decoder.model.0"), 16, 16, 7, 9, 1,
                                    PadMode::kConstant, 1, true);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->context_len(), 0u);
}

TEST(PadForConv1d, PadsToWholeFrames) {
  for (auto [len, want] : std::vector<std::pair<std::size_t, std::size_t>>{
           {3000, 3840}, {3840, 3840}, {0, 0}, {1, 1920}}) {
    auto y = pad_for_conv1d(*Tensor::zeros({1, 1, len}), 1920, 1920);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->dims()[2], want) << len;
  }
}

TEST(ConvDownsample1d, HalvesTheFrameCount) {
  auto d = ConvDownsample1d::load(TinyRoot().push("mimi.downsample"), 2, 16, false);
  ASSERT_TRUE(d.has_value()) << d.error().Display();
  EXPECT_EQ(d->forward_no_state(*Tensor::zeros({1, 16, 50}))->dims(), (tensor::Dims{1, 16, 25}));
}

TEST(SEANet, DecoderAndEncoderStepsMatchPyTorch) {
  const Goldens g;
  const TTSConfig cfg = TinyConfig();
  SEANetParams p;
  p.channels = cfg.mimi.channels;
  p.dimension = cfg.mimi.dimension;
  p.n_filters = cfg.mimi.n_filters;
  p.n_residual_layers = cfg.mimi.n_residual_layers;
  p.ratios = cfg.mimi.ratios;
  p.kernel_size = cfg.mimi.kernel_size;
  p.last_kernel_size = cfg.mimi.last_kernel_size;
  p.residual_kernel_size = cfg.mimi.residual_kernel_size;
  p.dilation_base = cfg.mimi.dilation_base;
  p.compress = cfg.mimi.compress;
  const tensor::WeightView root = TinyRoot();
  auto dec = SEANetDecoder::load(root.push("mimi.decoder"), p);
  ASSERT_TRUE(dec.has_value()) << dec.error().Display();
  auto ds = dec->init_state(1);
  ExpectClose(Chunked(g.get("seanet_dec_x"), {1, 2, 2},
                      [&](const Tensor& x) { return dec->forward(x, *ds); }),
              g.get("seanet_dec_y"), 1e-5f, 1e-4f, "decoder");
  auto enc = SEANetEncoder::load(root.push("mimi.encoder"), p);
  ASSERT_TRUE(enc.has_value()) << enc.error().Display();
  auto es = enc->init_state(1);
  ExpectClose(Chunked(g.get("seanet_enc_x"), {8, 24, 32},
                      [&](const Tensor& x) { return enc->forward(x, *es); }),
              g.get("seanet_enc_y"), 1e-5f, 1e-4f, "encoder");

  // A state of another stack is refused instead of skipping its layers.
  auto short_state = dec->init_state(1);
  short_state->layers.pop_back();
  EXPECT_FALSE(dec->forward(*g.get("seanet_dec_x").narrow(2, 0, 1), *short_state).has_value());

  for (auto [compress, message] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "the config's SEANet compress is 0; it must be from 1 to 8"},
           {16, "the config's SEANet compress is 16; it must be from 1 to 8"}}) {
    SEANetParams bad = p;
    bad.compress = compress;
    auto d = SEANetDecoder::load(root.push("mimi.decoder"), bad);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Display(), message);
  }
}

TEST(MimiDecoder, DecodesLatentStepsAsTheWholeSignalReference) {
  const Goldens g;
  const TTSConfig cfg = TinyConfig();
  auto dec = MimiDecoder::load(TinyRoot().push("mimi"), cfg.mimi);
  ASSERT_TRUE(dec.has_value()) << dec.error().Display();
  ASSERT_TRUE(dec->upsample.has_value());
  EXPECT_EQ(dec->samples_per_frame, 16u);
  auto projected = dec->quantizer.forward(*g.get("dec_latents").transpose(1, 2));
  ASSERT_TRUE(projected.has_value());
  const auto fresh = dec->init_state(1, 0);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->upsample->overlap.dims()[2], 2u);
  for (const auto& sizes : std::vector<std::vector<std::size_t>>{{6}, {1, 2, 3}, {1, 1, 4}}) {
    MimiDecoderState s = fresh->clone();
    ExpectClose(Chunked(*projected, sizes,
                        [&](const Tensor& x) { return dec->decode_from_latent_step(x, s); }),
                g.get("dec_pcm"), 1e-5f, 1e-4f, "decoder");
  }
  // Steps through one copy leave another copy of the fresh state fresh.
  MimiDecoderState a = fresh->clone(), b = fresh->clone();
  auto first = dec->decode_from_latent_step(*projected->narrow(2, 0, 2), a);
  auto again = dec->decode_from_latent_step(*projected->narrow(2, 0, 2), b);
  EXPECT_EQ(*first->to_vec(), *again->to_vec());
  EXPECT_EQ(first->dims(), (tensor::Dims{1, 1, 32}));
}

// The decoder lays out each residual block's first convolution (kernel 3) for fewer products
// and its second (kernel 1) as before.
TEST(MimiDecoder, BlocksFirstConvolutionsTakeFewerProducts) {
  auto dec = MimiDecoder::load(TinyRoot().push("mimi"), TinyConfig().mimi);
  ASSERT_TRUE(dec.has_value()) << dec.error().Display();
  ASSERT_FALSE(dec->seanet.layers.empty());
  for (const auto& layer : dec->seanet.layers) {
    for (const auto& block : layer.blocks) {
      ASSERT_EQ(block.block.size(), 2u);
      ASSERT_EQ(block.block[0].kernel_size, 3u);
      EXPECT_NE(block.block[0].conv.laid_out->minimal(), nullptr);
      EXPECT_EQ(block.block[1].conv.laid_out->minimal(), nullptr);
    }
  }
}

// The decoder lays out its transposed convolutions after the first over pairs of input steps;
// the first, over a few steps per frame and with the largest weight, keeps the plain layout.
TEST(MimiDecoder, TransposedConvolutionsAfterTheFirstRunOverPairs) {
  auto dec = MimiDecoder::load(TinyRoot().push("mimi"), TinyConfig().mimi);
  ASSERT_TRUE(dec.has_value()) << dec.error().Display();
  ASSERT_GE(dec->seanet.layers.size(), 2u);
  for (std::size_t j = 0; j < dec->seanet.layers.size(); ++j) {
    const StreamingConvTranspose1d& up = dec->seanet.layers[j].upsample;
    ASSERT_EQ(up.kernel_size, 2 * up.stride) << "layer " << j;
    EXPECT_EQ(up.convtr.weight.pairs() != nullptr, j > 0) << "layer " << j;
  }
}

TEST(MimiDecoder, RefusesConfigurationsWithoutWholeRates) {
  TTSConfig cfg = TinyConfig();
  cfg.mimi.frame_rate = 400.0;  // stride (200 / 400) truncates to 0
  auto dec = MimiDecoder::load(TinyRoot().push("mimi"), cfg.mimi);
  ASSERT_FALSE(dec.has_value());
  EXPECT_NE(dec.error().Display().find("resampling stride of 0.5"), std::string::npos);
}

TEST(MimiEnc, EncodesARecordingAsPyTorchDoes) {
  const Goldens g;
  const TTSConfig cfg = TinyConfig();
  const tensor::WeightView root = TinyRoot();
  ASSERT_TRUE(MimiEnc::present(root, cfg));
  auto enc = MimiEnc::load(root, cfg);
  ASSERT_TRUE(enc.has_value()) << enc.error().Display();
  auto emb = enc->encode_audio(g.get("enc_pcm"));
  ASSERT_TRUE(emb.has_value()) << emb.error().to_string();
  ExpectClose(*emb, g.get("enc_emb"), 1e-5f, 1e-4f);
  // Padding to whole frames of 16 samples.
  for (auto [n, frames] :
       std::vector<std::pair<std::size_t, std::size_t>>{{48, 3}, {49, 4}, {64, 4}}) {
    auto lat = enc->encoder.encode_to_latent(*Tensor::zeros({1, 1, n}));
    ASSERT_TRUE(lat.has_value());
    EXPECT_EQ(lat->dims(), (tensor::Dims{1, 16, frames})) << n;
  }
}

}  // namespace
}  // namespace talvo
