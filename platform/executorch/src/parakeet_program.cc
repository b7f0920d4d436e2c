// The "parakeet_tdt" reference program (see etref/parakeet_program.h).
#include "etref/parakeet_program.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "etref/reference_program.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace etref::parakeet {
namespace {

using executorch::aten::BFloat16;
using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;

// Settings of one program. MakeParakeetProgram starts from these defaults, lets the program's
// constants replace some, then lets its params replace them again, and checks the ranges last.
struct Params {
  int64_t hop_samples = 160;
  int64_t subsampling = 8;
  int64_t blank_id = 1024;
  int64_t proj_dim = 4;
  double level_scale = 1000.0;
  int64_t encoder_len_offset = 0;
  int64_t limit_token = 1;
  ScalarType f_dtype = ScalarType::Float;
  ScalarType g_dtype = ScalarType::Float;
};

bool IsFloating(ScalarType type) {
  return type == ScalarType::Float || type == ScalarType::BFloat16;
}

// Anything that is not BFloat16 is read as Float, so a tensor of another type would be misread.
// The type checks in MakeParakeetProgram keep such tensors away from Load and Store.
float Load(const Tensor& tensor, ssize_t i) {
  return tensor.scalar_type() == ScalarType::BFloat16
             ? static_cast<float>(tensor.const_data_ptr<BFloat16>()[i])
             : tensor.const_data_ptr<float>()[i];
}

// Writes through a const reference because a Tensor is a handle: constness covers the handle, not
// the elements.
void Store(const Tensor& tensor, ssize_t i, float value) {
  if (tensor.scalar_type() == ScalarType::BFloat16) {
    tensor.mutable_data_ptr<BFloat16>()[i] = BFloat16(value);
  } else {
    tensor.mutable_data_ptr<float>()[i] = value;
  }
}

// An empty tensor counts as 0, so a missing length means no input and no element is read.
int64_t FirstLong(const EValue& value) {
  const Tensor tensor = value.toTensor();
  return tensor.numel() > 0 ? tensor.const_data_ptr<int64_t>()[0] : 0;
}

std::vector<int32_t> SizesOf(const Tensor& tensor) { return tensor.sizes().vec(); }

// What Encoder packs into a frame and Joint unpacks. For Repeat the token is just a placeholder,
// as Joint then takes the token from the decoder output.
struct Decision {
  Mode mode;
  int64_t token;
  int64_t duration;
};

// One decision per frame: a run of equal symbols speaks at its first frame.
std::vector<Decision> DecideFrames(const std::vector<int64_t>& symbols, const Params& params) {
  std::vector<Decision> decisions(symbols.size());
  // One past the last frame of the current run. It is searched for again only when t reaches it,
  // so the whole pass is linear even with long runs.
  int64_t run_end = 0;
  for (size_t t = 0; t < symbols.size(); ++t) {
    if (static_cast<int64_t>(t) >= run_end) {
      run_end = static_cast<int64_t>(t);
      while (run_end < static_cast<int64_t>(symbols.size()) && symbols[run_end] == symbols[t]) {
        ++run_end;
      }
    }
    const bool run_start = t == 0 || symbols[t - 1] != symbols[t];
    // Frames left in the run, counted from t and capped at kMaxDuration. With a cap of at least 3,
    // symbols {5, 5, 5, 0} give token 5 with duration 3, then blanks with durations 2, 1 and 1.
    const int64_t duration = std::min<int64_t>(run_end - static_cast<int64_t>(t), kMaxDuration);
    const int64_t symbol = symbols[t];
    // The default for later frames of a run, for symbol 0 and for negative symbols without a
    // meaning of their own. Such a blank still carries the rest of its run as duration.
    Decision decision{Mode::Blank, params.blank_id, duration};
    // Tested first and without run_start, so each frame of such a run yields the limit token with
    // duration 0, not just the first one.
    if (symbol == kLimitSymbol) {
      decision = {Mode::Limit, params.limit_token, 0};
    } else if (run_start && symbol > 0) {
      decision = {Mode::Token, symbol, duration};
    } else if (run_start && symbol == kRepeatSymbol) {
      decision = {Mode::Repeat, 0, duration};
    } else if (run_start && symbol == kBadDuration5Symbol) {
      // The stored duration of 0 is not what comes out in the end: Joint replaces it according to
      // the mode, here and in the next case.
      decision = {Mode::BadDuration5, params.blank_id, 0};
    } else if (run_start && symbol == kBadDurationNegSymbol) {
      decision = {Mode::BadDurationNeg, params.blank_id, 0};
    }
    decisions[t] = decision;
  }
  return decisions;
}

// The methods pass information on through their tensors. Preprocessor averages samples into
// features, Encoder turns feature levels into one packed decision per frame, DecoderStep packs the
// last token, and Joint combines a frame with a decoder output into a token and a duration index.
// Nothing is remembered between calls: params_ does not change, and h and c travel through the
// caller.
class ParakeetProgram final : public ReferenceProgram {
 public:
  explicit ParakeetProgram(Params params) : params_(params) {}

  // Inputs are used by position and type without a check here, so they must already match the
  // declaration that MakeParakeetProgram accepted.
  Error execute(const MethodSpec& method, std::span<const EValue> inputs,
                MethodOutputs& outputs) override {
    if (method.name == "preprocessor") return Preprocessor(inputs, outputs);
    if (method.name == "encoder") return Encoder(inputs, outputs);
    if (method.name == "decoder_step") return DecoderStep(inputs, outputs);
    if (method.name == "joint") return Joint(inputs, outputs);
    return Error::NotImplemented;
  }

 private:
  // Writes element 0 only, so the sizes must describe exactly one element, as {1} and {1, 1} do.
  Error AddLong(MethodOutputs& outputs, std::initializer_list<int32_t> sizes, int64_t value) {
    const std::vector<int32_t> shape(sizes);
    Result<Tensor> out = outputs.add_tensor(ScalarType::Long, shape);
    if (!out.ok()) return out.error();
    out->mutable_data_ptr<int64_t>()[0] = value;
    return Error::Ok;
  }

  // Features: the mean of each hop of samples, [1, 1, N / hop].
  Error Preprocessor(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const Tensor audio = inputs[0].toTensor();
    // The stated length is limited to the samples present, so a negative or oversized value cannot
    // cause a read outside the audio.
    const int64_t n = std::clamp<int64_t>(FirstLong(inputs[1]), 0, audio.numel());
    // An incomplete last hop is dropped: with a hop of 160, 500 samples give 3 frames and the last
    // 20 samples are ignored.
    const int64_t frames = n / params_.hop_samples;
    const std::vector<int32_t> shape = {1, 1, static_cast<int32_t>(frames)};
    Result<Tensor> features = outputs.add_tensor(ScalarType::Float, shape);
    if (!features.ok()) return features.error();
    const float* samples = audio.const_data_ptr<float>();
    float* out = features->mutable_data_ptr<float>();
    for (int64_t f = 0; f < frames; ++f) {
      double sum = 0.0;
      for (int64_t i = 0; i < params_.hop_samples; ++i) sum += samples[f * params_.hop_samples + i];
      out[f] = static_cast<float>(sum / static_cast<double>(params_.hop_samples));
    }
    return AddLong(outputs, {1}, frames);
  }

  Error Encoder(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const Tensor features = inputs[0].toTensor();
    const ssize_t available = features.numel();  // declared [1, 1, T]
    // Same limit as in Preprocessor, against the number of features present.
    const int64_t length = std::clamp<int64_t>(FirstLong(inputs[1]), 0, available);
    const int64_t frames = length / params_.subsampling;
    std::vector<int64_t> symbols(static_cast<size_t>(frames));
    const float* feature = features.const_data_ptr<float>();
    for (int64_t t = 0; t < frames; ++t) {
      double sum = 0.0;
      for (int64_t k = 0; k < params_.subsampling; ++k) sum += feature[t * params_.subsampling + k];
      const double level = sum / static_cast<double>(params_.subsampling);
      // Rounding recovers the intended integer from an averaged level. With level_scale 1000, a
      // mean of 0.0049999 becomes 4.9999 and then symbol 5.
      symbols[t] = std::llround(level * params_.level_scale);
    }
    const std::vector<Decision> decisions = DecideFrames(symbols, params_);
    // proj_dim is at least 4, which leaves room for the mode, the two token parts and the duration
    // of each frame.
    const std::vector<int32_t> shape = {1, static_cast<int32_t>(frames),
                                        static_cast<int32_t>(params_.proj_dim)};
    Result<Tensor> f_proj = outputs.add_tensor(params_.f_dtype, shape);
    if (!f_proj.ok()) return f_proj.error();
    for (int64_t t = 0; t < frames; ++t) {
      const Decision& d = decisions[t];
      const ssize_t base = t * params_.proj_dim;
      const int64_t token = d.token < 0 ? 0 : d.token;
      Store(*f_proj, base + 0, static_cast<float>(static_cast<int32_t>(d.mode)));
      // The token is split into two base-256 digits because BFloat16 represents consecutive
      // integers exactly only up to 256. Token 1025 is stored as 1 and 4. Two digits cover tokens
      // up to 65535.
      Store(*f_proj, base + 1, static_cast<float>(token % 256));
      Store(*f_proj, base + 2, static_cast<float>(token / 256 % 256));
      Store(*f_proj, base + 3, static_cast<float>(d.duration));
      // The remaining columns are set explicitly, because output memory may still hold values from
      // an earlier call.
      for (int64_t k = 4; k < params_.proj_dim; ++k) Store(*f_proj, base + k, 0.0f);
    }
    // The offset changes only the reported length; f_proj keeps its actual number of frames, so
    // the two can be made to disagree.
    return AddLong(outputs, {1}, frames + params_.encoder_len_offset);
  }

  Error DecoderStep(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const int64_t token = FirstLong(inputs[0]);
    const Tensor h = inputs[1].toTensor();
    const Tensor c = inputs[2].toTensor();
    const std::vector<int32_t> g_shape = {1, 1, static_cast<int32_t>(params_.proj_dim)};
    Result<Tensor> g = outputs.add_tensor(params_.g_dtype, g_shape);
    if (!g.ok()) return g.error();
    const int64_t id = token < 0 ? 0 : token;
    // Same two-digit split as in Encoder, with a negative token stored as 0.
    Store(*g, 0, static_cast<float>(id % 256));
    Store(*g, 1, static_cast<float>(id / 256 % 256));
    // Tells Joint whether there is a token to repeat. It compares the token as it was passed in,
    // before negatives became 0.
    Store(*g, 2, token != params_.blank_id ? 1.0f : 0.0f);
    for (int64_t k = 3; k < params_.proj_dim; ++k) Store(*g, k, 0.0f);
    Result<Tensor> h_out = outputs.add_tensor(h.scalar_type(), SizesOf(h));
    if (!h_out.ok()) return h_out.error();
    Result<Tensor> c_out = outputs.add_tensor(c.scalar_type(), SizesOf(c));
    if (!c_out.ok()) return c_out.error();
    // Halving the old state before adding the token makes the result depend on the order of
    // tokens. From h = 0, token 8 gives 8.0 at index 0 and 8.0625 at index 1; a following token 4
    // gives 0.5 * 8 + 4 = 8 at index 0.
    for (ssize_t i = 0; i < h.numel(); ++i) {
      Store(*h_out, i,
            0.5f * Load(h, i) + static_cast<float>(token) + static_cast<float>(i) / 16.0f);
    }
    // Grows by one per step, so a state that started at zero reads 3 after three steps.
    for (ssize_t i = 0; i < c.numel(); ++i) Store(*c_out, i, Load(c, i) + 1.0f);
    return Error::Ok;
  }

  Error Joint(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const Tensor f = inputs[0].toTensor();
    const Tensor g = inputs[1].toTensor();
    // The code below reads elements 0 to 3 of f and 0 to 2 of g, so smaller tensors are refused
    // before any access.
    if (f.numel() < 4 || g.numel() < 3) return Error::InvalidArgument;
    const auto mode = static_cast<Mode>(std::lround(Load(f, 0)));
    // Puts the two digits back together: 1 and 4 give 1 + 256 * 4 = 1025.
    const int64_t f_token = std::lround(Load(f, 1)) + 256 * std::lround(Load(f, 2));
    const int64_t duration = std::lround(Load(f, 3));
    int64_t token = params_.blank_id;
    int64_t duration_index = duration;
    // A mode that matches no case acts like Blank: the token stays blank_id and the duration
    // passes through unchanged.
    switch (mode) {
      case Mode::Blank:
        break;
      case Mode::Token:
      case Mode::Limit:
        token = f_token;
        break;
      case Mode::Repeat:
        // When the decoder last saw the blank token the flag is 0, so there is nothing to repeat
        // and the result stays blank_id.
        if (Load(g, 2) != 0.0f) token = std::lround(Load(g, 0)) + 256 * std::lround(Load(g, 1));
        break;
      case Mode::BadDuration5:
        // This case and the next keep blank_id as the token and put a fixed index in place of the
        // frame's duration.
        duration_index = 5;
        break;
      case Mode::BadDurationNeg:
        duration_index = -1;
        break;
    }
    Error error = AddLong(outputs, {1, 1}, token);
    if (error != Error::Ok) return error;
    return AddLong(outputs, {1, 1}, duration_index);
  }

  Params params_;
};

// Logs the reason and hands back the error, so that a check can refuse the program in a single
// return statement.
Error Invalid(const std::string& reason) {
  ET_LOG(Error, "parakeet_tdt program: %s", reason.c_str());
  return Error::InvalidProgram;
}

// The declared inputs of `name`, when declared, must have these element types.
bool DeclaredAs(const ProgramSpec& spec, const char* name,
                std::initializer_list<std::initializer_list<ScalarType>> allowed) {
  auto it = spec.methods.find(name);
  // A program may leave out some of the methods, so an absent one is accepted.
  if (it == spec.methods.end()) return true;
  const MethodSpec& method = *it->second;
  // A constant under a method's name is refused. The input count has to match before the loop,
  // which indexes inputs by the position in allowed.
  if (method.constant || method.inputs.size() != allowed.size()) return false;
  size_t i = 0;
  for (const auto& types : allowed) {
    const InputSpec& input = method.inputs[i++];
    if (input.tag != executorch::runtime::Tag::Tensor) return false;
    if (std::find(types.begin(), types.end(), input.dtype) == types.end()) return false;
  }
  return true;
}

// Builds the program in stages whose order matters: defaults, constants, explicit params, range
// check, element types, then the method declarations. The first failing check ends the build with
// InvalidProgram.
Result<std::unique_ptr<ReferenceProgram>> MakeParakeetProgram(const ProgramSpec& spec) {
  Params params;
  // Gives null both for an absent name and for a name that is a real method, so callers need a
  // single test.
  auto constant = [&](const char* name) -> const ConstantSpec* {
    auto it = spec.methods.find(name);
    return it == spec.methods.end() || !it->second->constant ? nullptr : &*it->second->constant;
  };
  const ConstantSpec* stride = constant("window_stride");
  const ConstantSpec* rate = constant("sample_rate");
  if (stride && stride->kind == ConstantSpec::Kind::Double && rate &&
      rate->kind == ConstantSpec::Kind::Int) {
    // A stride of 0.01 at a rate of 16000 gives 160. Rounding is needed as 0.01 has no exact
    // binary form. If either constant is absent or of another kind, the default stays.
    params.hop_samples = std::llround(stride->double_value * static_cast<double>(rate->int_value));
  }
  if (const ConstantSpec* c = constant("encoder_subsampling_factor");
      c && c->kind == ConstantSpec::Kind::Int) {
    params.subsampling = c->int_value;
  }
  if (const ConstantSpec* c = constant("blank_id"); c && c->kind == ConstantSpec::Kind::Int) {
    params.blank_id = c->int_value;
  }
  // Read after the constants, so a param such as blank_id overrides the constant of the same name.
  for (const auto& [key, value] : spec.params.items()) {
    if (key == "level_scale") {
      if (!value.is_number()) return Invalid("level_scale must be a number");
      params.level_scale = value.get<double>();
      continue;
    }
    int64_t* target = key == "hop_samples"          ? &params.hop_samples
                      : key == "subsampling"        ? &params.subsampling
                      : key == "blank_id"           ? &params.blank_id
                      : key == "proj_dim"           ? &params.proj_dim
                      : key == "encoder_len_offset" ? &params.encoder_len_offset
                      : key == "limit_token"        ? &params.limit_token
                                                    : nullptr;
    // Unknown keys are an error and are not skipped, so a misspelt param cannot silently leave a
    // default in force.
    if (target == nullptr) return Invalid("unknown param \"" + key + "\"");
    if (!value.is_number_integer()) return Invalid("param \"" + key + "\" must be an integer");
    *target = value.get<int64_t>();
  }
  // The lower bounds keep the divisors hop_samples and subsampling above zero and reserve the four
  // columns Encoder writes. The checks come after both sources were read, so they also cover
  // values taken from constants.
  if (params.hop_samples < 1 || params.hop_samples > 1 << 20 || params.subsampling < 1 ||
      params.subsampling > 1 << 10 || params.proj_dim < 4 || params.proj_dim > 4096 ||
      params.blank_id < 0 || params.limit_token < 0 ||
      std::abs(params.encoder_len_offset) > 1 << 20 || !std::isfinite(params.level_scale)) {
    return Invalid("a param is out of range");
  }
  if (auto it = spec.methods.find("joint");
      it != spec.methods.end() && !it->second->constant && it->second->inputs.size() == 2) {
    // Encoder and DecoderStep produce the types that joint declares for its inputs, so their
    // outputs can be passed on without conversion. Without a two-input joint both stay Float.
    params.f_dtype = it->second->inputs[0].dtype;
    params.g_dtype = it->second->inputs[1].dtype;
  }
  const ScalarType F = ScalarType::Float, L = ScalarType::Long, B = ScalarType::BFloat16;
  // Covers the number of inputs, their tags and their element types, on which the kernels' typed
  // pointers rely. Sizes are not looked at here.
  if (!DeclaredAs(spec, "preprocessor", {{F}, {L}}) || !DeclaredAs(spec, "encoder", {{F}, {L}}) ||
      !DeclaredAs(spec, "decoder_step", {{L}, {F, B}, {F, B}}) ||
      !DeclaredAs(spec, "joint", {{F, B}, {F, B}}) || !IsFloating(params.f_dtype) ||
      !IsFloating(params.g_dtype)) {
    return Invalid("a method's declared inputs do not fit the program");
  }
  // Refusing unknown methods at this point makes the load fail, where otherwise the first call
  // would end in NotImplemented.
  for (const auto& [name, method] : spec.methods) {
    if (!method->constant && name != "preprocessor" && name != "encoder" &&
        name != "decoder_step" && name != "joint") {
      return Invalid("no kernel for method \"" + name + "\"");
    }
  }
  return std::unique_ptr<ReferenceProgram>(std::make_unique<ParakeetProgram>(params));
}

// Ties the factory to the name that a program file gives as its kind.
ETREF_REGISTER_PROGRAM("parakeet_tdt", MakeParakeetProgram);

}  // namespace
}  // namespace etref::parakeet
