#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "attention_state.h"
#include "config.h"
#include "linear.h"
#include "rope.h"
#include "tensor/quant.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo {

// The tanh form of GELU, 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))), computed element by
// element in f32 as s = x², u = s·0.07135482 + 1.595769, u = u·x, result = sigmoid(u)·x.
tensor::Result<tensor::Tensor> gelu_tanh(const tensor::Tensor& x);

// Budgeted self-attention (the flow model's): the whole stream history in preallocated
// buffers. Its linears take the model's weight type.
struct StreamingMultiheadAttention {
  Linear in_proj;   // d_model → 3·d_model: queries, keys, values
  Linear out_proj;  // d_model → d_model
  std::size_t d_model = 0;
  std::size_t num_heads = 0;
};

// Windowed self-attention (the codec's): the last `context` positions, always f32.
struct MimiStreamingMultiheadAttention {
  Linear in_proj;
  Linear out_proj;
  std::size_t embed_dim = 0;
  std::size_t num_heads = 0;
  std::size_t context = 0;

  static tensor::Result<MimiStreamingMultiheadAttention> load(const tensor::WeightView& view,
                                                              std::size_t embed_dim,
                                                              std::size_t num_heads,
                                                              std::size_t context);
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const RotaryEmbedding& rotary,
                                         KvCache& cache,
                                         const std::optional<tensor::AttentionBand>& mask) const;
};

using AttentionKind = std::variant<StreamingMultiheadAttention, MimiStreamingMultiheadAttention>;

// The part of one step that belongs to one stream: rows [first, first + count) of the input
// (batch axis), that stream's layer state, and the rotary table and the keys its positions see
// (none for a one-position step, which sees all it holds).
struct StepRows {
  std::size_t first = 0;
  std::size_t count = 0;
  LayerAttentionState* state = nullptr;
  const RotaryEmbedding* rotary = nullptr;
  const std::optional<tensor::AttentionBand>* mask = nullptr;
};

// One pre-norm layer: x + attn(norm1(x))·ls1, then + ff(norm2(x))·ls2.
struct StreamingTransformerLayer {
  AttentionKind self_attn;
  LayerNorm norm1;
  LayerNorm norm2;
  Linear linear1;  // d_model → dim_feedforward
  Linear linear2;  // dim_feedforward → d_model
  std::optional<tensor::Tensor> layer_scale_1;
  std::optional<tensor::Tensor> layer_scale_2;
  Gelu gelu = Gelu::kErf;

  tensor::Result<LayerAttentionState> init_state(std::size_t batch, std::size_t seq_budget) const;
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const RotaryEmbedding& rotary,
                                         LayerAttentionState& state,
                                         const std::optional<tensor::AttentionBand>& mask) const;
  // The same over rows of several streams at once: the linear layers and norms run over all
  // rows of x together (each weight read once), the attention over each stream's own rows and
  // history. Budgeted attention only when there is more than one stream.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         std::span<const StepRows> streams) const;
  // The part of forward that leaves something behind: the keys and values of x's positions
  // stored in each stream's state, exactly as forward stores them. Budgeted attention only.
  tensor::Result<void> store(const tensor::Tensor& x, std::span<const StepRows> streams) const;
};

// Which attention the layers of a transformer have.
enum class AttentionType { kBudgeted, kWindowed };

// A stack of streaming layers. A step takes only the new positions and the stream's state and
// returns the outputs of those positions; read-only after loading, shared by streams.
struct StreamingTransformer {
  std::vector<StreamingTransformerLayer> layers;
  std::size_t head_dim = 0;
  float max_period = 10000.0f;

  // Fails with "the config's {} attention heads do not divide its width {}" before reading
  // anything when num_heads is 0 or does not divide d_model. `quant` applies to the budgeted
  // kind's linears only. The layers' GELU starts as erf.
  static tensor::Result<StreamingTransformer> load(
      const tensor::WeightView& view, std::size_t d_model, std::size_t num_heads,
      std::size_t num_layers, std::optional<double> layer_scale, std::size_t dim_feedforward,
      std::optional<std::size_t> context, float max_period, AttentionType kind,
      std::optional<tensor::GgmlType> quant = {});
  void set_gelu(Gelu gelu);
  // Lays out the plain weights of every layer's linears once, for an owner whose steps run
  // several positions at once (Linear::lay_out); the results stay the same.
  tensor::Result<void> lay_out();

  tensor::Result<StreamingTransformerState> init_state(std::size_t batch,
                                                       std::size_t seq_budget) const;
  // x (batch, t, d_model) → (batch, t, d_model); advances every layer's state by t. A state
  // whose entry count differs from the layer count is refused (it would skip layers).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         StreamingTransformerState& state) const;
  // One step of several streams in one pass: row b of x (n, t, d_model) belongs to the stream
  // of states[b], a state of batch 1, and is computed as forward would compute it alone.
  // Budgeted attention only. A step past one stream's budget leaves every state as it was.
  tensor::Result<tensor::Tensor> forward_rows(
      const tensor::Tensor& x, std::span<StreamingTransformerState* const> states) const;
  // forward for a step whose output nobody reads (a prompt): `state` ends exactly as forward
  // leaves it, but a budgeted last layer stops once its keys and values are stored, which
  // spares its attention, output projection and feed-forward.
  tensor::Result<void> advance(const tensor::Tensor& x, StreamingTransformerState& state) const;

 private:
  // `states[g]` runs x's rows [first[g], first[g] + count[g]). Without `output` the result is
  // an empty tensor and the last layer may stop at its key/value store.
  tensor::Result<tensor::Tensor> Step(const tensor::Tensor& x,
                                      std::span<StreamingTransformerState* const> states,
                                      std::span<const std::size_t> rows, bool output) const;
};

// The codec's transformer: channels first in and out, optional input and output projections.
struct ProjectedTransformer {
  StreamingTransformer transformer;
  std::optional<Linear> input_proj;
  std::vector<std::optional<Linear>> output_proj;

  static tensor::Result<ProjectedTransformer> load(
      const tensor::WeightView& view, std::size_t input_dim,
      const std::vector<std::size_t>& output_dims, std::size_t d_model, std::size_t num_heads,
      std::size_t num_layers, std::optional<double> layer_scale, float max_period,
      std::size_t context, std::size_t dim_feedforward);

  tensor::Result<StreamingTransformerState> init_state(std::size_t batch,
                                                       std::size_t seq_budget) const {
    return transformer.init_state(batch, seq_budget);
  }
  // x (batch, input_dim, T) → one (batch, width j, T) per output.
  tensor::Result<std::vector<tensor::Tensor>> forward(const tensor::Tensor& x,
                                                      StreamingTransformerState& state) const;
};

}  // namespace talvo
