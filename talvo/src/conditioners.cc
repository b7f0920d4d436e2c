/*
 * Turns condition values given as text into a single row that conditions the flow model.
 * Conditioners::load checks the configured conditioners and reads their weights; sum then obtains
 * a row per condition and adds the rows up. A lut condition finds its text in a list and uses the
 * position as an id into a LUTConditioner table, while a continuous one parses a number, spreads
 * it over cosines and sines and applies a projection if one was loaded. Lookup tables are
 * projected during loading, so a lookup is a plain row copy.
 */
#include "conditioners.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/value.h"
#include "tensor/ops.h"
#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

namespace {

// An f32 in decimal or exponent notation with an optional sign, or a spelling of infinity or
// not-a-number; no surrounding white space.
std::optional<float> ParseF32(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The cast to unsigned char matters because std::tolower is undefined for negative char values.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string l = lower(body);
  if (l == "inf" || l == "infinity") {
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  if (l == "nan") return std::numeric_limits<float>::quiet_NaN();
  // The sign is already stripped, and from_chars would accept a minus of its own: without this
  // test "--5" would parse as -5 and come out as 5.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The number has to use up the whole text, so "1.5x" is refused. Text that holds no number is
  // refused here too, since from_chars then leaves end at the start.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the f32 range: infinity or zero, as a correctly rounding parser gives.
    double d = 0;
    std::from_chars(body.data(), body.data() + body.size(), d);
    v = std::fabs(d) > 1 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

// Reads n_bins + 1 rows and, if a projection exists, applies it to the whole table once. A learnt
// padding row is appended after that, because it is stored at out_dim and must not be projected.
Result<LUTConditioner> LUTConditioner::load(const tensor::WeightView& view, std::size_t n_bins,
                                            std::shared_ptr<const tok::Tokenizer> tokenizer,
                                            std::size_t dim, std::size_t out_dim) {
  LUTConditioner c;
  c.dim = dim;
  c.out_dim = out_dim;
  c.tokenizer = std::move(tokenizer);
  TALVO_TRY(c.table, view.get({n_bins + 1, dim}, "embed.weight"));
  if (view.contains("learnt_padding")) {
    TALVO_TRY(c.learnt_padding, view.get({1, 1, out_dim}, "learnt_padding"));
  }
  if (view.contains("output_proj.weight")) {
    TALVO_TRY(auto proj, Linear::load(view.push("output_proj"), dim, out_dim,
                                      view.contains("output_proj.bias")));
    TALVO_TRY(c.table, proj.forward(c.table));
  }
  if (c.learnt_padding) {
    TALVO_TRY(auto row, c.learnt_padding->reshape({1, out_dim}));
    TALVO_TRY(c.table, Tensor::cat(std::vector<Tensor>{c.table, row}, 0));
    // The padding row sits at index n_bins + 1, and embed_tokens treats max_token as an exclusive
    // limit. With n_bins 4000 the table has 4002 rows, ids 0 to 4000 are accepted and row 4001
    // stays out of reach of token ids.
    c.max_token = static_cast<std::uint32_t>(n_bins + 1);
  }
  return c;
}

Result<Tensor> LUTConditioner::embed_tokens(std::span<const std::uint32_t> ids) const {
  const std::size_t width = table.dims()[1];
  if (ids.empty()) return Tensor::zeros({1, 0, width});
  const std::size_t limit = max_token ? *max_token : table.dims()[0];
  // Every id is checked before the copy below, which has no bounds check of its own.
  for (std::uint32_t id : ids) {
    if (id >= limit) {
      return TensorMsg(
          "token id " + std::to_string(id) + " is past this checkpoint's " + std::to_string(limit) +
          "-entry embedding table: the tokenizer.json does not belong to this checkpoint");
    }
  }
  TALVO_TRY(auto rows, table.f32_span());
  std::vector<float> out(ids.size() * width);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Rows lie one after another: with width 1024, id 3 starts at float 3072.
    std::copy_n(rows.data() + std::size_t{ids[i]} * width, width, out.data() + i * width);
  }
  return Tensor::from_vec(out, {1, ids.size(), width});
}

// The first half of the result holds cosines and the second half sines. For dim 4, x 1 and
// max_period 10000 the angles are 1 and 0.0001, giving cos(1), cos(0.0001), sin(1), sin(0.0001). A
// dim of 2 is refused because h - 1 would be a zero divisor.
Result<std::vector<float>> sin_embedding(std::size_t dim, float x, float max_period) {
  if (dim % 2 != 0 || dim < 4) {
    return TensorMsg("a sinusoidal embedding needs an even dim of at least 4, got " +
                     std::to_string(dim));
  }
  const std::size_t h = dim / 2;
  std::vector<float> out(dim);
  for (std::size_t k = 0; k < h; ++k) {
    const float f = x / std::pow(max_period, static_cast<float>(k) / static_cast<float>(h - 1));
    out[k] = std::cos(f);
    out[h + k] = std::sin(f);
  }
  return out;
}

Result<Conditioners> Conditioners::load(const tensor::WeightView& view, const TTSConfig& config) {
  const std::size_t d_model = config.flow_lm.d_model;
  Conditioners out;
  for (const ConditionerConfig& c : config.conditioners) {
    // Without a fuser record the names go unchecked; with one, a conditioner absent from its list
    // fails the load.
    if (config.fuser) {
      bool listed = false;
      for (const auto& s : config.fuser->sum) listed |= s == c.name;
      if (!listed) {
        return TensorMsg("conditioner " + json::Quote(c.name) +
                         " is not in the fuser's sum, the only fusion supported");
      }
    }
    const tensor::WeightView v = view.push(c.name);
    if (c.kind == ConditionerConfig::Kind::kContinuous) {
      Continuous k;
      k.dim = c.continuous.dim;
      k.scale_factor = c.continuous.scale_factor;
      k.max_period = c.continuous.max_period;
      if (v.contains("learnt_padding")) {
        TALVO_TRY(k.learnt_padding, v.get({1, 1, d_model}, "learnt_padding"));
      }
      if (v.contains("output_proj.weight")) {
        TALVO_TRY(k.output_proj, Linear::load(v.push("output_proj"), k.dim, d_model,
                                              v.contains("output_proj.bias")));
      } else if (k.dim != d_model) {
        return TensorMsg("conditioner of dim " + std::to_string(k.dim) + " has no output_proj to " +
                         std::to_string(d_model));
      }
      out.conditions_.emplace_back(c.name, std::move(k));
    } else {
      // The text is matched against possible_values instead of being tokenized, hence the null
      // tokenizer passed to LUTConditioner::load below.
      if (c.lut.tokenizer != "noop") {
        return TensorMsg("unsupported tokenizer " + json::Quote(c.lut.tokenizer) +
                         " for a lut conditioner");
      }
      if (!c.lut.possible_values)
        return TensorMsg("a lut conditioner without possible_values is not supported");
      Lut l;
      l.values = *c.lut.possible_values;
      TALVO_TRY(l.lut, LUTConditioner::load(v, c.lut.n_bins, nullptr, c.lut.dim, d_model));
      out.conditions_.emplace_back(c.name, std::move(l));
    }
  }
  return out;
}

Result<std::optional<Tensor>> Conditioners::sum(
    const std::map<std::string, std::string>& values) const {
  // Unknown names are refused first; the loop below walks the loaded conditions and would silently
  // ignore them.
  for (const auto& [name, value] : values) {
    bool known = false;
    for (const auto& c : conditions_) known |= c.first == name;
    if (!known)
      return TensorMsg("no conditioner named " + json::Quote(name) + " in this checkpoint");
  }
  std::optional<Tensor> total;
  for (const auto& [name, condition] : conditions_) {
    std::string text;
    if (auto it = values.find(name); it != values.end()) {
      text = it->second;
    } else if (name == "duration_delta" || name == "padding_bonus") {
      text = "0.0";
    } else if (name == "num_speakers") {
      text = "1";
    } else {
      return TensorMsg("conditioner " + json::Quote(name) +
                       " has no default, a value has to be given for it");
    }
    Tensor row;
    if (const auto* l = std::get_if<Lut>(&condition)) {
      std::optional<std::uint32_t> id;
      // The position in the list is the table id: with values "en" and "fr", "fr" gives id 1. The
      // comparison is exact, so "1" does not match "1.0", and the first of two equal entries wins.
      for (std::size_t i = 0; i < l->values.size() && !id; ++i) {
        if (l->values[i] == text) id = static_cast<std::uint32_t>(i);
      }
      if (!id) {
        std::string list = "[";
        for (std::size_t i = 0; i < l->values.size(); ++i) {
          if (i) list += ", ";
          list += json::Quote(l->values[i]);
        }
        return TensorMsg(json::Quote(text) + " is not one of the conditioner's values " + list +
                         "]");
      }
      const std::uint32_t ids[] = {*id};
      TALVO_TRY(row, l->lut.embed_tokens(ids));
    } else {
      const auto& k = std::get<Continuous>(condition);
      const auto v = ParseF32(text);
      if (!v) return TensorMsg(json::Quote(text) + " is not a number");
      TALVO_TRY(auto e, sin_embedding(k.dim, *v * k.scale_factor, k.max_period));
      TALVO_TRY(row, Tensor::from_vec(e, {1, 1, k.dim}));
      if (k.output_proj) {
        TALVO_TRY(row, k.output_proj->forward(row));
      }
    }
    // The first row becomes the total as it is; later ones are added to it. With no conditions the
    // total stays empty.
    if (total) {
      TALVO_TRY(total, tensor::add(*total, row));
    } else {
      total = std::move(row);
    }
  }
  return total;
}

Result<std::optional<Tensor>> load_summed_conditions(
    const tensor::WeightView& view, const TTSConfig& config,
    const std::map<std::string, std::string>& values) {
  TALVO_TRY(auto c, Conditioners::load(view, config));
  return c.sum(values);
}

}  // namespace talvo
