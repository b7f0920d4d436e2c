/*
 * Runs a stack of streaming transformer layers, where each step attends to keys and values kept
 * from earlier steps. `StreamingTransformer::Step` is the common path: it checks the shapes, makes
 * one mask and one rotary table per stream, then sends the rows through the layers in order. A
 * layer's attention is either budgeted, which can serve several streams in one batch, or windowed,
 * which serves one. Each layer updates its own entry in the stream's state, so a state must come
 * from a transformer of the same depth and kind.
 */
#include "transformer.h"

#include <cmath>
#include <string>
#include <vector>

#include "tensor/nn.h"
#include "tensor/ops.h"
#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

Result<Tensor> gelu_tanh(const Tensor& x) {
  // sigmoid(2v) = 0.5·(1 + tanh(v)); the two constants are 2·√(2/π)·0.044715 and 2·√(2/π) as
  // the f32 values of these decimals (not the f32 values nearest to the expressions).
  TALVO_TRY(auto u, tensor::sqr(x));
  // The cubic a·x³ + b·x is built as (a·x² + b)·x. For x = 1 that is about 1.6671, its sigmoid
  // about 0.8412, and so is the result.
  TALVO_TRY(u, tensor::affine(u, 0.07135482f, 1.595769f));
  TALVO_TRY(u, tensor::mul(u, x));
  TALVO_TRY(u, tensor::sigmoid(u));
  return tensor::mul(u, x);
}

namespace {

// The three channel blocks of in_proj's output, each (batch, t, heads, head_dim).
struct Qkv {
  Tensor q, k, v;
};

// The last axis of `qkv` is three times d wide and block i starts at i·d. With 4 heads of 8
// values, d is 32 and the blocks start at 0, 32 and 64.
Result<Qkv> SplitQkv(const Tensor& qkv, std::size_t b, std::size_t t, std::size_t heads,
                     std::size_t head_dim) {
  const std::size_t d = heads * head_dim;
  Qkv out;
  Tensor* parts[3] = {&out.q, &out.k, &out.v};
  for (std::size_t i = 0; i < 3; ++i) {
    TALVO_TRY(auto p, qkv.narrow(2, i * d, d));
    // A narrowed block still steps over the full width from row to row, so it is packed before
    // being divided into heads.
    TALVO_TRY(p, p.contiguous());
    TALVO_TRY(*parts[i], p.reshape({b, t, heads, head_dim}));
  }
  return out;
}

// The attention of q over k and v, the keys each row sees given by `band` (all without one).
Result<Tensor> Attend(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                      const std::optional<tensor::AttentionBand>& band) {
  if (band) return tensor::sdpa(q, k, v, scale, *band);
  return tensor::sdpa(q, k, v, scale, std::nullopt);
}

// The queries of one budgeted step, per stream, after its keys and values were stored.
struct StoredStep {
  // One entry per stream, in stream order, matching `kvs` index by index.
  std::vector<Tensor> queries;
  std::vector<std::pair<Tensor, Tensor>> kvs;  // all keys and values of the stream
};

// The first half of the budgeted attention over the rows of one or more streams: one in_proj
// over all rows, and per stream the rotation and the key/value store. Every stream stores its
// keys and values before any attends, so that a step past one stream's budget is undone for
// the streams before it.
Result<StoredStep> StoreKeysValues(const StreamingMultiheadAttention& attn, const Tensor& x,
                                   std::span<const StepRows> streams) {
  TALVO_TRY(auto d, x.dims3());
  const std::size_t t = d[1];
  const std::size_t heads = attn.num_heads, hd = attn.d_model / attn.num_heads;
  std::vector<StreamingMHAState*> states;
  for (const StepRows& s : streams) {
    // The state kinds of all streams are checked before any of them is written, so a mismatch
    // leaves every history as it was.
    auto* m = std::get_if<StreamingMHAState>(s.state);
    if (!m) return base::Unexpected(tensor::Error::Msg("attention kind and state type mismatch"));
    states.push_back(m);
  }
  TALVO_TRY(auto qkv_all, attn.in_proj.forward(x));
  StoredStep out;
  for (std::size_t g = 0; g < streams.size(); ++g) {
    const StepRows& s = streams[g];
    Tensor rows = qkv_all;
    // A single stream owns all the rows and uses the projection as it is.
    if (streams.size() > 1) {
      TALVO_TRY(rows, qkv_all.narrow(0, s.first, s.count));
    }
    TALVO_TRY(auto qkv, SplitQkv(rows, s.count, t, heads, hd));
    // Each stream turns its queries and keys by its own positions, as streams in one batch may be
    // at different points. Values are not rotated.
    TALVO_TRY(auto qk, s.rotary->forward(qkv.q, qkv.k));
    auto kv = states[g]->complete_kv(qk.second, qkv.v);
    if (!kv) {
      // The streams before g have already advanced by t. If the third of three streams is full at
      // t = 1, the first two each go back by one. Only the fill count is lowered, so the caller
      // sees the lengths from before the step.
      for (std::size_t j = 0; j < g; ++j) states[j]->filled -= t;
      return base::Unexpected(std::move(kv).error());
    }
    out.queries.push_back(std::move(qk.first));
    out.kvs.push_back(std::move(*kv));
  }
  return out;
}

// The budgeted attention of one step over the rows of one or more streams: the keys and values
// stored, then per stream the attention over its own history, and one out_proj over all rows.
Result<Tensor> StreamingAttention(const StreamingMultiheadAttention& attn, const Tensor& x,
                                  std::span<const StepRows> streams) {
  TALVO_TRY(auto stored, StoreKeysValues(attn, x, streams));
  const std::size_t t = x.dims()[1];
  // The usual scaling by the root of the head width: with 16 values per head it is 0.25.
  const float scale = 1.0f / std::sqrt(static_cast<float>(attn.d_model / attn.num_heads));
  std::vector<Tensor> outs;
  // No mask is passed on this path: `StepMask` gives none for a single position, which may see the
  // whole history.
  if (t == 1) {
    // One position per stream: one parallel pass over the heads of all streams.
    std::vector<tensor::SdpaInput> steps;
    for (std::size_t g = 0; g < streams.size(); ++g)
      steps.push_back({stored.queries[g], stored.kvs[g].first, stored.kvs[g].second});
    TALVO_TRY(outs, tensor::sdpa_step_each(steps, scale));
  } else {
    for (std::size_t g = 0; g < streams.size(); ++g) {
      const auto& [k_all, v_all] = stored.kvs[g];
      // Swaps the position and head axes, so that attention runs over positions within each head;
      // the result is swapped back below.
      TALVO_TRY(auto q, stored.queries[g].transpose(1, 2));
      TALVO_TRY(auto k, k_all.transpose(1, 2));
      TALVO_TRY(auto v, v_all.transpose(1, 2));
      TALVO_TRY(auto o, Attend(q, k, v, scale, *streams[g].mask));
      TALVO_TRY(o, o.transpose(1, 2));
      TALVO_TRY(o, o.reshape({streams[g].count, t, attn.d_model}));
      outs.push_back(std::move(o));
    }
  }
  if (outs.size() == 1) return attn.out_proj.forward(outs[0]);
  // Joining in stream order restores the row order of `x`, since the streams lie one after another
  // in the batch.
  TALVO_TRY(auto o, Tensor::cat(outs, 0));
  return attn.out_proj.forward(o);
}

// The keys a step of t positions on `state` sees: all it holds for one position; else the
// budgeted state's causal band, or the windowed cache's window.
std::optional<tensor::AttentionBand> StepMask(const StreamingTransformerState& state,
                                              std::size_t t) {
  // The first layer's state speaks for all of them, because `load` gives every layer the same kind
  // of attention.
  if (t <= 1 || state.layers.empty()) return std::nullopt;
  if (const auto* s = std::get_if<StreamingMHAState>(&state.layers[0])) return s->causal_band();
  return std::get<KvCache>(state.layers[0]).window_band();
}

}  // namespace

Result<MimiStreamingMultiheadAttention> MimiStreamingMultiheadAttention::load(
    const tensor::WeightView& view, std::size_t embed_dim, std::size_t num_heads,
    std::size_t context) {
  MimiStreamingMultiheadAttention a;
  a.embed_dim = embed_dim;
  a.num_heads = num_heads;
  a.context = context;
  // One matrix yields queries, keys and values side by side, hence the output of three times the
  // width, which `SplitQkv` takes apart.
  TALVO_TRY(a.in_proj, Linear::load(view.push("in_proj"), embed_dim, 3 * embed_dim, false));
  TALVO_TRY(a.out_proj, Linear::load(view.push("out_proj"), embed_dim, embed_dim, false));
  return a;
}

Result<Tensor> MimiStreamingMultiheadAttention::forward(
    const Tensor& x, const RotaryEmbedding& rotary, KvCache& cache,
    const std::optional<tensor::AttentionBand>& mask) const {
  TALVO_TRY(auto d, x.dims3());
  const std::size_t b = d[0], t = d[1];
  const std::size_t hd = embed_dim / num_heads;
  TALVO_TRY(auto qkv_all, in_proj.forward(x));
  TALVO_TRY(auto qkv, SplitQkv(qkv_all, b, t, num_heads, hd));
  TALVO_TRY(auto qk, rotary.forward(qkv.q, qkv.k));
  TALVO_TRY(auto q, qk.first.transpose(1, 2));
  TALVO_TRY(q, q.contiguous());
  // The cache gathers the new keys and values into its buffers straight from these views.
  TALVO_TRY(auto k, qk.second.transpose(1, 2));
  TALVO_TRY(auto v, qkv.v.transpose(1, 2));
  // The pair returned is what this step attends to, including the step's own keys and values.
  TALVO_TRY(auto kv, cache.append(k, v));
  TALVO_TRY(auto o, Attend(q, kv.first, kv.second, 1.0f / std::sqrt(static_cast<float>(hd)), mask));
  // Trimming waits until the attention has read the keys and values, as the earlier positions of a
  // long step may still need the oldest ones.
  cache.trim();
  TALVO_TRY(o, o.transpose(1, 2));
  TALVO_TRY(o, o.reshape({b, t, embed_dim}));
  return out_proj.forward(o);
}

Result<LayerAttentionState> StreamingTransformerLayer::init_state(std::size_t batch,
                                                                  std::size_t seq_budget) const {
  // A budgeted state is sized here for the batch and the sequence budget. A windowed one ignores
  // both and takes only its context length.
  if (const auto* a = std::get_if<StreamingMultiheadAttention>(&self_attn)) {
    TALVO_TRY(auto s,
              StreamingMHAState::fresh(batch, seq_budget, a->num_heads, a->d_model / a->num_heads));
    return LayerAttentionState(std::move(s));
  }
  KvCache c;
  c.context = std::get<MimiStreamingMultiheadAttention>(self_attn).context;
  return LayerAttentionState(std::move(c));
}

Result<Tensor> StreamingTransformerLayer::forward(
    const Tensor& x, const RotaryEmbedding& rotary, LayerAttentionState& state,
    const std::optional<tensor::AttentionBand>& mask) const {
  TALVO_TRY(auto d, x.dims3());
  // Presents the whole batch as one stream starting at row 0. The entry only borrows the state,
  // table and mask, which is enough because it lives no longer than the call.
  const StepRows all{0, d[0], &state, &rotary, &mask};
  return forward(x, std::span<const StepRows>(&all, 1));
}

Result<Tensor> StreamingTransformerLayer::forward(const Tensor& x,
                                                  std::span<const StepRows> streams) const {
  // Normalisation comes before each half of the layer, while the sums below use the unnormalised
  // input: y = x + attention(norm1(x)), then y + feedforward(norm2(y)), each added part scaled if
  // the layer has scales.
  TALVO_TRY(auto h, norm1.forward(x));
  Tensor a;
  const auto* budgeted = std::get_if<StreamingMultiheadAttention>(&self_attn);
  const auto* windowed = std::get_if<MimiStreamingMultiheadAttention>(&self_attn);
  // A windowed cache is used for exactly one stream. With more, this stays null and the call ends
  // in the mismatch error below.
  KvCache* cache = streams.size() == 1 ? std::get_if<KvCache>(streams[0].state) : nullptr;
  if (budgeted) {
    TALVO_TRY(a, StreamingAttention(*budgeted, h, streams));
  } else if (windowed && cache) {
    TALVO_TRY(a, windowed->forward(h, *streams[0].rotary, *cache, *streams[0].mask));
  } else {
    return base::Unexpected(tensor::Error::Msg("attention kind and state type mismatch"));
  }
  if (layer_scale_1) {
    TALVO_TRY(a, tensor::mul(a, *layer_scale_1));
  }
  TALVO_TRY(auto y, tensor::add(x, a));
  TALVO_TRY(h, norm2.forward(y));
  TALVO_TRY(auto f, linear1.forward(h));
  if (gelu == Gelu::kErf) {
    TALVO_TRY(f, tensor::gelu_erf(f));
  } else {
    TALVO_TRY(f, talvo::gelu_tanh(f));
  }
  TALVO_TRY(f, linear2.forward(f));
  if (layer_scale_2) {
    TALVO_TRY(f, tensor::mul(f, *layer_scale_2));
  }
  return tensor::add(y, f);
}

Result<void> StreamingTransformerLayer::store(const Tensor& x,
                                              std::span<const StepRows> streams) const {
  // The windowed kind is refused because its attention writes to the cache inside its own forward
  // pass and has no separate store step.
  const auto* budgeted = std::get_if<StreamingMultiheadAttention>(&self_attn);
  if (!budgeted) {
    return base::Unexpected(tensor::Error::Msg("attention kind and state type mismatch"));
  }
  // The same normalisation as in `forward`, so the keys and values stored are the ones a full pass
  // would have stored.
  TALVO_TRY(auto h, norm1.forward(x));
  TALVO_CHECK(StoreKeysValues(*budgeted, h, streams));
  return {};
}

Result<StreamingTransformer> StreamingTransformer::load(
    const tensor::WeightView& view, std::size_t d_model, std::size_t num_heads,
    std::size_t num_layers, std::optional<double> layer_scale, std::size_t dim_feedforward,
    std::optional<std::size_t> context, float max_period, AttentionType kind,
    std::optional<tensor::GgmlType> quant) {
  // Zero is tested first, since the remainder would otherwise divide by it. A width of 32 with 5
  // heads leaves 2 and is rejected.
  if (num_heads == 0 || d_model % num_heads != 0) {
    return base::Unexpected(tensor::Error::Msg("the config's " + std::to_string(num_heads) +
                                               " attention heads do not divide its width " +
                                               std::to_string(d_model)));
  }
  StreamingTransformer tr;
  tr.head_dim = d_model / num_heads;
  tr.max_period = max_period;
  tr.layers.reserve(num_layers);
  for (std::size_t i = 0; i < num_layers; ++i) {
    const tensor::WeightView lv = view.push("layers." + std::to_string(i));
    StreamingTransformerLayer l;
    const tensor::WeightView av = lv.push("self_attn");
    if (kind == AttentionType::kBudgeted) {
      StreamingMultiheadAttention a;
      a.d_model = d_model;
      a.num_heads = num_heads;
      TALVO_TRY(a.in_proj, Linear::load(av.push("in_proj"), d_model, 3 * d_model, false, quant));
      TALVO_TRY(a.out_proj, Linear::load(av.push("out_proj"), d_model, d_model, false, quant));
      l.self_attn = std::move(a);
    } else {
      // The context matters only for this kind; 250 applies when the caller gives none.
      TALVO_TRY(l.self_attn, MimiStreamingMultiheadAttention::load(av, d_model, num_heads,
                                                                   context.value_or(250)));
    }
    // Quantisation reaches the feed-forward layers of the budgeted kind only; the windowed kind is
    // loaded without it throughout.
    const auto lq = kind == AttentionType::kBudgeted ? quant : std::nullopt;
    TALVO_TRY(l.norm1, LayerNorm::load(lv.push("norm1"), d_model, 1e-5f));
    TALVO_TRY(l.norm2, LayerNorm::load(lv.push("norm2"), d_model, 1e-5f));
    TALVO_TRY(l.linear1, Linear::load(lv.push("linear1"), d_model, dim_feedforward, false, lq));
    TALVO_TRY(l.linear2, Linear::load(lv.push("linear2"), dim_feedforward, d_model, false, lq));
    // Only the presence of the setting counts here: the factors themselves are read from the
    // weights, one per channel.
    if (layer_scale) {
      TALVO_TRY(l.layer_scale_1, lv.get({d_model}, "layer_scale_1.scale"));
      TALVO_TRY(l.layer_scale_2, lv.get({d_model}, "layer_scale_2.scale"));
    }
    // The starting choice for each layer; `set_gelu` changes it for the whole stack after loading.
    l.gelu = Gelu::kErf;
    tr.layers.push_back(std::move(l));
  }
  return tr;
}

// Covers the linear layers of either attention kind and of the feed-forward part; norms and layer
// scales are left alone.
Result<void> StreamingTransformer::lay_out() {
  for (auto& l : layers) {
    if (auto* a = std::get_if<StreamingMultiheadAttention>(&l.self_attn)) {
      TALVO_CHECK(a->in_proj.lay_out());
      TALVO_CHECK(a->out_proj.lay_out());
    } else if (auto* m = std::get_if<MimiStreamingMultiheadAttention>(&l.self_attn)) {
      TALVO_CHECK(m->in_proj.lay_out());
      TALVO_CHECK(m->out_proj.lay_out());
    }
    TALVO_CHECK(l.linear1.lay_out());
    TALVO_CHECK(l.linear2.lay_out());
  }
  return {};
}

void StreamingTransformer::set_gelu(Gelu gelu) {
  for (auto& l : layers) l.gelu = gelu;
}

Result<StreamingTransformerState> StreamingTransformer::init_state(std::size_t batch,
                                                                   std::size_t seq_budget) const {
  StreamingTransformerState s;
  s.layers.reserve(layers.size());
  for (const auto& l : layers) {
    TALVO_TRY(auto ls, l.init_state(batch, seq_budget));
    s.layers.push_back(std::move(ls));
  }
  return s;
}

Result<Tensor> StreamingTransformer::forward(const Tensor& x,
                                             StreamingTransformerState& state) const {
  TALVO_TRY(auto d, x.dims3());
  StreamingTransformerState* const one[] = {&state};
  const std::size_t rows[] = {d[0]};
  return Step(x, one, rows, true);
}

Result<void> StreamingTransformer::advance(const Tensor& x,
                                           StreamingTransformerState& state) const {
  TALVO_TRY(auto d, x.dims3());
  StreamingTransformerState* const one[] = {&state};
  const std::size_t rows[] = {d[0]};
  // The state ends up as after `forward`, but a budgeted last layer skips its attention and
  // feed-forward work.
  TALVO_CHECK(Step(x, one, rows, false));
  return {};
}

Result<Tensor> StreamingTransformer::forward_rows(
    const Tensor& x, std::span<StreamingTransformerState* const> states) const {
  // One row per state, so `x` must have exactly as many rows as there are states; `Step` checks
  // the sum.
  const std::vector<std::size_t> rows(states.size(), 1);
  return Step(x, states, rows, true);
}

Result<Tensor> StreamingTransformer::Step(const Tensor& x,
                                          std::span<StreamingTransformerState* const> states,
                                          std::span<const std::size_t> rows, bool output) const {
  TALVO_TRY(auto d, x.dims3());
  const std::size_t t = d[1];
  std::size_t total = 0;
  for (std::size_t r : rows) total += r;
  if (total != d[0]) {
    return base::Unexpected(tensor::Error::ShapeMismatch(
        "a step of " + std::to_string(d[0]) + " rows for streams of " + std::to_string(total)));
  }
  for (const StreamingTransformerState* state : states) {
    // Checked for every stream before any layer runs, so a state of the wrong depth is refused
    // with no history changed.
    if (state->layers.size() != layers.size()) {
      return base::Unexpected(tensor::Error::Msg(
          "the transformer state has " + std::to_string(state->layers.size()) +
          " layer entries but the transformer has " + std::to_string(layers.size()) + " layers"));
    }
  }
  if (layers.empty()) return x;
  // The masks and rotary tables are made once per step and stream and shared by all layers.
  const std::size_t n = states.size();
  // Sized once and not grown afterwards, because the stream entries point at the elements of
  // `masks` and `rotary`.
  std::vector<std::optional<tensor::AttentionBand>> masks(n);
  std::vector<RotaryEmbedding> rotary(n);
  std::vector<StepRows> streams(n);
  // `first` grows by the current stream's rows before g moves on: row counts 2, 1, 1 give starts
  // 0, 2, 3.
  for (std::size_t g = 0, first = 0; g < n; first += rows[g], ++g) {
    masks[g] = StepMask(*states[g], t);
    // The position is read before any layer stores this step, so it still counts only the earlier
    // steps.
    TALVO_TRY(rotary[g], RotaryEmbedding::make(head_dim, states[g]->position(), t, max_period));
    streams[g] = StepRows{first, rows[g], nullptr, &rotary[g], &masks[g]};
  }
  Tensor y = x;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Only the state pointer changes from layer to layer; rows, table and mask stay the same for
    // the step.
    for (std::size_t g = 0; g < n; ++g) streams[g].state = &states[g]->layers[i];
    const bool last = i + 1 == layers.size();
    // Earlier layers must run in full because the next one reads their output. A windowed last
    // layer does too, since `store` refuses it.
    if (last && !output &&
        std::holds_alternative<StreamingMultiheadAttention>(layers[i].self_attn)) {
      // Nothing reads the output: the keys and values are all the layer leaves behind.
      TALVO_CHECK(layers[i].store(y, streams));
      return Tensor();
    }
    TALVO_TRY(y, layers[i].forward(y, streams));
  }
  return y;
}

Result<ProjectedTransformer> ProjectedTransformer::load(
    const tensor::WeightView& view, std::size_t input_dim,
    const std::vector<std::size_t>& output_dims, std::size_t d_model, std::size_t num_heads,
    std::size_t num_layers, std::optional<double> layer_scale, float max_period,
    std::size_t context, std::size_t dim_feedforward) {
  ProjectedTransformer p;
  TALVO_TRY(p.transformer,
            StreamingTransformer::load(view.push("transformer"), d_model, num_heads, num_layers,
                                       layer_scale, dim_feedforward, context, max_period,
                                       AttentionType::kWindowed));
  if (input_dim != d_model) {
    TALVO_TRY(p.input_proj, Linear::load(view.push("input_proj"), input_dim, d_model, false));
  }
  for (std::size_t j = 0; j < output_dims.size(); ++j) {
    // The empty entry keeps `output_proj` in step with `output_dims`. Weight names use the same
    // index, so if only the second width differs, "output_proj.1" is the one loaded.
    if (output_dims[j] == d_model) {
      p.output_proj.push_back(std::nullopt);
      continue;
    }
    TALVO_TRY(auto l, Linear::load(view.push("output_proj." + std::to_string(j)), d_model,
                                   output_dims[j], false));
    p.output_proj.push_back(std::move(l));
  }
  return p;
}

Result<std::vector<Tensor>> ProjectedTransformer::forward(const Tensor& x,
                                                          StreamingTransformerState& state) const {
  // The linear layers work on the last axis, so the channel axis is moved there first and moved
  // back for each output.
  TALVO_TRY(auto h, x.transpose(1, 2));
  TALVO_TRY(h, h.contiguous());
  if (input_proj) {
    TALVO_TRY(h, input_proj->forward(h));
  }
  TALVO_TRY(auto y, transformer.forward(h, state));
  std::vector<Tensor> outs;
  outs.reserve(output_proj.size());
  for (const auto& proj : output_proj) {
    // Every output starts from the same transformer result, so the projections do not build on one
    // another.
    Tensor o = y;
    if (proj) {
      TALVO_TRY(o, proj->forward(y));
    }
    TALVO_TRY(o, o.transpose(1, 2));
    TALVO_TRY(o, o.contiguous());
    outs.push_back(std::move(o));
  }
  return outs;
}

}  // namespace talvo
