/*
 * Loads and runs a convolutional decoder and its mirror-image encoder. Loading derives each
 * convolution's weight index and channel width from the config, the decoder halving the width at
 * each upsampling and the encoder doubling it at each downsampling. A caller gets a state from
 * init_state and passes it to successive forward calls, where each convolution works with its own
 * entry. States are nested in the same way as the stack, so a state is usable only with a stack of
 * equal shape.
 */
#include "seanet.h"

#include <string>

#include "tensor/ops.h"
#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

namespace {

// Widths and dilations grow as powers of two and of dilation_base; configurations whose
// stacks would overflow them are refused instead of wrapping.
Result<void> CheckStack(const SEANetParams& p) {
  // With both limits at their top the widest layer has 2^24 << 24 = 2^48 channels, which still
  // fits a 64-bit size_t.
  if (p.ratios.size() > 24) {
    return TensorMsg("the config's SEANet has " + std::to_string(p.ratios.size()) +
                     " ratios; at most 24 are supported");
  }
  if (p.n_filters == 0 || p.n_filters > (std::size_t{1} << 24)) {
    return TensorMsg("the config's SEANet n_filters " + std::to_string(p.n_filters) +
                     " must be from 1 to 16777216");
  }
  return {};
}

// Returns base to the power b, so base 2 gives 1, 2, 4 and 8 for blocks 0 to 3, and b = 0 gives 1
// whatever the base.
Result<std::size_t> Dilation(std::size_t base, std::size_t b) {
  std::size_t d = 1;
  for (std::size_t i = 0; i < b; ++i) {
    // Dividing the limit tests the product before it is formed, so d * base cannot wrap; the zero
    // test keeps the division defined.
    if (base != 0 && d > (std::size_t{1} << 24) / base) {
      return TensorMsg("the config's SEANet dilation_base " + std::to_string(base) +
                       " gives dilations beyond 16777216");
    }
    d *= base;
  }
  return d;
}

// Consecutive blocks take consecutive weight indices from first_pos on; block b is dilated by
// dilation_base^b, and each keeps the channel count at dim.
Result<std::vector<SEANetResnetBlock>> LoadBlocks(const tensor::WeightView& model,
                                                  std::size_t first_pos, const SEANetParams& p,
                                                  std::size_t dim) {
  std::vector<SEANetResnetBlock> blocks;
  for (std::size_t b = 0; b < p.n_residual_layers; ++b) {
    TALVO_TRY(const std::size_t dil, Dilation(p.dilation_base, b));
    TALVO_TRY(auto block,
              SEANetResnetBlock::load(model.push(std::to_string(first_pos + b)), dim,
                                      p.residual_kernel_size, dil, p.pad_mode, p.compress));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Keeps the order of the blocks and of the convolutions inside them, because BlockForward pairs
// states with convolutions by index alone.
Result<std::vector<SEANetResnetBlockState>> BlockStates(
    const std::vector<SEANetResnetBlock>& blocks, std::size_t batch) {
  std::vector<SEANetResnetBlockState> out;
  for (const auto& b : blocks) {
    SEANetResnetBlockState s;
    for (const auto& c : b.block) {
      TALVO_TRY(auto cs, c.init_state(batch));
      s.push_back(std::move(cs));
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Unexpected<tensor::Error> StateMismatch() {
  return TensorMsg("the SEANet state does not match the stack it is used with");
}

Result<Tensor> BlockForward(const SEANetResnetBlock& block, const Tensor& x,
                            SEANetResnetBlockState& state) {
  if (state.size() != block.block.size()) return StateMismatch();
  // Without convolutions the inner branch is the identity, so the residual sum is x + x.
  if (block.block.empty()) return tensor::add(x, x);
  // ELU before each convolution, the residual after the last: each convolution but the first
  // takes the ELU that the one before it applied to its output, and the last adds the input.
  Tensor y = x;
  for (std::size_t i = 0; i < block.block.size(); ++i) {
    tensor::ConvOutput then;
    if (i + 1 == block.block.size()) {
      then.residual = &x;
    } else {
      then.elu = true;
    }
    // The i == 0 argument asks for the ELU on the block's own input; later convolutions receive
    // input that is already activated. With two convolutions, the first runs ELU, convolution, ELU
    // and the second only convolution and sum.
    TALVO_TRY(y, block.block[i].forward_then(y, state[i], i == 0, then));
  }
  return y;
}

Result<Tensor> BlocksForward(const std::vector<SEANetResnetBlock>& blocks, Tensor y,
                             std::vector<SEANetResnetBlockState>& states) {
  if (states.size() != blocks.size()) return StateMismatch();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    TALVO_TRY(y, BlockForward(blocks[b], y, states[b]));
  }
  return y;
}

}  // namespace

Result<SEANetResnetBlock> SEANetResnetBlock::load(const tensor::WeightView& view, std::size_t dim,
                                                  std::size_t residual_kernel_size,
                                                  std::size_t dilation, PadMode pad_mode,
                                                  std::size_t compress) {
  // Rules out both a division by zero and a hidden width of zero: for dim 64, compress 2 gives 32,
  // while 128 would give 0.
  if (compress == 0 || compress > dim) {
    return TensorMsg("the config's SEANet compress is " + std::to_string(compress) +
                     "; it must be from 1 to " + std::to_string(dim));
  }
  const std::size_t hidden = dim / compress;
  SEANetResnetBlock b;
  TALVO_TRY(auto c1, StreamingConv1d::load(view.push("block.1"), dim, hidden, residual_kernel_size,
                                           1, dilation, pad_mode, 1, true));
  // Kernel 1 restores the width to dim so that the block input can be added back; only the first
  // convolution is dilated.
  TALVO_TRY(auto c3,
            StreamingConv1d::load(view.push("block.3"), hidden, dim, 1, 1, 1, pad_mode, 1, true));
  b.block.push_back(std::move(c1));
  b.block.push_back(std::move(c3));
  return b;
}

// Weight indices advance by nb + 2 per layer. For nb = 1 and three ratios the first convolution is
// 0, the upsamplings are 2, 5 and 8, their blocks 3, 6 and 9, and the last convolution 11; no
// weights are loaded for the indices between.
Result<SEANetDecoder> SEANetDecoder::load(const tensor::WeightView& view, const SEANetParams& p) {
  TALVO_CHECK(CheckStack(p));
  const tensor::WeightView model = view.push("model");
  const std::size_t r = p.ratios.size(), nb = p.n_residual_layers;
  SEANetDecoder d;
  // An n_filters of 64 with three ratios starts at 512 and halves to 256, 128 and 64, which is why
  // the last convolution can take n_filters as its input width.
  std::size_t width = p.n_filters << r;
  TALVO_TRY(d.first, StreamingConv1d::load(model.push("0"), p.dimension, width, p.kernel_size, 1, 1,
                                           p.pad_mode, 1, true));
  for (std::size_t j = 0; j < r; ++j) {
    const std::size_t ratio = p.ratios[j];
    if (ratio == 0 || ratio > (std::size_t{1} << 20)) {
      return TensorMsg("the config's SEANet ratio " + std::to_string(ratio) +
                       " must be from 1 to 1048576");
    }
    DecoderLayer layer;
    TALVO_TRY(layer.upsample,
              StreamingConvTranspose1d::load(model.push(std::to_string(2 + j * (nb + 2))), width,
                                             width / 2, 2 * ratio, ratio, 1, true));
    TALVO_TRY(layer.blocks, LoadBlocks(model, 3 + j * (nb + 2), p, width / 2));
    d.layers.push_back(std::move(layer));
    width /= 2;
  }
  TALVO_TRY(d.last,
            StreamingConv1d::load(model.push(std::to_string(2 + r * (nb + 2))), p.n_filters,
                                  p.channels, p.last_kernel_size, 1, 1, p.pad_mode, 1, true));
  // Decoding runs many steps of a few frames each: the weights are laid out once here. The
  // first convolution runs over a few steps per frame, the layers after it over many. So does
  // the first transposed convolution, whose weight is also the largest: only those after it
  // are laid out over pairs of steps. The blocks' first (kernel-3) convolutions over the
  // longest steps take fewer products.
  TALVO_CHECK(d.first.lay_out(false));
  for (std::size_t j = 0; j < d.layers.size(); ++j) {
    if (j > 0) TALVO_CHECK(d.layers[j].upsample.lay_out_pairs());
    for (auto& block : d.layers[j].blocks)
      for (std::size_t i = 0; i < block.block.size(); ++i)
        TALVO_CHECK(block.block[i].lay_out(true, i == 0));
  }
  TALVO_CHECK(d.last.lay_out());
  return d;
}

Result<SEANetDecoderState> SEANetDecoder::init_state(std::size_t batch) const {
  SEANetDecoderState s;
  TALVO_TRY(s.first, first.init_state(batch));
  for (const auto& layer : layers) {
    TALVO_TRY(auto up, layer.upsample.init_state(batch));
    TALVO_TRY(auto blocks, BlockStates(layer.blocks, batch));
    // The pair holds the upsampling first and the blocks second, the order in which forward runs
    // them; the encoder's pair is the other way round.
    s.layers.emplace_back(std::move(up), std::move(blocks));
  }
  TALVO_TRY(s.last, last.init_state(batch));
  return s;
}

Result<Tensor> SEANetDecoder::forward(const Tensor& x, SEANetDecoderState& state) const {
  // Only the layer count is tested here; block and convolution counts are tested as each layer is
  // reached.
  if (state.layers.size() != layers.size()) return StateMismatch();
  TALVO_TRY(auto y, first.forward(x, state.first));
  for (std::size_t j = 0; j < layers.size(); ++j) {
    TALVO_TRY(y, tensor::elu(y, 1.0f));
    TALVO_TRY(y, layers[j].upsample.forward(y, state.layers[j].first));
    TALVO_TRY(y, BlocksForward(layers[j].blocks, std::move(y), state.layers[j].second));
  }
  return last.forward_elu(y, state.last);
}

Result<SEANetEncoder> SEANetEncoder::load(const tensor::WeightView& view, const SEANetParams& p) {
  TALVO_CHECK(CheckStack(p));
  const tensor::WeightView model = view.push("model");
  const std::size_t r = p.ratios.size(), nb = p.n_residual_layers;
  SEANetEncoder e;
  TALVO_TRY(e.first, StreamingConv1d::load(model.push("0"), p.channels, p.n_filters, p.kernel_size,
                                           1, 1, p.pad_mode, 1, true));
  std::size_t width = p.n_filters;
  for (std::size_t j = 0; j < r; ++j) {
    // Ratios are stored in decoder order, so the encoder reads them from the back: {8, 5, 4}
    // downsamples by 4, 5, then 8.
    const std::size_t ratio = p.ratios[r - 1 - j];
    if (ratio == 0 || ratio > (std::size_t{1} << 20)) {
      return TensorMsg("the config's SEANet ratio " + std::to_string(ratio) +
                       " must be from 1 to 1048576");
    }
    EncoderLayer layer;
    // For nb = 1 and three ratios the blocks sit at 1, 4 and 7, the downsamplings at 3, 6 and 9,
    // and the last convolution at 11.
    TALVO_TRY(layer.blocks, LoadBlocks(model, 1 + j * (nb + 2), p, width));
    TALVO_TRY(layer.downsample,
              StreamingConv1d::load(model.push(std::to_string((j + 1) * (nb + 2))), width,
                                    2 * width, 2 * ratio, ratio, 1, p.pad_mode, 1, true));
    e.layers.push_back(std::move(layer));
    width *= 2;
  }
  // The width has doubled once per ratio by now, so an n_filters of 64 and three ratios give 512
  // input channels.
  TALVO_TRY(e.last,
            StreamingConv1d::load(model.push(std::to_string(2 + r * (nb + 2))), width, p.dimension,
                                  p.last_kernel_size, 1, 1, p.pad_mode, 1, true));
  return e;
}

Result<SEANetEncoderState> SEANetEncoder::init_state(std::size_t batch) const {
  SEANetEncoderState s;
  TALVO_TRY(s.first, first.init_state(batch));
  for (const auto& layer : layers) {
    TALVO_TRY(auto blocks, BlockStates(layer.blocks, batch));
    TALVO_TRY(auto down, layer.downsample.init_state(batch));
    s.layers.emplace_back(std::move(blocks), std::move(down));
  }
  TALVO_TRY(s.last, last.init_state(batch));
  return s;
}

Result<Tensor> SEANetEncoder::forward(const Tensor& x, SEANetEncoderState& state) const {
  if (state.layers.size() != layers.size()) return StateMismatch();
  TALVO_TRY(auto y, first.forward(x, state.first));
  for (std::size_t j = 0; j < layers.size(); ++j) {
    TALVO_TRY(y, BlocksForward(layers[j].blocks, std::move(y), state.layers[j].first));
    TALVO_TRY(y, layers[j].downsample.forward_elu(y, state.layers[j].second));
  }
  return last.forward_elu(y, state.last);
}

}  // namespace talvo
