/*
 * Checks the tensor library's public behaviour through GoogleTest: views, shape errors, bf16
 * conversion, block reuse in storage, a quantized linear layer, activations and the two ways of
 * writing into a tensor. Most inputs are filled with counting values, so a wrong stride, offset or
 * axis shows up as a wrong number at a known place. The view and error tests run tables of named
 * cases, each holding a lambda that builds its result only when the loop reaches it. The later
 * tests follow which handles share a storage block, since that decides whether slice_set writes in
 * place or copies first, while slice_set_shared writes through to every handle.
 */
#include "tensor/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tensor/qmatrix.h"
#include "tensor_internal.h"

namespace tensor {
namespace {

// Counts up by 1 from start. The values are exact as long as they stay within f32's 24-bit integer
// range, so tests may compare them with ==.
std::vector<float> Iota(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The element at row-major position p holds start + p. An invalid shape fails in value() here, so
// error cases must go wrong in the operation under test and not in its inputs.
Tensor Make(const Dims& dims, float start = 0.0f) {
  auto n = ElemCount(dims).value();
  return Tensor::from_vec(Iota(n, start), dims).value();
}

// A failed result is recorded as a test failure and yields an empty vector, so the caller's
// comparison still runs. The error text is evaluated only when the check fails.
std::vector<float> Values(const Result<Tensor>& t) {
  EXPECT_TRUE(t.has_value()) << t.error().Display();
  return t.has_value() ? t->to_vec().value() : std::vector<float>{};
}

// Checks dims and values apart, because a view with the right shape can still walk the storage in
// the wrong order. For example, narrow(1, 1, 2) keeps j = 1 and 2, which gives 4..11 for i = 0 and
// 16..23 for i = 1.
TEST(Tensor, ViewsReadTheRightElements) {
  const Tensor x = Make({2, 3, 4});  // element (i, j, k) = 12i + 4j + k
  struct Case {
    const char* name;
    std::function<Result<Tensor>()> view;
    Dims dims;
    std::vector<float> values;
  };
  const std::vector<Case> cases = {
      {"narrow middle axis",
       [&] { return x.narrow(1, 1, 2); },
       {2, 2, 4},
       {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"narrow last axis", [&] { return x.narrow(2, 3, 1); }, {2, 3, 1}, {3, 7, 11, 15, 19, 23}},
      {"transpose",
       [&] { return x.narrow(0, 0, 1)->transpose(1, 2); },
       {1, 4, 3},
       {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
      {"reshape of a transposed view copies",
       [&] { return x.narrow(0, 1, 1)->transpose(1, 2)->reshape({12}); },
       {12},
       {12, 16, 20, 13, 17, 21, 14, 18, 22, 15, 19, 23}},
      {"broadcast a row",
       [&] {
         // The source tensor is a temporary that is gone once the lambda returns, so the result
         // has to keep its elements alive by itself.
         return Make({3}).broadcast_as({2, 3});
       },
       {2, 3},
       {0, 1, 2, 0, 1, 2}},
      {"broadcast a column",
       [&] {
         return Make({2, 1}).broadcast_as({2, 3});
       },
       {2, 3},
       {0, 0, 0, 1, 1, 1}},
      {"contiguous of a transposed view",
       [&] {
         return Make({2, 3}).transpose(0, 1)->contiguous();
       },
       {3, 2},
       {0, 3, 1, 4, 2, 5}},
      {"cat along the last axis",
       [&] {
         const Tensor parts[] = {Make({2, 1}), Make({2, 2}, 10.0f)};
         return Tensor::cat(parts, 1);
       },
       {2, 3},
       {0, 10, 11, 1, 12, 13}},
      {"cat of strided views",
       [&] {
         // Each part has shape {3, 2, 1} and holds 12i + 4j + k for one k, with j now the outer
         // axis. Neither part is contiguous, so cat has to follow their strides: the first output
         // row pairs 0 with 1, then 12 with 13.
         const Tensor parts[] = {x.narrow(2, 0, 1)->transpose(0, 1).value(),
                                 x.narrow(2, 1, 1)->transpose(0, 1).value()};
         return Tensor::cat(parts, 2);
       },
       {3, 2, 2},
       {0, 1, 12, 13, 4, 5, 16, 17, 8, 9, 20, 21}},
      {"ones", [] { return Tensor::ones({2}); }, {2}, {1, 1}},
      {"full",
       [] {
         return Tensor::full(-2.5f, {1, 2});
       },
       {1, 2},
       {-2.5f, -2.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = c.view();
    // ASSERT stops at the first failing case, because the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << t.error().Display();
    EXPECT_EQ(t->dims(), c.dims);
    // to_vec returns the elements in the view's own row-major order, whatever order they have in
    // storage.
    EXPECT_EQ(t->to_vec().value(), c.values);
  }
}

// An axis of length 0 is a valid shape and not an error: operations must still work out the
// result's dims, read nothing and write nothing.
TEST(Tensor, ZeroLengthAxesWorkEverywhere) {
  auto empty = Tensor::zeros({2, 0, 3});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->elem_count(), 0u);
  EXPECT_TRUE(empty->to_vec()->empty());
  EXPECT_EQ(empty->reshape({0, 7})->dims(), (Dims{0, 7}));
  EXPECT_EQ(empty->transpose(0, 2)->dims(), (Dims{3, 0, 2}));
  EXPECT_EQ(empty->contiguous()->dims(), (Dims{2, 0, 3}));
  // A start equal to the axis length is allowed when the length taken is 0.
  EXPECT_EQ(Make({4, 3}).narrow(0, 4, 0)->dims(), (Dims{0, 3}));
  // The empty part in the middle adds no rows, so the result has 1 + 0 + 1 = 2 rows, with no gap
  // between them.
  const Tensor parts[] = {Make({1, 2}), *Tensor::zeros({0, 2}), Make({1, 2}, 5.0f)};
  EXPECT_EQ(Values(Tensor::cat(parts, 0)), (std::vector<float>{0, 1, 5, 6}));
  EXPECT_EQ(Values(Tensor::cat({*Tensor::zeros({2, 0}), Make({2, 1})}, 1)),
            (std::vector<float>{0, 1}));
  Tensor dst = Make({2, 2});
  // Writing zero columns at position 2 of a 2-wide axis ends exactly at the edge, so it succeeds
  // and leaves dst as it was.
  EXPECT_TRUE(dst.slice_set(*Tensor::zeros({2, 0}), 1, 2).has_value());
  EXPECT_EQ(dst.to_vec().value(), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(add(*empty, Make({3}))->dims(), (Dims{2, 0, 3}));
  // Convolutions of an empty stretch of signal (or of no batch) give no samples.
  EXPECT_EQ(conv_transpose1d(*Tensor::zeros({1, 2, 0}), Make({2, 3, 4}), Make({3}), {2, 1})->dims(),
            (Dims{1, 3, 0}));
  // The batch is empty but the length is still computed: a kernel of 4 fits at 9 - 4 + 1 = 6
  // positions.
  EXPECT_EQ(conv1d(*Tensor::zeros({0, 2, 9}), Make({3, 2, 4}), Make({3}), {1, 1, 1})->dims(),
            (Dims{0, 3, 6}));
  // With no keys to attend to there is nothing to average, so each of the 2 × 4 outputs is 0 and
  // not NaN from an empty softmax.
  EXPECT_EQ(sdpa_step(Make({1, 1, 2, 4}), *Tensor::zeros({1, 0, 2, 4}),
                      *Tensor::zeros({1, 0, 2, 4}), 1.0f)
                ->to_vec()
                .value(),
            std::vector<float>(8, 0.0f));
  // A default tensor has one axis of length 0. It isn't rank 0, which would mean a single element.
  EXPECT_EQ(Tensor().dims(), (Dims{0}));
  EXPECT_TRUE(Tensor().to_vec()->empty());
}

// Each case must come back as an error of the expected kind with a readable message, and must not
// abort or return a tensor.
TEST(Tensor, BadShapesAreErrorsNotCrashes) {
  const Tensor x = Make({2, 3});
  struct Case {
    const char* name;
    std::function<Result<Tensor>()> op;
    Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"narrow past the end", [&] { return x.narrow(1, 2, 2); }, Error::Kind::kShapeMismatch},
      {"narrow a missing axis", [&] { return x.narrow(2, 0, 1); }, Error::Kind::kShapeMismatch},
      {"transpose a missing axis", [&] { return x.transpose(0, 5); }, Error::Kind::kShapeMismatch},
      {"reshape to another count", [&] { return x.reshape({4}); }, Error::Kind::kShapeMismatch},
      {"broadcast a non-unit axis",
       [&] {
         return x.broadcast_as({3, 3});
       },
       Error::Kind::kShapeMismatch},
      {"from_vec with too few values",
       [] {
         return Tensor::from_vec(std::vector<float>{1, 2}, {3});
       },
       Error::Kind::kShapeMismatch},
      {"shape whose count overflows",
       [] {
         // The count would be 2^80, which wraps to 0 in 64 bits and would pass for an empty tensor
         // if the product weren't checked. The 2^50 case below has a valid count but needs 2^52
         // bytes, so it fails later, as out of memory.
         return Tensor::zeros({std::size_t{1} << 40, std::size_t{1} << 40});
       },
       Error::Kind::kShapeMismatch},
      {"allocation that cannot succeed", [] { return Tensor::zeros({std::size_t{1} << 50}); },
       Error::Kind::kOutOfMemory},
      {"cat of different ranks",
       [&] {
         const Tensor parts[] = {x, Make({3})};
         return Tensor::cat(parts, 0);
       },
       Error::Kind::kShapeMismatch},
      {"cat of different dtypes",
       [&] {
         const Tensor parts[] = {x, x.to_dtype(DType::kBF16).value()};
         return Tensor::cat(parts, 0);
       },
       Error::Kind::kDTypeMismatch},
      {"cat of nothing", [] { return Tensor::cat(std::vector<Tensor>{}, 0); },
       Error::Kind::kShapeMismatch},
      {"add of shapes that do not broadcast", [&] { return add(x, Make({2})); },
       Error::Kind::kShapeMismatch},
      {"matmul of mismatched inner sizes", [&] { return matmul(x, x); },
       Error::Kind::kShapeMismatch},
      {"linear with a weight of another width",
       [&] {
         return linear(x, Make({4, 2}));
       },
       Error::Kind::kShapeMismatch},
      {"conv1d with groups that do not divide the channels",
       [] {
         // Only the input side breaks the rule: 3 channels can't be split into 2 groups, while the
         // 4 output channels can.
         return conv1d(Make({1, 3, 8}), Make({4, 1, 2}), std::nullopt, {1, 1, 2});
       },
       Error::Kind::kShapeMismatch},
      {"conv1d with stride 0",
       [] {
         return conv1d(Make({1, 2, 8}), Make({4, 2, 2}), std::nullopt, {0, 1, 1});
       },
       Error::Kind::kShapeMismatch},
      {"conv_transpose1d with a bias of another length",
       [] {
         // The weight's second axis gives 3 output channels, so a bias of 2 values doesn't fit.
         return conv_transpose1d(Make({1, 2, 3}), Make({2, 3, 2}), Make({2}), {1, 1});
       },
       Error::Kind::kShapeMismatch},
      {"rope_i with an odd head width",
       [] {
         // The rotation works on pairs of values, and a width of 3 leaves one without a partner.
         return rope_i(Make({1, 1, 1, 3}), Make({1, 1}), Make({1, 1}));
       },
       Error::Kind::kShapeMismatch},
      {"sdpa_step with keys of another head width",
       [] {
         return sdpa_step(Make({1, 1, 2, 4}), Make({1, 3, 2, 2}), Make({1, 3, 2, 2}), 1.0f);
       },
       Error::Kind::kShapeMismatch},
      {"layer_norm with a weight of another width",
       [&] { return layer_norm(x, Make({2}), Make({2}), 1e-5f); }, Error::Kind::kShapeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().Display();
    EXPECT_FALSE(r.error().Display().empty());
  }
  Tensor dst = Make({2, 3});
  // Two columns starting at column 2 of 3 would half fit. The bounds have to be checked before
  // anything is written, which the last check confirms by finding dst unchanged.
  auto past = dst.slice_set(Make({2, 2}), 1, 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Display(),
            "shape mismatch in slice_set: positions [2, 4) of axis 1 of shape [2, 3]");
  EXPECT_EQ(dst.to_vec().value(), Iota(6));
}

TEST(Tensor, MetalIsAClearErrorOnThisBuild) {
  auto metal = Device::Metal(0);
  ASSERT_FALSE(metal.has_value());
  EXPECT_EQ(metal.error().kind(), Error::Kind::kUnsupported);
  EXPECT_EQ(metal.error().Display(),
            "Metal is not available in this build (asked for device 0); use the CPU");
  EXPECT_TRUE(Tensor::zeros({1}, DType::kF32, Device::Cpu())->device().is_cpu());
}

TEST(Tensor, Bf16RoundsToNearestEvenAndKeepsNaN) {
  // 1 + 2^-8 lies halfway between 1 and 1 + 2^-7: ties go to the even mantissa (1).
  EXPECT_EQ(f32_to_bf16(1.00390625f), 0x3f80);
  // 1 + 3·2^-8 lies halfway between 1 + 2^-7 and 1 + 2^-6: the even one is 1 + 2^-6.
  EXPECT_EQ(f32_to_bf16(1.01171875f), 0x3f82);
  // NaN compares unequal even to itself, so the round trip is tested with isnan, for both signs.
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::nanf("")))));
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(-std::nanf("")))));
  auto t = Tensor::from_vec(std::vector<float>{1.00390625f, 3.0f}, {2}, DType::kBF16);
  EXPECT_EQ(t->dtype(), DType::kBF16);
  // bf16 is the upper half of an f32: 3.0f is 0x40400000, so it becomes 0x4040 with nothing lost.
  // The first value is the tie from above, and so reads back as 1.0.
  EXPECT_EQ(t->to_bf16_bits().value(), (std::vector<std::uint16_t>{0x3f80, 0x4040}));
  EXPECT_EQ(t->to_dtype(DType::kF32)->to_vec().value(), (std::vector<float>{1.0f, 3.0f}));
}

// Large freed blocks are handed out again: a reused block must still come back zeroed when
// zeros are asked for, and never go to two live tensors.
TEST(Storage, ReusedLargeBlocksAreZeroedOnRequestAndNeverShared) {
  const Dims dims{64, 1024};  // 256 KiB
  const auto all = [](const Tensor& t, float v) {
    const std::vector<float> got = t.to_vec().value();
    return std::all_of(got.begin(), got.end(), [v](float x) { return x == v; });
  };
  // Each round dirties a block with 7s and frees it before asking for zeros, so a reused block
  // that wasn't cleared would show them. Later rounds also start with the blocks freed by the
  // round before.
  for (int round = 0; round < 3; ++round) {
    { ASSERT_TRUE(Tensor::full(7.0f, dims).has_value()); }
    const Tensor zeros = Tensor::zeros(dims).value();
    EXPECT_TRUE(all(zeros, 0.0f)) << "round " << round;
    const Tensor ones = Tensor::full(1.0f, dims).value();
    { ASSERT_TRUE(Tensor::full(2.0f, dims).has_value()); }
    const Tensor threes = Tensor::full(3.0f, dims).value();
    // The block of 2s was freed while zeros and ones were still alive, so threes may take that
    // block but neither of theirs.
    EXPECT_NE(ones.raw_data(), threes.raw_data());
    EXPECT_NE(zeros.raw_data(), threes.raw_data());
    // All three are read again after the last write, to catch blocks that overlap without starting
    // at the same address.
    EXPECT_TRUE(all(zeros, 0.0f) && all(ones, 1.0f) && all(threes, 3.0f)) << "round " << round;
  }
}

// What a speech session cycles through at true size, about 95 MiB (twelve key/value buffers and
// the step buffers of many other shapes), freed and asked for again, comes back block for block
// from what was freed, none of it fresh from the system. (Under AddressSanitizer nothing is kept.)
TEST(Storage, FreedBlocksOfASessionsWorkingSetAreAllHandedOutAgain) {
  if (kAddressSanitizer) GTEST_SKIP() << "freed blocks are not kept under AddressSanitizer";
  // Twelve 4 MiB buffers make 48 MiB. The 48 others grow from 16 to 486 rows of 4 KiB, which adds
  // about 47 MiB.
  std::vector<Dims> shapes(12, Dims{1024, 1024});                              // 4 MiB each
  for (std::size_t i = 0; i < 48; ++i) shapes.push_back({16 + 10 * i, 1024});  // 64 KiB ..
  std::vector<const void*> freed;
  {
    // All the tensors are alive at once, so their blocks are distinct, and they are freed together
    // at the end of this scope. The saved addresses are only compared afterwards, never read
    // through.
    std::vector<Tensor> live;
    for (const Dims& d : shapes) live.push_back(Tensor::zeros(d).value());
    for (const Tensor& t : live) freed.push_back(t.raw_data());
  }
  // Keeps each new tensor alive, so that one freed block can't satisfy several requests in turn.
  std::vector<Tensor> again;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    again.push_back(Tensor::zeros(shapes[i]).value());
    // Only membership is checked: a request may get a block that was freed by another shape.
    EXPECT_NE(std::find(freed.begin(), freed.end(), again.back().raw_data()), freed.end())
        << "block " << i << " of " << DimsString(shapes[i]) << " came fresh from the system";
  }
}

TEST(Linear, QuantizedWeightMatchesItsDequantizedTensor) {
  // Q8_0 packs values in blocks of 32, so a row of 96 is three whole blocks.
  const std::size_t out = 40, in = 96;
  std::vector<float> w(out * in);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i));
  auto q = QMatrix::Quantize(GgmlType::kQ8_0, w, out, in, "test.weight");
  ASSERT_TRUE(q.has_value()) << q.error().Display();
  // The reference uses the weights as they are after quantization, so the rounding of the weights
  // cancels out of the comparison.
  const Tensor plain = Tensor::from_vec(q->Dequantize().value(), {out, in}).value();
  // The biases run from -20 to 19, one per output. Neighbours differ by 1, ten times the tolerance
  // below.
  const Tensor bias = Make({out}, -20.0f);
  // Covers a single row, 2 × 3 = 6 rows under two leading axes, and no rows at all.
  for (const Dims& dims : {Dims{1, in}, Dims{2, 3, in}, Dims{0, in}}) {
    SCOPED_TRACE(DimsString(dims));
    std::vector<float> xv(ElemCount(dims).value());
    for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.11f * static_cast<float>(i));
    const Tensor x = Tensor::from_vec(xv, dims).value();
    auto got = linear(x, *q, bias);
    ASSERT_TRUE(got.has_value()) << got.error().Display();
    const std::vector<float> want = linear(x, plain, bias)->to_vec().value();
    Dims out_dims = dims;
    out_dims.back() = out;
    EXPECT_EQ(got->dims(), out_dims);
    const std::vector<float> g = got->to_vec().value();
    ASSERT_EQ(g.size(), want.size());
    // The activations are quantized to 8 bits as well: about 1% of the row's magnitude.
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], want[i], 0.1f) << i;
  }
  // One value short of the 96 columns, which must be refused and not padded.
  auto bad = linear(Make({1, 95}), *q);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::kShapeMismatch);
}

TEST(Activations, HandleInfinitiesAndNaN) {
  const float inf = INFINITY;
  const Tensor x =
      Tensor::from_vec(std::vector<float>{-inf, -100.0f, 0.0f, 88.5f, 100.0f, inf}, {6}).value();
  const std::vector<float> s = sigmoid(x)->to_vec().value();
  const std::vector<float> want = {0, 0, 0.5f, 1, 1, 1};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(s[i], want[i], 1e-30f) << i;
  // For negative x the result is 2·(e^x - 1), which reaches -2 at -100 already in f32. Positive
  // values pass through unchanged, infinity included.
  EXPECT_EQ(elu(x, 2.0f)->to_vec().value(), (std::vector<float>{-2, -2, 0, 88.5f, 100, inf}));
  // Masked positions (−∞) get exactly no weight.
  const Tensor scores =
      Tensor::from_vec(std::vector<float>{1.0f, -inf, 1.0f, -inf}, {1, 4}).value();
  EXPECT_EQ(softmax_last_dim(scores)->to_vec().value(), (std::vector<float>{0.5f, 0, 0.5f, 0}));
  const Tensor nan = Tensor::from_vec(std::vector<float>{std::nanf("")}, {1}).value();
  // NaN has to come out as NaN. Clamping the input by comparisons could quietly turn it into one
  // of the bounds.
  for (auto* f : {&sigmoid, &silu, &gelu_erf, &gelu_tanh})
    EXPECT_TRUE(std::isnan(f(nan)->to_vec().value()[0]));
}

// ---- Copy on write ----

// A budgeted key cache as the model keeps one: (batch, budget, heads, head_dim), filled from
// the front one step at a time.
struct Cache {
  // Copying a Cache copies this handle and not the elements, so both copies start on the same
  // storage.
  Tensor buffer;
  // The next free position on axis 1. Each copy counts for itself.
  std::size_t filled = 0;

  // Writes one step of 2 × 4 equal values. filled moves on only after a successful write, so going
  // past the budget fails the test and leaves the count alone. The ASSERT returns from this
  // method, not from the calling test.
  void Append(float value) {
    Tensor step = Tensor::full(value, {1, 1, 2, 4}).value();
    ASSERT_TRUE(buffer.slice_set(step, 1, filled).has_value());
    ++filled;
  }
};

TEST(CopyOnWrite, AdvancingACopyOfACacheLeavesTheSourceUnchanged) {
  Cache source{Tensor::zeros({1, 8, 2, 4}).value()};
  for (float v : {1.0f, 2.0f, 3.0f}) source.Append(v);
  const std::vector<float> before = source.buffer.to_vec().value();

  Cache copy = source;  // shares the buffer
  // The storage is shared at this point, so this write has to move the copy to a block of its own
  // before changing anything.
  copy.Append(40.0f);
  copy.Append(50.0f);
  EXPECT_EQ(source.buffer.to_vec().value(), before) << "the source saw the copy's writes";

  // And the other way round: the source advancing does not disturb the copy.
  const std::vector<float> copy_before = copy.buffer.to_vec().value();
  // Both caches had 3 steps filled when they parted, so this 9 and the copy's 40 go to the same
  // position 3, each in its own buffer.
  source.Append(9.0f);
  EXPECT_EQ(copy.buffer.to_vec().value(), copy_before);
  EXPECT_EQ(copy.buffer.narrow(1, 3, 1)->to_vec().value(), std::vector<float>(8, 40.0f));
  EXPECT_EQ(source.buffer.narrow(1, 3, 1)->to_vec().value(), std::vector<float>(8, 9.0f));
}

TEST(CopyOnWrite, AnUnsharedCacheIsWrittenInPlace) {
  Cache cache{Tensor::zeros({1, 64, 2, 4}).value()};
  // Keeps only the raw address. Holding the shared pointer would count as another owner and make
  // the first Append copy the buffer.
  const void* storage = cache.buffer.storage().get();
  for (int i = 0; i < 64; ++i) {
    cache.Append(static_cast<float>(i));
    // The views a step hands out are dropped before the next step, as the model does.
    auto view = cache.buffer.narrow(1, 0, cache.filled);
    ASSERT_TRUE(view);
  }
  EXPECT_EQ(cache.buffer.storage().get(), storage) << "the cache was copied";
  EXPECT_EQ(cache.buffer.narrow(1, 63, 1)->to_vec().value(), std::vector<float>(8, 63.0f));
}

TEST(CopyOnWrite, ViewsHandedOutEarlierKeepTheirValues) {
  Tensor buffer = Tensor::zeros({4, 2}).value();
  ASSERT_TRUE(buffer.slice_set(Make({1, 2}, 1.0f), 0, 0));
  const Tensor view = buffer.narrow(0, 0, 2).value();  // held across the next write
  // view shares the storage, so the write goes to a new block. Row 1 lies inside the view, which
  // must go on reading zeros there.
  ASSERT_TRUE(buffer.slice_set(Make({1, 2}, 5.0f), 0, 1));
  EXPECT_EQ(view.to_vec().value(), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(buffer.to_vec().value(), (std::vector<float>{1, 2, 5, 6, 0, 0, 0, 0}));
}

TEST(CopyOnWrite, BorrowedStorageIsNeverWritten) {
  auto file = std::make_shared<std::vector<float>>(Iota(6));
  auto storage = Storage::Borrow(DType::kF32, file->data(), file->size(), file);
  Tensor t = Tensor::from_storage(storage, {2, 3}).value();
  // slice_set accepts borrowed memory because it can copy first: the write lands in new storage
  // and the vector behind the tensor keeps its values.
  ASSERT_TRUE(t.slice_set(Tensor::zeros({1, 3}).value(), 0, 1));
  EXPECT_EQ(*file, Iota(6));
  EXPECT_EQ(t.to_vec().value(), (std::vector<float>{0, 1, 2, 0, 0, 0}));
}

TEST(CopyOnWrite, WritingIntoABroadcastViewWritesOnlyThatPosition) {
  Tensor row = Make({1, 3});
  Tensor wide = row.broadcast_as({3, 3}).value();
  row = Tensor();  // the broadcast view is now the only handle
  // All three rows are the same stored elements, reached with a stride of 0. Being the only handle
  // isn't enough to write in place here, since the 9s would then show up in every row.
  ASSERT_TRUE(wide.slice_set(Tensor::full(9.0f, {1, 3}).value(), 0, 1));
  EXPECT_EQ(wide.to_vec().value(), (std::vector<float>{0, 1, 2, 9, 9, 9, 0, 1, 2}));
}

TEST(CopyOnWrite, SourceOverlappingTheDestinationIsReadBeforeTheWrite) {
  Tensor t = Make({5});
  const Tensor head = t.narrow(0, 0, 3).value();
  // The source covers positions 0..2 and the target 2..4, so they meet at 2. A plain forward copy
  // in place would overwrite position 2 with 0 before reading it, and end in 0 instead of 2.
  ASSERT_TRUE(t.slice_set(head, 0, 2));
  EXPECT_EQ(t.to_vec().value(), (std::vector<float>{0, 1, 0, 1, 2}));
}

TEST(SharedWrite, EveryHandleSeesItAndNothingIsCopied) {
  Tensor buffer = Tensor::zeros({1, 8, 2, 4}).value();
  const Tensor copy = buffer;  // shares the buffer, as a copied attention state does
  const Tensor earlier_view = buffer.narrow(1, 0, 4).value();
  // Fills positions 3 and 4. earlier_view covers 0..3, so it sees only the first of them.
  ASSERT_TRUE(buffer.slice_set_shared(Tensor::full(7.0f, {1, 2, 2, 4}).value(), 1, 3));
  EXPECT_EQ(buffer.storage(), copy.storage()) << "the buffer was copied";
  // The cast gives both pointers the same type, which the braced list needs.
  for (const Tensor* t : {static_cast<const Tensor*>(&buffer), &copy}) {
    EXPECT_EQ(t->narrow(1, 3, 2)->to_vec().value(), std::vector<float>(16, 7.0f));
    EXPECT_EQ(t->narrow(1, 0, 3)->to_vec().value(), std::vector<float>(24, 0.0f));
  }
  EXPECT_EQ(earlier_view.narrow(1, 3, 1)->to_vec().value(), std::vector<float>(8, 7.0f));
  // Bounds are checked as for slice_set, and a refused write changes nothing.
  EXPECT_FALSE(buffer.slice_set_shared(Tensor::ones({1, 2, 2, 4}).value(), 1, 7));
  EXPECT_EQ(copy.narrow(1, 7, 1)->to_vec().value(), std::vector<float>(8, 0.0f));
}

TEST(SharedWrite, RefusesBorrowedStorageAndBroadcastViews) {
  auto file = std::make_shared<std::vector<float>>(Iota(6));
  Tensor borrowed =
      Tensor::from_storage(Storage::Borrow(DType::kF32, file->data(), file->size(), file), {2, 3})
          .value();
  // Unlike slice_set, the shared write can't fall back on a copy, because the other handles would
  // then miss the change. It returns an error instead.
  EXPECT_EQ(borrowed.slice_set_shared(Tensor::zeros({1, 3}).value(), 0, 1).error().Display(),
            "shape mismatch in slice_set_shared: borrowed storage cannot be written in place");
  EXPECT_EQ(*file, Iota(6));
  // The source was a temporary, so what stands in the way here is the rows lying on top of each
  // other, not a second handle.
  Tensor wide = Make({1, 3}).broadcast_as({3, 3}).value();
  EXPECT_EQ(wide.slice_set_shared(Tensor::zeros({1, 3}).value(), 0, 1).error().Display(),
            "shape mismatch in slice_set_shared: a broadcast view cannot be written in place");
}

}  // namespace
}  // namespace tensor
