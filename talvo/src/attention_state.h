#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/nn.h"
#include "tensor/tensor.h"

namespace talvo {

// Keys and values of a budgeted attention layer (the flow model's): buffers of
// (batch, seq_budget, heads, head_dim) preallocated once, filled from the front; a step writes
// its rows in place, so no step copies the history. A copy is new handles to the same buffers:
// it writes at its own `filled` and beyond, which leaves the source's positions [0, filled)
// as they were but shares the scratch part after them. So a state and a copy of it must not be
// advanced at the same time; `StreamingTransformerState::with_seq_budget` gives buffers of
// one's own.
struct StreamingMHAState {
  tensor::Tensor k;
  tensor::Tensor v;
  std::size_t filled = 0;

  static tensor::Result<StreamingMHAState> fresh(std::size_t batch, std::size_t seq_budget,
                                                 std::size_t heads, std::size_t head_dim);
  std::size_t seq_budget() const { return k.dims().size() > 1 ? k.dims()[1] : 0; }

  // Stores (batch, t, heads, head_dim) keys and values at [filled, filled + t), in the buffers
  // as every copy of this state shares them, and returns views of all filled positions. Past
  // the budget it fails and `filled` stays.
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> complete_kv(
      const tensor::Tensor& k_new, const tensor::Tensor& v_new);
  // The keys a step's rows see, made before the step's keys are stored: row i (position
  // filled + i) sees every key up to its own position. Attention takes it as it is, so that a
  // long step (a whole prompt) needs no table of its length squared.
  tensor::AttentionBand causal_band() const { return {filled, std::nullopt}; }
  // The same as an additive table (t, filled + t): 0 where key j ≤ filled + i, −∞ elsewhere.
  tensor::Result<tensor::Tensor> materialize_causal_mask(std::size_t t) const;
};

// Keys and values of a windowed attention layer (the codec's): a key buffer of (batch, heads,
// head_dim, capacity), each key a column, and a value buffer of (batch, heads, capacity,
// head_dim), whose positions [start, start + held) are the window. Both are laid out as the
// attention's products read them (queries times keys, weights times values): each step of
// those products reads consecutive positions side by side, in place. A step writes only
// its new positions; cutting back to the last `context` positions moves `start`. When the room
// behind the window runs out, the window moves to the front of its buffers, or of fresh larger
// ones where its old positions would overlap its new ones (while it still grows). Copies
// share the buffers until one writes (the tensor library's copy-on-write), so a cache and its
// copies advance independently.
struct KvCache {
  std::optional<tensor::Tensor> k;
  std::optional<tensor::Tensor> v;
  std::size_t start = 0;
  std::size_t count = 0;
  std::size_t context = 0;
  std::size_t offset = 0;  // positions appended since the cache was made

  std::size_t held() const { return count; }
  // Appends (batch, heads, t, head_dim) keys and values (any strides) and returns views of the
  // held positions followed by the new ones, both (batch, heads, held + t, head_dim). On failure
  // nothing changes.
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> append(const tensor::Tensor& k_new,
                                                                   const tensor::Tensor& v_new);
  // Keeps the last `context` positions; on failure nothing changes.
  void trim();
  // The keys a step's rows see, made before the step's keys are appended: row i (position
  // held + i) sees its own position and the `context` positions before it.
  tensor::AttentionBand window_band() const { return {count, context}; }
};

using LayerAttentionState = std::variant<StreamingMHAState, KvCache>;

// A stream's state of one streaming transformer: one entry per layer.
struct StreamingTransformerState {
  std::vector<LayerAttentionState> layers;

  // The stream position: the first layer's filled count or offset (0 without layers).
  std::size_t position() const;
  // A copy whose budgeted layers have buffers of their own of `seq_budget` positions, holding
  // the filled prefix. Fails with "cannot fit {} filled KV positions into a budget of {}".
  tensor::Result<StreamingTransformerState> with_seq_budget(std::size_t seq_budget) const;
};

// The window band's table, t × (m + t) row-major: entry (i, j) is 0 when
// max(0, m + i − context) ≤ j ≤ m + i, else −∞.
std::vector<float> window_mask_table(std::size_t t, std::size_t m, std::size_t context);

}  // namespace talvo
