#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "linear.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"
#include "tok/tokenizer.h"

namespace talvo {

// Maps ids to learned rows of width d_model (projected once at load time). The flow model's
// text conditioner keeps the tokenizer; its learnt padding row is the null-text input.
struct LUTConditioner {
  tensor::Tensor table;                          // [rows, out_dim]
  std::optional<tensor::Tensor> learnt_padding;  // [1, 1, out_dim]
  std::optional<std::uint32_t> max_token;
  std::shared_ptr<const tok::Tokenizer> tokenizer;
  std::size_t dim = 0;
  std::size_t out_dim = 0;

  static tensor::Result<LUTConditioner> load(const tensor::WeightView& view, std::size_t n_bins,
                                             std::shared_ptr<const tok::Tokenizer> tokenizer,
                                             std::size_t dim, std::size_t out_dim);
  // ids → [1, N, out_dim]; an id past the table fails naming it.
  tensor::Result<tensor::Tensor> embed_tokens(std::span<const std::uint32_t> ids) const;
};

// cos then sin of x / max_period^(k / (h − 1)), k < h = dim / 2; dim even and ≥ 4.
tensor::Result<std::vector<float>> sin_embedding(std::size_t dim, float x, float max_period);

// The named conditions of a checkpoint, summed for condition values given as text.
class Conditioners {
 public:
  struct Lut {
    std::vector<std::string> values;
    LUTConditioner lut;
  };
  struct Continuous {
    std::size_t dim = 0;
    float scale_factor = 1;
    float max_period = 10000;
    std::optional<Linear> output_proj;
    std::optional<tensor::Tensor> learnt_padding;
  };
  using Condition = std::variant<Lut, Continuous>;

  // `view` is at the conditioners' prefix; each condition's weights are under its name.
  static tensor::Result<Conditioners> load(const tensor::WeightView& view, const TTSConfig& config);
  // [1, 1, d_model], none without conditions. Missing values take their defaults.
  tensor::Result<std::optional<tensor::Tensor>> sum(
      const std::map<std::string, std::string>& values) const;

  const std::vector<std::pair<std::string, Condition>>& conditions() const { return conditions_; }

 private:
  std::vector<std::pair<std::string, Condition>> conditions_;
};

// Conditioners::load then sum; the conditioners are dropped.
tensor::Result<std::optional<tensor::Tensor>> load_summed_conditions(
    const tensor::WeightView& view, const TTSConfig& config,
    const std::map<std::string, std::string>& values);

}  // namespace talvo
