#include "parakeet_tdt_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "executorch/extension/tensor/tensor.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace vocarin {

namespace {

using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::extension::TensorPtr;
using executorch::runtime::Error;
using executorch::runtime::EValue;

TdtGreedyDecodeResult Fail(const std::string& message) {
  TdtGreedyDecodeResult result;
  result.status = Result(1, message);
  return result;
}

// The element size of a dtype the method metadata declared; false for a value outside
// ExecuTorch's table (its lookup would abort).
bool ResolveDtype(Module& module, const char* method, size_t index, ScalarType* type,
                  size_t* size) {
  auto resolved = getInputScalarType(module, method, index);
  if (!resolved.ok() || !executorch::runtime::isValid(*resolved)) return false;
  *type = *resolved;
  *size = executorch::runtime::elementSize(*resolved);
  return true;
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
                                                const std::atomic<bool>* cancel) {
  // size(d) aborts past the rank, so the rank is tested first.
  if (f_proj.dim() != 3 || f_proj.size(0) != 1) {
    return Fail("Expected f_proj shape [1, T, C] for TDT decoding");
  }
  const int64_t time_frames = f_proj.size(1);
  const int64_t proj_dim = f_proj.size(2);
  if (encoder_len < 0) return Fail("Invalid encoder_len: negative");
  if (time_frames < encoder_len) return Fail("encoder_len exceeds f_proj time dimension");
  if (num_rnn_layers < 1 || pred_hidden < 1) return Fail("Invalid predictor dimensions");
  if (left_context_frames < 0) return Fail("Invalid left_context_frames: negative");
  if (left_context_frames > encoder_len) return Fail("left_context_frames exceeds encoder_len");
  if (encoder_len - left_context_frames < decode_frames) {
    return Fail("decode_frames exceeds available encoder frames");
  }
  if (max_symbols_per_step < 1) return Fail("max_symbols_per_step must be > 0");
  if (proj_dim < 0) return Fail("Invalid f_proj shape: negative proj_dim");

  ScalarType h_type, c_type, f_type, g_type;
  size_t h_size, c_size, f_size, g_size;
  if (!ResolveDtype(module, "decoder_step", 1, &h_type, &h_size)) {
    return Fail("Failed to resolve decoder_step h dtype");
  }
  if (!ResolveDtype(module, "decoder_step", 2, &c_type, &c_size)) {
    return Fail("Failed to resolve decoder_step c dtype");
  }
  if (!ResolveDtype(module, "joint", 0, &f_type, &f_size)) {
    return Fail("Failed to resolve joint f dtype");
  }
  if (!ResolveDtype(module, "joint", 1, &g_type, &g_size)) {
    return Fail("Failed to resolve joint g dtype");
  }
  // Frames are addressed in the encoder output's own element size; a dtype that differs from
  // the joint's f input is refused by the joint call itself.
  const size_t frame_elem_size = static_cast<size_t>(f_proj.element_size());
  const size_t frame_bytes = static_cast<size_t>(proj_dim) * frame_elem_size;
  if (f_proj.nbytes() < static_cast<size_t>(time_frames) * frame_bytes) {
    return Fail("Expected f_proj shape [1, T, C] for TDT decoding");
  }

  const size_t state_elems = static_cast<size_t>(num_rnn_layers) * static_cast<size_t>(pred_hidden);
  std::vector<uint8_t> h(state_elems * h_size, 0);
  std::vector<uint8_t> c(state_elems * c_size, 0);
  std::vector<uint8_t> g;
  int64_t base_frame = 0;
  int64_t t = 0;
  if (state != nullptr) {
    if (state->decoded_frames < 0) return Fail("Invalid decoded_frames: negative");
    if (state->time_jump_frames < 0) return Fail("Invalid time_jump_frames: negative");
    if (state->h.size() != h.size() || state->c.size() != c.size()) {
      return Fail("Invalid streaming state: h/c size mismatch");
    }
    if (state->g_proj.size() != static_cast<size_t>(proj_dim) * g_size) {
      return Fail("Invalid streaming state: g_proj size mismatch");
    }
    std::copy(state->h.begin(), state->h.end(), h.begin());
    std::copy(state->c.begin(), state->c.end(), c.begin());
    g = state->g_proj;
    base_frame = state->decoded_frames;
    t = state->time_jump_frames;
  }

  const auto layers = static_cast<executorch::aten::SizesType>(num_rnn_layers);
  const auto hidden = static_cast<executorch::aten::SizesType>(pred_hidden);
  TensorPtr h_tensor = from_blob(h.data(), {layers, 1, hidden}, h_type);
  TensorPtr c_tensor = from_blob(c.data(), {layers, 1, hidden}, c_type);
  int64_t token_value = blank_id;
  TensorPtr token_tensor = from_blob(&token_value, {1, 1}, ScalarType::Long);

  // Runs the prediction network on `token_value` and takes its outputs into h, c and g.
  // `resize_g` sizes g from the output (the priming call, which has no g yet).
  const std::vector<EValue> step_inputs = {EValue(token_tensor), EValue(h_tensor),
                                           EValue(c_tensor)};
  auto run_decoder_step = [&](bool resize_g) {
    auto out = module.execute("decoder_step", step_inputs);
    if (!out.ok()) return false;
    const std::vector<EValue>& outputs = *out;
    if (resize_g) {
      if (outputs.empty() || !outputs[0].isTensor()) return false;
      const Tensor& g_out = outputs[0].toTensor();
      if (g_out.scalar_type() != g_type) return false;
      g.resize(static_cast<size_t>(g_out.numel()) * g_size);
    }
    return copyTensorOutput(outputs, 1, h_type, h.size(), h.data()) &&
           copyTensorOutput(outputs, 2, c_type, c.size(), c.data()) &&
           copyTensorOutput(outputs, 0, g_type, g.size(), g.data());
  };

  if (state == nullptr && !run_decoder_step(true)) {
    ET_LOG(Error, "decoder_step (SOS) failed");
    return Fail("decoder_step (SOS) execution failed");
  }

  // g keeps its size from here on, so its tensor (over its real element count) stays valid.
  TensorPtr g_tensor = from_blob(
      g.data(), {1, 1, static_cast<executorch::aten::SizesType>(g.size() / g_size)}, g_type);
  std::vector<uint8_t> frame(frame_bytes);
  TensorPtr f_tensor =
      from_blob(frame.data(), {1, 1, static_cast<executorch::aten::SizesType>(proj_dim)},
                f_proj.scalar_type());
  const auto* f_data = static_cast<const uint8_t*>(f_proj.const_data_ptr());
  const std::vector<EValue> joint_inputs = {EValue(f_tensor), EValue(g_tensor)};

  TdtGreedyDecodeResult result;
  int64_t symbols = 0;
  while (t < decode_frames) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) break;
    if (frame_bytes > 0) {
      std::memcpy(frame.data(), f_data + static_cast<size_t>(left_context_frames + t) * frame_bytes,
                  frame_bytes);
    }
    auto joint = module.execute("joint", joint_inputs);
    int64_t token = 0;
    int64_t duration_index = 0;
    if (!joint.ok() || !readFirstLong(*joint, 0, &token) ||
        !readFirstLong(*joint, 1, &duration_index)) {
      ET_LOG(Error, "joint failed at t=%lld", static_cast<long long>(t));
      return Fail("joint execution failed");
    }
    if (duration_index < 0 ||
        duration_index >= static_cast<int64_t>(PARAKEET_TDT_DURATIONS.size())) {
      return Fail("Invalid duration index from joint");
    }
    const int64_t duration = PARAKEET_TDT_DURATIONS[static_cast<size_t>(duration_index)];
    if (token == blank_id) {
      symbols = 0;
      t += std::max<int64_t>(duration, 1);
      continue;
    }
    result.tokens.push_back({static_cast<uint64_t>(token), base_frame + t, duration});
    token_value = token;
    if (!run_decoder_step(false)) {
      ET_LOG(Error, "decoder_step failed");
      return Fail("decoder_step execution failed");
    }
    t += duration;
    if (duration != 0) {
      symbols = 0;
    } else if (++symbols >= max_symbols_per_step) {
      symbols = 0;
      t += 1;
    }
  }

  result.status = Result(0, "");
  result.state.h = std::move(h);
  result.state.c = std::move(c);
  result.state.g_proj = std::move(g);
  result.state.decoded_frames = base_frame + decode_frames;
  result.state.time_jump_frames = t >= decode_frames ? t - decode_frames : 0;
  result.state.last_token_id = 0;
  result.frames_decoded = decode_frames;
  return result;
}

}  // namespace vocarin
