#include "transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "loader.h"
#include "model_test_util.h"
#include "tensor/ops.h"

namespace talvo {
namespace {

using tensor::Tensor;
using testing::ExpectClose;
using testing::Goldens;

StreamingTransformer LoadFlowTransformer(const std::string& file = "tiny.safetensors") {
  auto store = loader::load_weights(testing::kModelData + file);
  EXPECT_TRUE(store.has_value()) << store.error().to_string();
  auto t = StreamingTransformer::load(tensor::WeightView(*store).push("flow_lm.transformer"), 32, 2,
                                      2, std::nullopt, 64, std::nullopt, 10000.0f,
                                      AttentionType::kBudgeted);
  EXPECT_TRUE(t.has_value()) << t.error().Display();
  t->set_gelu(Gelu::kTanh);
  return std::move(*t);
}

Tensor Positions(const Tensor& x, std::size_t start, std::size_t len) {
  return *x.narrow(1, start, len);
}

// Steps of the given lengths over x, outputs joined along the positions.
Tensor RunInSteps(const StreamingTransformer& tr, StreamingTransformerState& state, const Tensor& x,
                  const std::vector<std::size_t>& steps) {
  std::vector<Tensor> outs;
  std::size_t at = 0;
  for (std::size_t n : steps) {
    auto y = tr.forward(Positions(x, at, n), state);
    EXPECT_TRUE(y.has_value()) << y.error().Display();
    outs.push_back(*y);
    at += n;
  }
  return *Tensor::cat(outs, 1);
}

// Every input from -8 to 8 in steps of 1/1024 gives exactly the f32 steps s = x²,
// u = s·0.07135482 + 1.595769, u = u·x, sigmoid(u)·x (the sigmoid being the tensor library's),
// and stays within float rounding of 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).
TEST(GeluTanh, FollowsItsF32StepsExactly) {
  std::vector<float> xs, us;
  for (int i = -8192; i <= 8192; ++i) xs.push_back(static_cast<float>(i) / 1024.0f);
  for (float x : {0.0f, -0.0f, 30.0f, -30.0f, 1e4f, -1e4f}) xs.push_back(x);
  for (float x : xs) {
    float u = x * x;
    u = u * 0.07135482f + 1.595769f;
    us.push_back(u * x);
  }
  const Tensor x = *Tensor::from_vec(xs, {xs.size()});
  const auto want =
      *(*tensor::mul(*tensor::sigmoid(*Tensor::from_vec(us, {us.size()})), x)).to_vec();
  auto got = talvo::gelu_tanh(x);
  ASSERT_TRUE(got.has_value()) << got.error().Display();
  const auto g = *got->to_vec();
  int differing = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double v = xs[i];
    const double ref =
        0.5 * v * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (v + 0.044715 * v * v * v)));
    if (g[i] != want[i] && ++differing <= 5) {
      ADD_FAILURE() << "gelu_tanh(" << xs[i] << ") is " << g[i] << ", the steps give " << want[i];
    }
    EXPECT_NEAR(g[i], ref, 2e-6 * std::max(1.0, std::fabs(v))) << xs[i];
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(g[xs.size() - 6], 0.0f);
  EXPECT_EQ(g[xs.size() - 2], 1e4f);
  EXPECT_EQ(g[xs.size() - 1], -0.0f);
}

TEST(StreamingTransformer, StepsMatchOneCausalPassInPyTorch) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  const Tensor x = g.get("flow_x");
  for (const auto& steps : std::vector<std::vector<std::size_t>>{{7}, {4, 1, 1, 1}, {1, 2, 3, 1}}) {
    auto state = tr.init_state(1, 16);
    ASSERT_TRUE(state.has_value());
    ExpectClose(RunInSteps(tr, *state, x, steps), g.get("flow_y"), 2e-5f, 1e-5f);
    EXPECT_EQ(state->position(), 7u);
  }
}

// ggml's writer quantized the GGUF's linears; our loader quantizes the f32 checkpoint's on
// loading. Both must give the same blocks, and the result must stay near f32.
TEST(StreamingTransformer, QuantizedWeightsMatchGgmlBlocksAndStayCloseToFloat) {
  const Goldens g;
  std::vector<Tensor> outs;
  for (const char* file : {"tiny.gguf", "tiny.safetensors"}) {
    auto store = loader::load_weights(testing::kModelData + file);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto tr = StreamingTransformer::load(tensor::WeightView(*store).push("flow_lm.transformer"), 32,
                                         2, 2, std::nullopt, 64, std::nullopt, 10000.0f,
                                         AttentionType::kBudgeted, tensor::GgmlType::kQ8_0);
    ASSERT_TRUE(tr.has_value()) << tr.error().Display();
    tr->set_gelu(Gelu::kTanh);
    auto state = tr->init_state(1, 8);
    outs.push_back(RunInSteps(*tr, *state, g.get("flow_x"), {4, 3}));
  }
  EXPECT_EQ(*outs[0].to_vec(), *outs[1].to_vec());
  // Outputs reach 6 in magnitude; q8_0 weights and activations stay within 0.08 of f32.
  ExpectClose(outs[0], g.get("flow_y"), 0.08f, 0.0f, "q8_0");
}

TEST(StreamingTransformer, KQuantOnRowsNotWholeBlocksFailsNamingTheTensor) {
  auto store = loader::load_weights(testing::kModelData + "tiny.safetensors");
  ASSERT_TRUE(store.has_value());
  auto tr = StreamingTransformer::load(tensor::WeightView(*store).push("flow_lm.transformer"), 32,
                                       2, 2, std::nullopt, 64, std::nullopt, 10000.0f,
                                       AttentionType::kBudgeted, tensor::GgmlType::kQ4K);
  ASSERT_FALSE(tr.has_value());
  EXPECT_NE(tr.error().Display().find("flow_lm.transformer.layers.0.self_attn.in_proj.weight"),
            std::string::npos)
      << tr.error().Display();
}

TEST(StreamingTransformer, CopiesOfAStateShareItsBuffersAndLeaveItsPrefix) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  const Tensor x = g.get("flow_x");
  auto state = tr.init_state(1, 16);
  RunInSteps(tr, *state, x, {4});
  const auto& source_k = std::get<StreamingMHAState>(state->layers[1]).k;
  const std::vector<float> before = *source_k.narrow(1, 0, 4)->to_vec();

  StreamingTransformerState copy = *state;  // shares the buffers
  const Tensor a = RunInSteps(tr, copy, *x.narrow(1, 4, 3), {1, 1, 1});
  EXPECT_EQ(std::get<StreamingMHAState>(copy.layers[1]).filled, 7u);
  EXPECT_EQ(std::get<StreamingMHAState>(state->layers[1]).filled, 4u);
  EXPECT_EQ(*std::get<StreamingMHAState>(state->layers[1]).k.narrow(1, 0, 4)->to_vec(), before);
  // No step copied the history: the copy wrote its keys into the source's scratch positions.
  for (std::size_t i = 0; i < state->layers.size(); ++i) {
    const auto& src = std::get<StreamingMHAState>(state->layers[i]);
    const auto& cp = std::get<StreamingMHAState>(copy.layers[i]);
    EXPECT_EQ(cp.k.storage(), src.k.storage()) << "layer " << i;
    EXPECT_EQ(cp.v.storage(), src.v.storage()) << "layer " << i;
    EXPECT_EQ(*src.k.narrow(1, 4, 3)->to_vec(), *cp.k.narrow(1, 4, 3)->to_vec()) << "layer " << i;
  }
  // The source, advanced after its copy with other input, then with the copy's input again.
  RunInSteps(tr, *state, *x.narrow(1, 0, 1), {1});
  StreamingTransformerState second = *tr.init_state(1, 16);
  RunInSteps(tr, second, x, {4});
  const Tensor b = RunInSteps(tr, second, *x.narrow(1, 4, 3), {3});
  ExpectClose(a, b, 2e-5f, 1e-5f, "copy against a fresh run");
  ExpectClose(a, *g.get("flow_y").narrow(1, 4, 3), 2e-5f, 1e-5f, "copy against PyTorch");
}

TEST(StreamingTransformer, RefusesStepsPastTheBudgetWithoutChangingTheState) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  const Tensor x = g.get("flow_x");
  auto state = tr.init_state(1, 5);
  RunInSteps(tr, *state, x, {4, 1});  // exactly the budget
  auto y = tr.forward(Positions(x, 5, 1), *state);
  EXPECT_FALSE(y.has_value());
  for (const auto& l : state->layers) EXPECT_EQ(std::get<StreamingMHAState>(l).filled, 5u);
}

// Streams at other positions (prompts of other lengths) stepped together in one pass give
// each stream what it gets alone, and advance each state as a step alone does.
TEST(StreamingTransformer, RowsOfSeveralStreamsMatchEachStreamAlone) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  const Tensor x = g.get("flow_x");  // (1, 7, 32)
  struct Case {
    std::vector<std::size_t> prompts;  // positions each stream holds before the step
    std::size_t t;                     // positions of the step
  };
  const std::vector<Case> cases = {{{4, 2}, 1}, {{0, 5}, 1},    {{3, 3}, 1},
                                   {{2, 4}, 3}, {{1, 6, 3}, 1}, {{5}, 2}};
  for (const Case& c : cases) {
    const std::string name = "prompts " + std::to_string(c.prompts.front()) + ".." +
                             std::to_string(c.prompts.back()) + " t " + std::to_string(c.t);
    std::vector<StreamingTransformerState> together, alone;
    std::vector<Tensor> rows;
    for (std::size_t b = 0; b < c.prompts.size(); ++b) {
      auto s = tr.init_state(1, 16);
      if (c.prompts[b] > 0) RunInSteps(tr, *s, x, {c.prompts[b]});
      together.push_back(*s->with_seq_budget(16));
      alone.push_back(std::move(*s));
      rows.push_back(Positions(x, 7 - c.t - b % 2, c.t));  // other inputs for other rows
    }
    std::vector<StreamingTransformerState*> states;
    for (auto& s : together) states.push_back(&s);
    auto y = tr.forward_rows(*Tensor::cat(rows, 0), states);
    ASSERT_TRUE(y.has_value()) << name << ": " << y.error().Display();
    for (std::size_t b = 0; b < c.prompts.size(); ++b) {
      const std::string row = name + ", row " + std::to_string(b);
      const Tensor one = *tr.forward(rows[b], alone[b]);
      ExpectClose(*y->narrow(0, b, 1), one, 1e-6f, 1e-6f, row);
      if (c.t == 1) {
        // One position per stream: every product and every head's attention keeps the bits
        // of the stream's own pass.
        const std::vector<float> got = y->narrow(0, b, 1)->contiguous()->to_vec().value();
        const std::vector<float> want = one.to_vec().value();
        ASSERT_EQ(got.size(), want.size()) << row;
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << row;
      }
      for (std::size_t i = 0; i < tr.layers.size(); ++i) {
        const auto& a = std::get<StreamingMHAState>(alone[b].layers[i]);
        const auto& t = std::get<StreamingMHAState>(together[b].layers[i]);
        ASSERT_EQ(t.filled, a.filled) << row;
        ExpectClose(*t.v.narrow(1, 0, t.filled), *a.v.narrow(1, 0, a.filled), 1e-6f, 1e-6f, row);
      }
    }
  }
}

TEST(StreamingTransformer, RowsPastOneStreamsBudgetLeaveEveryStateAsItWas) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  const Tensor x = g.get("flow_x");
  StreamingTransformerState roomy = *tr.init_state(1, 16), full = *tr.init_state(1, 5);
  RunInSteps(tr, roomy, x, {2});
  RunInSteps(tr, full, x, {5});
  for (auto order : {std::vector{&roomy, &full}, std::vector{&full, &roomy}}) {
    auto y = tr.forward_rows(*Tensor::cat(std::vector{Positions(x, 5, 1), Positions(x, 6, 1)}, 0),
                             order);
    EXPECT_FALSE(y.has_value());
    for (const auto& l : roomy.layers) EXPECT_EQ(std::get<StreamingMHAState>(l).filled, 2u);
    for (const auto& l : full.layers) EXPECT_EQ(std::get<StreamingMHAState>(l).filled, 5u);
  }
  // A stream that fits still steps as it would alone afterwards.
  StreamingTransformerState* one[] = {&roomy};
  ASSERT_TRUE(tr.forward_rows(Positions(x, 2, 1), one).has_value());
  EXPECT_EQ(roomy.position(), 3u);
}

// A step whose output nobody reads leaves every layer's keys and values bit for bit as a full
// step leaves them, whatever the history and the step's length, and later steps on the state
// give the same outputs; past the budget it changes nothing either.
TEST(StreamingTransformer, AdvanceStoresWhatForwardStores) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  const Tensor x = g.get("flow_x");  // (1, 7, 32)
  struct Case {
    std::size_t before, t;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {0, 6}, {2, 1}, {1, 4}, {3, 3}}) {
    const std::string name =
        "history " + std::to_string(c.before) + ", step " + std::to_string(c.t);
    StreamingTransformerState full = *tr.init_state(1, 8), advanced = *tr.init_state(1, 8);
    if (c.before > 0) {
      RunInSteps(tr, full, x, {c.before});
      RunInSteps(tr, advanced, x, {c.before});
    }
    ASSERT_TRUE(tr.forward(Positions(x, c.before, c.t), full).has_value()) << name;
    auto r = tr.advance(Positions(x, c.before, c.t), advanced);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Display();
    for (std::size_t i = 0; i < tr.layers.size(); ++i) {
      const auto& a = std::get<StreamingMHAState>(advanced.layers[i]);
      const auto& f = std::get<StreamingMHAState>(full.layers[i]);
      ASSERT_EQ(a.filled, f.filled) << name << ", layer " << i;
      EXPECT_EQ(*a.k.narrow(1, 0, a.filled)->to_vec(), *f.k.narrow(1, 0, f.filled)->to_vec())
          << name << ", layer " << i;
      EXPECT_EQ(*a.v.narrow(1, 0, a.filled)->to_vec(), *f.v.narrow(1, 0, f.filled)->to_vec())
          << name << ", layer " << i;
    }
    const std::size_t at = c.before + c.t;
    if (at < 7) {
      EXPECT_EQ(*tr.forward(Positions(x, at, 1), advanced)->to_vec(),
                *tr.forward(Positions(x, at, 1), full)->to_vec())
          << name;
    }
  }
  StreamingTransformerState state = *tr.init_state(1, 5);
  ASSERT_TRUE(tr.advance(Positions(x, 0, 4), state).has_value());
  EXPECT_FALSE(tr.advance(Positions(x, 4, 2), state).has_value());
  for (const auto& l : state.layers) EXPECT_EQ(std::get<StreamingMHAState>(l).filled, 4u);
}

TEST(StreamingTransformer, RefusesStatesWithAnotherLayerCount) {
  const Goldens g;
  const StreamingTransformer tr = LoadFlowTransformer();
  auto state = tr.init_state(1, 8);
  state->layers.pop_back();
  auto y = tr.forward(Positions(g.get("flow_x"), 0, 2), *state);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error().Display(),
            "the transformer state has 1 layer entries but the transformer has 2 layers");
  EXPECT_EQ(std::get<StreamingMHAState>(state->layers[0]).filled, 0u);

  StreamingTransformerState windowed;
  windowed.layers.assign(2, KvCache{});
  y = tr.forward(Positions(g.get("flow_x"), 0, 1), windowed);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error().Display(), "attention kind and state type mismatch");
}

TEST(StreamingTransformer, RefusesHeadsThatDoNotDivideTheWidth) {
  auto store = loader::load_weights(testing::kModelData + "tiny.safetensors");
  for (auto [heads, message] : std::vector<std::pair<std::size_t, std::string>>{
           {16, "the config's 16 attention heads do not divide its width 1000"},
           {0, "the config's 0 attention heads do not divide its width 1000"}}) {
    auto tr = StreamingTransformer::load(tensor::WeightView(*store), 1000, heads, 1, std::nullopt,
                                         4, std::nullopt, 1.0f, AttentionType::kBudgeted);
    ASSERT_FALSE(tr.has_value());
    EXPECT_EQ(tr.error().Display(), message);
  }
}

// The largest resident size of the process since its peak was last reset (VmHWM), in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What `run` adds at its peak to the memory the process holds as it begins, in KiB.
long PeakGrowthKiB(const std::function<void()>& run) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from what is held now
  const long before = PeakResidentKiB();
  run();
  return PeakResidentKiB() - before;
}

// One step of 8192 positions, as a long prompt is fed, through the flow model's budgeted layers
// and the codec's windowed ones: a mask table of the step's length squared would take 256 MiB.
// The step grows the process by far less.
TEST(StreamingTransformer, ALongStepNeedsNoMaskOfItsLengthSquared) {
  const std::size_t t = 8192;
  auto store = loader::load_weights(testing::kModelData + "tiny.safetensors");
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  // One layer of each: the mask is made once per step for all layers.
  auto flow = StreamingTransformer::load(tensor::WeightView(*store).push("flow_lm.transformer"), 32,
                                         2, 1, std::nullopt, 64, std::nullopt, 10000.0f,
                                         AttentionType::kBudgeted);
  ASSERT_TRUE(flow.has_value()) << flow.error().Display();
  auto codec = StreamingTransformer::load(
      tensor::WeightView(*store).push("mimi.decoder_transformer.transformer"), 16, 2, 1, 0.01, 32,
      4, 10000.0f, AttentionType::kWindowed);
  ASSERT_TRUE(codec.has_value()) << codec.error().Display();
  struct Kind {
    const char* name;
    const StreamingTransformer& tr;
    std::size_t width;
  };
  for (const Kind& kind : {Kind{"windowed", *codec, 16}, Kind{"budgeted", *flow, 32}}) {
    std::vector<float> xs(t * kind.width);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.01f * static_cast<float>(i));
    const Tensor x = *Tensor::from_vec(xs, {1, t, kind.width});
    auto state = kind.tr.init_state(1, t);
    ASSERT_TRUE(state.has_value()) << state.error().Display();
    std::optional<tensor::Result<Tensor>> y;
    const long grown = PeakGrowthKiB([&] { y.emplace(kind.tr.forward(x, *state)); });
    ASSERT_TRUE(y->has_value()) << y->error().Display();
    EXPECT_EQ((*y)->dims(), (tensor::Dims{1, t, kind.width})) << kind.name;
    EXPECT_LT(grown, 192 * 1024) << kind.name << " grew " << grown << " KiB";
  }
}

TEST(StreamingMHAState, CausalMaskSeesTheHistoryAndItself) {
  auto s = StreamingMHAState::fresh(1, 8, 1, 2);
  s->filled = 2;
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(*s->materialize_causal_mask(3)->to_vec(),
            (std::vector<float>{0, 0, 0, -inf, -inf, 0, 0, 0, 0, -inf, 0, 0, 0, 0, 0}));
  s->filled = 0;
  EXPECT_EQ(*s->materialize_causal_mask(2)->to_vec(), (std::vector<float>{0, -inf, 0, 0}));
}

TEST(StreamingTransformerState, MovesIntoBuffersOfAnotherBudget) {
  StreamingTransformerState st;
  auto s = StreamingMHAState::fresh(1, 12, 2, 2);
  std::vector<float> kv(1 * 10 * 2 * 2);
  for (std::size_t i = 0; i < kv.size(); ++i) kv[i] = float(i);
  auto k = *Tensor::from_vec(kv, {1, 10, 2, 2});
  ASSERT_TRUE(s->complete_kv(k, k).has_value());
  st.layers.push_back(*s);
  st.layers.push_back(KvCache{});

  auto exact = st.with_seq_budget(10);
  ASSERT_TRUE(exact.has_value());
  const auto& e = std::get<StreamingMHAState>(exact->layers[0]);
  EXPECT_EQ(e.seq_budget(), 10u);
  EXPECT_EQ(*e.k.to_vec(), kv);
  EXPECT_TRUE(std::holds_alternative<KvCache>(exact->layers[1]));

  auto small = st.with_seq_budget(9);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Display(), "cannot fit 10 filled KV positions into a budget of 9");

  auto fresh = StreamingMHAState::fresh(1, 4, 2, 2);
  StreamingTransformerState empty;
  empty.layers.push_back(*fresh);
  auto grown = empty.with_seq_budget(20);
  EXPECT_EQ(std::get<StreamingMHAState>(grown->layers[0]).seq_budget(), 20u);
  EXPECT_EQ(std::get<StreamingMHAState>(grown->layers[0]).filled, 0u);
}

TEST(KvCache, KeepsItsWindowAndCountsEveryPosition) {
  KvCache c;
  c.context = 250;
  c.trim();  // a fresh cache: nothing to cut
  auto one = *Tensor::zeros({1, 2, 1, 4});
  for (int i = 0; i < 300; ++i) {
    auto kv = c.append(one, one);
    ASSERT_TRUE(kv.has_value());
    EXPECT_EQ(kv->first.dims()[2], std::min(i + 1, 251));
    c.trim();
  }
  EXPECT_EQ(c.held(), 250u);
  EXPECT_EQ(c.offset, 300u);
}

// Values carry their position, so that the window's contents can be checked after the
// buffers have been moved and after a copy of the cache went its own way.
TEST(KvCache, HoldsTheLastPositionsAndCopiesAdvanceIndependently) {
  const auto step = [](float first, std::size_t t) {
    std::vector<float> v(2 * t * 3);
    for (std::size_t h = 0; h < 2; ++h)
      for (std::size_t i = 0; i < t; ++i)
        for (std::size_t d = 0; d < 3; ++d) v[(h * t + i) * 3 + d] = first + float(i);
    return *Tensor::from_vec(v, {1, 2, t, 3});
  };
  // Position p of head h, dim d of a view holds the value appended there.
  const auto positions = [](const Tensor& kv) {
    std::vector<float> out;
    const std::vector<float> all = *kv.contiguous()->to_vec();
    for (std::size_t p = 0; p < kv.dims()[2]; ++p) out.push_back(all[p * 3]);
    return out;
  };
  KvCache c;
  c.context = 5;
  float next = 0;
  for (std::size_t t : {3, 1, 2, 7, 1, 1, 64, 2, 3}) {
    auto kv = c.append(step(next, t), step(-next, t));
    ASSERT_TRUE(kv.has_value());
    next += float(t);
    std::vector<float> want;
    const std::size_t held = kv->first.dims()[2];
    for (std::size_t i = 0; i < held; ++i) want.push_back(next - float(held - i));
    EXPECT_EQ(positions(kv->first), want) << "after " << next << " positions";
    c.trim();
  }
  KvCache copy = c;
  auto theirs = copy.append(step(1000, 2), step(1000, 2));
  auto ours = c.append(step(next, 1), step(-next, 1));
  ASSERT_TRUE(theirs.has_value() && ours.has_value());
  EXPECT_EQ(positions(ours->first),
            (std::vector<float>{next - 5, next - 4, next - 3, next - 2, next - 1, next}));
  EXPECT_EQ(positions(theirs->first),
            (std::vector<float>{next - 5, next - 4, next - 3, next - 2, next - 1, 1000, 1001}));
  EXPECT_EQ(positions(ours->second)[5], -next);
}

// A full window that runs out of room behind it moves to the front of the buffers it has, so a
// long stream fills no new buffers; a copy sharing them keeps its window.
TEST(KvCache, AWindowMovesWithinItsOwnBuffers) {
  KvCache c;
  c.context = 5;
  const auto at = [](float x) { return *Tensor::full(x, {1, 2, 1, 3}); };
  const void* k_data = nullptr;
  const void* v_data = nullptr;
  std::optional<KvCache> copy;
  for (int i = 0; i < 300; ++i) {
    auto kv = c.append(at(float(i)), at(-float(i)));
    ASSERT_TRUE(kv.has_value());
    const std::vector<float> keys = *kv->first.contiguous()->to_vec();
    const std::vector<float> values = *kv->second.contiguous()->to_vec();
    const std::size_t held = kv->first.dims()[2];
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t p = 0; p < held; ++p) {
        const float want = float(i) - float(held - 1 - p);
        ASSERT_EQ(keys[(h * held + p) * 3], want) << "step " << i << ", position " << p;
        ASSERT_EQ(values[(h * held + p) * 3], -want) << "step " << i << ", position " << p;
      }
    }
    c.trim();
    if (i == 10) {
      k_data = c.k->raw_data();
      v_data = c.v->raw_data();
    }
    if (i > 10 && i < 200) {
      EXPECT_EQ(c.k->raw_data(), k_data) << "step " << i;
      EXPECT_EQ(c.v->raw_data(), v_data) << "step " << i;
    }
    if (i == 200) copy = c;
  }
  // The copy was made 99 steps ago, and the original moved its window since.
  auto theirs = copy->append(at(1000), at(-1000));
  ASSERT_TRUE(theirs.has_value());
  std::vector<float> want;
  for (int h = 0; h < 2; ++h)
    for (float x : {196.0f, 197.0f, 198.0f, 199.0f, 200.0f, 1000.0f}) want.insert(want.end(), 3, x);
  EXPECT_EQ(*theirs->first.contiguous()->to_vec(), want);
}

TEST(WindowMask, EveryQueryOfAFullCacheSeesItselfAndTheContextBefore) {
  // 250 held and a four-position step: each query sees exactly 251 keys.
  const std::vector<float> m = window_mask_table(4, 250, 250);
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t seen = 0, first = 0;
    for (std::size_t j = 0; j < 254; ++j) {
      if (m[i * 254 + j] == 0.0f) {
        if (!seen) first = j;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 251u);
    EXPECT_EQ(first, i);
  }
  // A young stream: the window reaches back to position 0 only.
  EXPECT_EQ(window_mask_table(2, 1, 4), (std::vector<float>{0, 0, -INFINITY, 0, 0, 0}));
}

TEST(RotaryEmbedding, TablesOfConsecutiveStepsJoinWithoutAGap) {
  auto whole = RotaryEmbedding::make(8, 0, 4, 10000.0f);
  auto next = RotaryEmbedding::make(8, 3, 1, 10000.0f);
  EXPECT_EQ(*whole->cos.narrow(0, 3, 1)->to_vec(), *next->cos.to_vec());
  EXPECT_EQ(*whole->sin.narrow(0, 3, 1)->to_vec(), *next->sin.to_vec());
  // Column 0 turns by the position itself; the last by max_period^(-(half-1)/half).
  EXPECT_FLOAT_EQ((*whole->sin.to_vec())[2 * 4], std::sin(2.0f));
  EXPECT_FLOAT_EQ((*next->cos.to_vec())[3], std::cos(3.0f * std::pow(10000.0f, -0.75f)));
}

TEST(RotaryEmbedding, KeepsTheDotProductOfAQueryAndKeyAtOnePosition) {
  auto r = RotaryEmbedding::make(4, 5, 1, 100.0f);
  auto q = *Tensor::from_vec(std::vector<float>{1, 2, 3, 4}, {1, 1, 1, 4});
  auto k = *Tensor::from_vec(std::vector<float>{-1, 0.5, 2, 1}, {1, 1, 1, 4});
  auto rot = r->forward(q, k);
  ASSERT_TRUE(rot.has_value());
  auto dot = [](const Tensor& a, const Tensor& b) {
    auto va = *a.to_vec(), vb = *b.to_vec();
    float s = 0;
    for (std::size_t i = 0; i < va.size(); ++i) s += va[i] * vb[i];
    return s;
  };
  EXPECT_NEAR(dot(rot->first, rot->second), dot(q, k), 1e-5);
  EXPECT_NE(*rot->first.to_vec(), *q.to_vec());
}

}  // namespace
}  // namespace talvo
