#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "conv.h"

namespace talvo {

// A residual block: x + conv3(elu(conv1(elu(x)))), conv1 narrowing to width / compress.
struct SEANetResnetBlock {
  std::vector<StreamingConv1d> block;  // block.1, block.3

  // Refuses a compress of 0 or above the width: "the config's SEANet compress is {}; it must
  // be from 1 to {}".
  static tensor::Result<SEANetResnetBlock> load(const tensor::WeightView& view, std::size_t dim,
                                                std::size_t residual_kernel_size,
                                                std::size_t dilation, PadMode pad_mode,
                                                std::size_t compress);
};
using SEANetResnetBlockState = std::vector<StreamingConv1dState>;

struct DecoderLayer {
  StreamingConvTranspose1d upsample;
  std::vector<SEANetResnetBlock> blocks;
};
using DecoderLayerState = std::pair<StreamingConvTr1dState, std::vector<SEANetResnetBlockState>>;

struct EncoderLayer {
  std::vector<SEANetResnetBlock> blocks;
  StreamingConv1d downsample;
};
using EncoderLayerState = std::pair<std::vector<SEANetResnetBlockState>, StreamingConv1dState>;

// The SEANet keys of a codec configuration.
struct SEANetParams {
  std::size_t channels = 1;
  std::size_t dimension = 0;
  std::size_t n_filters = 0;
  std::size_t n_residual_layers = 0;
  std::vector<std::uint64_t> ratios;  // decoder order
  std::size_t kernel_size = 0;
  std::size_t last_kernel_size = 0;
  std::size_t residual_kernel_size = 0;
  std::size_t dilation_base = 0;
  PadMode pad_mode = PadMode::kConstant;
  std::size_t compress = 1;
};

struct SEANetDecoderState {
  StreamingConv1dState first;
  std::vector<DecoderLayerState> layers;
  StreamingConv1dState last;
};

// Latent-rate signal [B, dimension, F] to audio [B, channels, F·hop], step by step.
struct SEANetDecoder {
  StreamingConv1d first;
  std::vector<DecoderLayer> layers;
  StreamingConv1d last;

  static tensor::Result<SEANetDecoder> load(const tensor::WeightView& view, const SEANetParams& p);
  tensor::Result<SEANetDecoderState> init_state(std::size_t batch) const;
  // A state of another shape than the stack's is refused rather than skipping layers.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, SEANetDecoderState& state) const;
};

struct SEANetEncoderState {
  StreamingConv1dState first;
  std::vector<EncoderLayerState> layers;
  StreamingConv1dState last;
};

// Audio [B, channels, T] to [B, dimension, T / hop].
struct SEANetEncoder {
  StreamingConv1d first;
  std::vector<EncoderLayer> layers;
  StreamingConv1d last;

  static tensor::Result<SEANetEncoder> load(const tensor::WeightView& view, const SEANetParams& p);
  tensor::Result<SEANetEncoderState> init_state(std::size_t batch) const;
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, SEANetEncoderState& state) const;
};

}  // namespace talvo
