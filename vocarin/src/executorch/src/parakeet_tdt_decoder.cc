#include "parakeet_tdt_decoder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "executorch/extension/tensor/tensor.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace vocarin {

namespace {

using executorch::aten::ScalarType;
using executorch::aten::SizesType;
using executorch::aten::Tensor;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::extension::TensorPtr;
using executorch::runtime::Error;
using executorch::runtime::EValue;

using Failure = std::optional<std::string>;

TdtGreedyDecodeResult Fail(const std::string& message) {
  TdtGreedyDecodeResult result;
  result.status = Result(1, message);
  return result;
}

// The dtype of an input the method metadata declares and its element size; false for a
// missing input or a value outside ExecuTorch's table (whose size lookup would abort).
bool ResolveDtype(Module& module, const char* method, size_t index, ScalarType* type,
                  size_t* size) {
  auto resolved = getInputScalarType(module, method, index);
  if (!resolved.ok() || !executorch::runtime::isValid(*resolved)) return false;
  *type = *resolved;
  *size = executorch::runtime::elementSize(*resolved);
  return true;
}

// Element types of the prediction network's state (decoder_step h and c) and of the joint's
// g input, in which the decoder keeps its buffers.
struct StateLayout {
  ScalarType h_type, c_type, g_type;
  size_t h_size, c_size, g_size;
};

// The argument checks, in the order their messages are documented.
Failure CheckArguments(const Tensor& f_proj, int64_t encoder_len, int64_t num_rnn_layers,
                       int64_t pred_hidden, int64_t max_symbols_per_step,
                       int64_t left_context_frames, int64_t decode_frames) {
  // size(d) aborts past the rank, so the rank is tested first.
  if (f_proj.dim() != 3 || f_proj.size(0) != 1) {
    return "Expected f_proj shape [1, T, C] for TDT decoding";
  }
  if (encoder_len < 0) return "Invalid encoder_len: negative";
  if (f_proj.size(1) < encoder_len) return "encoder_len exceeds f_proj time dimension";
  if (num_rnn_layers < 1 || pred_hidden < 1) return "Invalid predictor dimensions";
  if (left_context_frames < 0) return "Invalid left_context_frames: negative";
  if (left_context_frames > encoder_len) return "left_context_frames exceeds encoder_len";
  if (encoder_len - left_context_frames < decode_frames) {
    return "decode_frames exceeds available encoder frames";
  }
  if (max_symbols_per_step < 1) return "max_symbols_per_step must be > 0";
  if (f_proj.size(2) < 0) return "Invalid f_proj shape: negative proj_dim";
  return std::nullopt;
}

Failure ResolveLayout(Module& module, StateLayout* layout) {
  if (!ResolveDtype(module, "decoder_step", 1, &layout->h_type, &layout->h_size)) {
    return "Failed to resolve decoder_step h dtype";
  }
  if (!ResolveDtype(module, "decoder_step", 2, &layout->c_type, &layout->c_size)) {
    return "Failed to resolve decoder_step c dtype";
  }
  // Frames are copied in f_proj's own dtype (a joint that declares another refuses the call),
  // so the joint's f input only has to be declared.
  if (!getInputScalarType(module, "joint", 0).ok()) return "Failed to resolve joint f dtype";
  if (!ResolveDtype(module, "joint", 1, &layout->g_type, &layout->g_size)) {
    return "Failed to resolve joint g dtype";
  }
  return std::nullopt;
}

// The prediction network during one decode: h, c and g as raw bytes in the model's dtypes,
// with tensors over h and c that every decoder_step call reads and whose outputs are copied
// back into the same buffers, so the tensors stay valid for the whole decode.
class PredictionNetwork {
 public:
  PredictionNetwork(Module& module, const StateLayout& layout, int64_t layers, int64_t hidden)
      : module_(module), layout_(layout) {
    const size_t elements = static_cast<size_t>(layers) * static_cast<size_t>(hidden);
    h_.assign(elements * layout.h_size, 0);
    c_.assign(elements * layout.c_size, 0);
    const auto l = static_cast<SizesType>(layers);
    const auto d = static_cast<SizesType>(hidden);
    token_tensor_ = from_blob(&token_, {1, 1}, ScalarType::Long);
    h_tensor_ = from_blob(h_.data(), {l, 1, d}, layout.h_type);
    c_tensor_ = from_blob(c_.data(), {l, 1, d}, layout.c_type);
    inputs_ = {EValue(token_tensor_), EValue(h_tensor_), EValue(c_tensor_)};
  }

  // Continues from a carried state whose buffers must fit this model exactly.
  Failure Restore(const ParakeetStreamState& state, int64_t proj_dim) {
    if (state.decoded_frames < 0) return "Invalid decoded_frames: negative";
    if (state.time_jump_frames < 0) return "Invalid time_jump_frames: negative";
    if (state.h.size() != h_.size() || state.c.size() != c_.size()) {
      return "Invalid streaming state: h/c size mismatch";
    }
    if (state.g_proj.size() != static_cast<size_t>(proj_dim) * layout_.g_size) {
      return "Invalid streaming state: g_proj size mismatch";
    }
    std::copy(state.h.begin(), state.h.end(), h_.begin());
    std::copy(state.c.begin(), state.c.end(), c_.begin());
    g_ = state.g_proj;
    return std::nullopt;
  }

  // A new stream: runs the network on the blank id and sizes g from its output.
  bool Prime(int64_t blank_id) { return Run(blank_id, /*resize_g=*/true); }
  // After a non-blank token.
  bool Step(int64_t token) { return Run(token, /*resize_g=*/false); }

  // A tensor over the current g for the joint's input; valid while g keeps its size, which it
  // does after priming.
  TensorPtr GTensor() {
    return from_blob(g_.data(), {1, 1, static_cast<SizesType>(g_.size() / layout_.g_size)},
                     layout_.g_type);
  }

  // Moves the buffers into `state`.
  void HandOff(ParakeetStreamState* state) {
    state->h = std::move(h_);
    state->c = std::move(c_);
    state->g_proj = std::move(g_);
  }

 private:
  bool Run(int64_t token, bool resize_g) {
    token_ = token;
    auto out = module_.execute("decoder_step", inputs_);
    if (!out.ok()) return false;
    const std::vector<EValue>& outputs = *out;
    if (resize_g) {
      if (outputs.empty() || !outputs[0].isTensor()) return false;
      const Tensor& g_out = outputs[0].toTensor();
      if (g_out.scalar_type() != layout_.g_type) return false;
      g_.resize(static_cast<size_t>(g_out.numel()) * layout_.g_size);
    }
    return copyTensorOutput(outputs, 1, layout_.h_type, h_.size(), h_.data()) &&
           copyTensorOutput(outputs, 2, layout_.c_type, c_.size(), c_.data()) &&
           copyTensorOutput(outputs, 0, layout_.g_type, g_.size(), g_.data());
  }

  Module& module_;
  const StateLayout& layout_;
  int64_t token_ = 0;
  std::vector<uint8_t> h_, c_, g_;
  // The inputs view these tensors, which must outlive them.
  TensorPtr token_tensor_, h_tensor_, c_tensor_;
  std::vector<EValue> inputs_;
};

// Bytes of one encoder frame of f_proj, in its own dtype.
size_t FrameBytes(const Tensor& f_proj) {
  return static_cast<size_t>(f_proj.size(2)) * static_cast<size_t>(f_proj.element_size());
}

// Where the joint loop stands: the next frame t of the range and the tokens so far.
struct LoopState {
  int64_t base_frame = 0;
  int64_t t = 0;
  std::vector<ParakeetToken> tokens;
};

enum class LoopFailure { None, Joint, DurationIndex, DecoderStep };

// Walks frames [left_context_frames + t, left_context_frames + decode_frames) of `f_proj`:
// one joint call per step, the prediction network after every token, TDT jumps, and a forced
// advance after `max_symbols_per_step` zero-duration tokens at one frame. Ends at the range's
// end, at a cancel or at the first failure, with `loop.t` at the frame where it stopped.
LoopFailure RunJointLoop(Module& module, const Tensor& f_proj, int64_t blank_id,
                         int64_t max_symbols_per_step, int64_t left_context_frames,
                         int64_t decode_frames, PredictionNetwork& network,
                         const CancelCheck& cancel, LoopState& loop) {
  const int64_t proj_dim = f_proj.size(2);
  const size_t frame_bytes = FrameBytes(f_proj);
  std::vector<uint8_t> frame(frame_bytes);
  TensorPtr f_tensor =
      from_blob(frame.data(), {1, 1, static_cast<SizesType>(proj_dim)}, f_proj.scalar_type());
  const auto* f_data = static_cast<const uint8_t*>(f_proj.const_data_ptr());
  TensorPtr g_tensor = network.GTensor();
  const std::vector<EValue> joint_inputs = {EValue(f_tensor), EValue(g_tensor)};

  int64_t symbols = 0;
  int64_t& t = loop.t;
  while (t < decode_frames) {
    if (cancel.requested()) break;
    if (frame_bytes > 0) {
      std::memcpy(frame.data(), f_data + static_cast<size_t>(left_context_frames + t) * frame_bytes,
                  frame_bytes);
    }
    auto joint = module.execute("joint", joint_inputs);
    int64_t token = 0;
    int64_t duration_index = 0;
    if (!joint.ok() || !readFirstLong(*joint, 0, &token) ||
        !readFirstLong(*joint, 1, &duration_index)) {
      return LoopFailure::Joint;
    }
    if (duration_index < 0 ||
        duration_index >= static_cast<int64_t>(PARAKEET_TDT_DURATIONS.size())) {
      return LoopFailure::DurationIndex;
    }
    const int64_t duration = PARAKEET_TDT_DURATIONS[static_cast<size_t>(duration_index)];
    if (token == blank_id) {
      symbols = 0;
      t += std::max<int64_t>(duration, 1);  // a blank never stays on its frame
      continue;
    }
    loop.tokens.push_back({static_cast<uint64_t>(token), loop.base_frame + t, duration});
    if (!network.Step(token)) return LoopFailure::DecoderStep;
    t += duration;
    if (duration != 0) {
      symbols = 0;
    } else if (++symbols >= max_symbols_per_step) {
      symbols = 0;
      t += 1;
    }
  }
  return LoopFailure::None;
}

}  // namespace

executorch::runtime::Result<ScalarType> getInputScalarType(Module& module,
                                                           const std::string& method_name,
                                                           size_t index) {
  auto meta = module.method_meta(method_name);
  if (!meta.ok()) {
    ET_LOG(Error, "Failed to get method metadata for %s", method_name.c_str());
    return meta.error() != Error::Ok ? meta.error() : Error::Internal;
  }
  if (index >= meta->num_inputs()) {
    ET_LOG(Error, "Method %s has %zu inputs, but requested index %zu", method_name.c_str(),
           meta->num_inputs(), index);
    return Error::InvalidArgument;
  }
  auto info = meta->input_tensor_meta(index);
  if (!info.ok()) {
    ET_LOG(Error, "Failed to get input tensor metadata for %s[%zu]", method_name.c_str(), index);
    return info.error() != Error::Ok ? info.error() : Error::Internal;
  }
  return info->scalar_type();
}

bool readFirstLong(const std::vector<EValue>& outputs, size_t index, int64_t* value) {
  if (index >= outputs.size() || !outputs[index].isTensor()) return false;
  const Tensor& tensor = outputs[index].toTensor();
  if (tensor.scalar_type() != ScalarType::Long || tensor.numel() < 1) return false;
  std::memcpy(value, tensor.const_data_ptr(), sizeof(int64_t));
  return true;
}

bool copyTensorOutput(const std::vector<EValue>& outputs, size_t index, ScalarType dtype,
                      size_t bytes, uint8_t* dst) {
  if (index >= outputs.size() || !outputs[index].isTensor()) return false;
  const Tensor& tensor = outputs[index].toTensor();
  if (tensor.scalar_type() != dtype || tensor.nbytes() < bytes) return false;
  if (bytes > 0) std::memcpy(dst, tensor.const_data_ptr(), bytes);
  return true;
}

TdtGreedyDecodeResult greedyDecodeExecutorchTdt(Module& module, const Tensor& f_proj,
                                                int64_t encoder_len, int64_t blank_id,
                                                int64_t num_rnn_layers, int64_t pred_hidden,
                                                int64_t max_symbols_per_step,
                                                int64_t left_context_frames, int64_t decode_frames,
                                                const ParakeetStreamState* state,
                                                CancelCheck cancel) {
  if (Failure failure = CheckArguments(f_proj, encoder_len, num_rnn_layers, pred_hidden,
                                       max_symbols_per_step, left_context_frames, decode_frames)) {
    return Fail(*failure);
  }
  StateLayout layout;
  if (Failure failure = ResolveLayout(module, &layout)) return Fail(*failure);
  if (f_proj.nbytes() < static_cast<size_t>(f_proj.size(1)) * FrameBytes(f_proj)) {
    return Fail("Expected f_proj shape [1, T, C] for TDT decoding");
  }

  // Priming: a carried state continues where the previous window stopped; a new stream runs
  // the prediction network on the blank id.
  PredictionNetwork network(module, layout, num_rnn_layers, pred_hidden);
  LoopState loop;
  if (state != nullptr) {
    if (Failure failure = network.Restore(*state, f_proj.size(2))) return Fail(*failure);
    loop.base_frame = state->decoded_frames;
    loop.t = state->time_jump_frames;
  } else if (!network.Prime(blank_id)) {
    ET_LOG(Error, "decoder_step (SOS) failed");
    return Fail("decoder_step (SOS) execution failed");
  }

  // Logged here, so that the lines carry this function's name.
  switch (RunJointLoop(module, f_proj, blank_id, max_symbols_per_step, left_context_frames,
                       decode_frames, network, cancel, loop)) {
    case LoopFailure::None:
      break;
    case LoopFailure::Joint:
      ET_LOG(Error, "joint failed at t=%lld", static_cast<long long>(loop.t));
      return Fail("joint execution failed");
    case LoopFailure::DurationIndex:
      return Fail("Invalid duration index from joint");
    case LoopFailure::DecoderStep:
      ET_LOG(Error, "decoder_step failed");
      return Fail("decoder_step execution failed");
  }

  // Hand-off: the state claims the whole range (a cancel included) and carries a jump past it.
  TdtGreedyDecodeResult result;
  result.status = Result(0, "");
  result.tokens = std::move(loop.tokens);
  network.HandOff(&result.state);
  result.state.decoded_frames = loop.base_frame + decode_frames;
  result.state.time_jump_frames = loop.t >= decode_frames ? loop.t - decode_frames : 0;
  result.state.last_token_id = 0;
  result.frames_decoded = decode_frames;
  return result;
}

}  // namespace vocarin
