#pragma once

// Greedy decoding of a token-and-duration transducer over a range of encoder frames, driving
// the program's "joint" and "decoder_step" methods. Every model output is checked for kind,
// dtype and size before it is read: a program is an outside file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cancel_check.h"
#include "executorch/extension/module/module.h"
#include "parakeet_records.h"

namespace vocarin {

struct TdtGreedyDecodeResult {
  Result status{1, "Uninitialized TdtGreedyDecodeResult"};
  std::vector<ParakeetToken> tokens;
  ParakeetStreamState state;  // last_token_id left 0 for the caller to fill
  int64_t frames_decoded = 0;
};

// The dtype of tensor input `index` of `method_name`, from the method's metadata.
executorch::runtime::Result<executorch::aten::ScalarType> getInputScalarType(
    executorch::extension::Module& module, const std::string& method_name, size_t index);

// Decodes frames [left_context_frames, left_context_frames + decode_frames) of `f_proj`
// ([1, T, proj_dim]), continuing from `state` when given (else priming the prediction
// network with `blank_id`). `cancel` is read before every joint call; a cancel ends the decode
// as if the whole range had been decoded.
TdtGreedyDecodeResult greedyDecodeExecutorchTdt(
    executorch::extension::Module& module, const executorch::aten::Tensor& f_proj,
    int64_t encoder_len, int64_t blank_id, int64_t num_rnn_layers, int64_t pred_hidden,
    int64_t max_symbols_per_step, int64_t left_context_frames, int64_t decode_frames,
    const ParakeetStreamState* state, CancelCheck cancel);

// The first int64 of output `index` when it is a Long tensor with at least one element.
bool readFirstLong(const std::vector<executorch::runtime::EValue>& outputs, size_t index,
                   int64_t* value);

// Copies `bytes` bytes of output `index` into `dst` when it is a tensor of `dtype` holding at
// least that many bytes.
bool copyTensorOutput(const std::vector<executorch::runtime::EValue>& outputs, size_t index,
                      executorch::aten::ScalarType dtype, size_t bytes, uint8_t* dst);

}  // namespace vocarin
