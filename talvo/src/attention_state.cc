#include "attention_state.h"

#include <algorithm>
#include <string>

#include "try.h"

namespace talvo {

tensor::Result<StreamingMHAState> StreamingMHAState::fresh(std::size_t batch,
                                                           std::size_t seq_budget,
                                                           std::size_t heads,
                                                           std::size_t head_dim) {
  StreamingMHAState s;
  TALVO_TRY(s.k, tensor::Tensor::zeros({batch, seq_budget, heads, head_dim}));
  TALVO_TRY(s.v, tensor::Tensor::zeros({batch, seq_budget, heads, head_dim}));
  return s;
}

tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> StreamingMHAState::complete_kv(
    const tensor::Tensor& k_new, const tensor::Tensor& v_new) {
  TALVO_TRY(const std::size_t t, k_new.dim(1));
  TALVO_CHECK(k.slice_set_shared(k_new, 1, filled));
  TALVO_CHECK(v.slice_set_shared(v_new, 1, filled));
  filled += t;
  TALVO_TRY(auto ks, k.narrow(1, 0, filled));
  TALVO_TRY(auto vs, v.narrow(1, 0, filled));
  return std::pair{std::move(ks), std::move(vs)};
}

tensor::Result<tensor::Tensor> StreamingMHAState::materialize_causal_mask(std::size_t t) const {
  const std::size_t n = filled + t;
  return tensor::Tensor::from_vec(tensor::band_table(causal_band(), 0, t, n), {t, n});
}

namespace {

// Positions of room kept behind a full window, at least as many as the window holds: the window
// moves to the front of new buffers once per that many appended positions, so that each
// position is copied about once however many positions a step appends.
constexpr std::size_t kKvRoom = 64;

}  // namespace

tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> KvCache::append(
    const tensor::Tensor& k_new, const tensor::Tensor& v_new) {
  TALVO_TRY(const auto kd, k_new.dims4());
  const std::size_t t = kd[2];
  if (v_new.dims() != k_new.dims() || v_new.dtype() != k_new.dtype() ||
      (k && (k->dims()[0] != kd[0] || k->dims()[1] != kd[1] || k->dims()[2] != kd[3] ||
             k->dtype() != k_new.dtype()))) {
    return base::Unexpected(tensor::Error::ShapeMismatch(
        "windowed attention cache: keys " + tensor::DimsString(k_new.dims()) + " and values " +
        tensor::DimsString(v_new.dims()) + " do not match the cache"));
  }
  // The keys as the buffer holds them: (batch, heads, head_dim, t).
  TALVO_TRY(const auto k_cols, k_new.transpose(2, 3));
  const std::size_t capacity = k ? v->dims()[2] : 0;
  if (k && start + count + t > capacity && count > 0 && start >= count && count + t <= capacity) {
    // The window moves to the front of its own buffers (of new ones, by copy on write, where a
    // copy of the cache shares them): no fresh buffers to fill each time it runs out of room.
    // Its old positions lie past the new ones, so a failure between the two writes leaves it
    // where it was.
    TALVO_TRY(auto kw, k->narrow(3, start, count));
    TALVO_TRY(kw, kw.contiguous());
    TALVO_TRY(auto vw, v->narrow(2, start, count));
    TALVO_TRY(vw, vw.contiguous());
    TALVO_CHECK(k->slice_set(kw, 3, 0));
    TALVO_CHECK(v->slice_set(vw, 2, 0));
    start = 0;
  } else if (!k || start + count + t > capacity) {
    // New buffers with the window at their front: the same window, so a failure later on
    // still leaves the cache as it was.
    const std::size_t room = count + t + std::max({kKvRoom, t, count});
    TALVO_TRY(auto kb, tensor::Tensor::zeros({kd[0], kd[1], kd[3], room}, k_new.dtype()));
    TALVO_TRY(auto vb, tensor::Tensor::zeros({kd[0], kd[1], room, kd[3]}, k_new.dtype()));
    if (count > 0) {
      TALVO_TRY(const auto kw, k->narrow(3, start, count));
      TALVO_TRY(const auto vw, v->narrow(2, start, count));
      TALVO_CHECK(kb.slice_set(kw, 3, 0));
      TALVO_CHECK(vb.slice_set(vw, 2, 0));
    }
    k = std::move(kb);
    v = std::move(vb);
    start = 0;
  }
  // Written in place unless a copy of this cache shares the buffers; the positions written lie
  // past the window, so a failure between the two leaves the window as it was.
  TALVO_CHECK(k->slice_set(k_cols, 3, start + count));
  TALVO_CHECK(v->slice_set(v_new, 2, start + count));
  TALVO_TRY(auto kc, k->narrow(3, start, count + t));
  TALVO_TRY(auto ks, kc.transpose(2, 3));
  TALVO_TRY(auto vs, v->narrow(2, start, count + t));
  count += t;
  offset += t;
  return std::pair{std::move(ks), std::move(vs)};
}

void KvCache::trim() {
  if (count <= context) return;
  start += count - context;
  count = context;
}

std::size_t StreamingTransformerState::position() const {
  if (layers.empty()) return 0;
  if (const auto* s = std::get_if<StreamingMHAState>(&layers[0])) return s->filled;
  return std::get<KvCache>(layers[0]).offset;
}

tensor::Result<StreamingTransformerState> StreamingTransformerState::with_seq_budget(
    std::size_t seq_budget) const {
  StreamingTransformerState out;
  out.layers.reserve(layers.size());
  for (const LayerAttentionState& layer : layers) {
    const auto* s = std::get_if<StreamingMHAState>(&layer);
    if (!s) {
      out.layers.push_back(layer);
      continue;
    }
    if (s->filled > seq_budget) {
      return base::Unexpected(tensor::Error::Msg("cannot fit " + std::to_string(s->filled) +
                                                 " filled KV positions into a budget of " +
                                                 std::to_string(seq_budget)));
    }
    TALVO_TRY(auto d, s->k.dims4());
    TALVO_TRY(auto n, StreamingMHAState::fresh(d[0], seq_budget, d[2], d[3]));
    if (s->filled > 0) {
      TALVO_TRY(auto ks, s->k.narrow(1, 0, s->filled));
      TALVO_TRY(ks, ks.contiguous());
      TALVO_CHECK(n.k.slice_set(ks, 1, 0));
      TALVO_TRY(auto vs, s->v.narrow(1, 0, s->filled));
      TALVO_TRY(vs, vs.contiguous());
      TALVO_CHECK(n.v.slice_set(vs, 1, 0));
    }
    n.filled = s->filled;
    out.layers.push_back(std::move(n));
  }
  return out;
}

std::vector<float> window_mask_table(std::size_t t, std::size_t m, std::size_t context) {
  return tensor::band_table({m, context}, 0, t, m + t);
}

}  // namespace talvo
