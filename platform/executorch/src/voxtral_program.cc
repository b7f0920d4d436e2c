// The "voxtral_preprocessor" and "voxtral_realtime" reference programs (see
// etref/voxtral_program.h).
#include "etref/voxtral_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "etref/inspect.h"
#include "etref/program_spec.h"
#include "etref/reference_program.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace etref::voxtral {
namespace {

using executorch::aten::BFloat16;
using executorch::aten::Half;
using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;

// Logs the reason and returns the error, so a factory can reject a spec in a single return
// statement.
Error Invalid(const char* kind, const std::string& reason) {
  ET_LOG(Error, "%s program: %s", kind, reason.c_str());
  return Error::InvalidProgram;
}

// Reads element i as float, whatever the storage type. Any type other than the two 16-bit ones is
// read as Float, so callers must have restricted the type beforehand.
float Load(const Tensor& tensor, ssize_t i) {
  switch (tensor.scalar_type()) {
    case ScalarType::BFloat16:
      return static_cast<float>(tensor.const_data_ptr<BFloat16>()[i]);
    case ScalarType::Half:
      return static_cast<float>(tensor.const_data_ptr<Half>()[i]);
    default:
      return tensor.const_data_ptr<float>()[i];
  }
}

// The counterpart of Load. The small whole numbers stored in embeddings, 0 to 15, are exact in all
// three formats.
void Store(const Tensor& tensor, ssize_t i, float value) {
  switch (tensor.scalar_type()) {
    case ScalarType::BFloat16:
      tensor.mutable_data_ptr<BFloat16>()[i] = BFloat16(value);
      break;
    case ScalarType::Half:
      tensor.mutable_data_ptr<Half>()[i] = Half(value);
      break;
    default:
      tensor.mutable_data_ptr<float>()[i] = value;
  }
}

// Limits logits_dtype to the types that Store can write.
bool IsFloating(ScalarType type) {
  return type == ScalarType::Float || type == ScalarType::Half || type == ScalarType::BFloat16;
}

// ---- preprocessor ----

class Preprocessor final : public ReferenceProgram {
 public:
  // MakePreprocessor has checked that both values are at least 1, so dividing by hop_ is defined.
  Preprocessor(int64_t bins, int64_t hop) : bins_(bins), hop_(hop) {}

  Error execute(const MethodSpec& method, std::span<const EValue> inputs,
                MethodOutputs& outputs) override {
    if (method.name != "forward") return Error::NotImplemented;
    const Tensor samples = inputs[0].toTensor();
    // Rounds down, so a trailing partial hop is ignored: 400 samples with a hop of 160 give 2
    // frames and leave 80 samples unused.
    const int64_t frames = samples.numel() / hop_;
    const std::vector<int32_t> shape = {1, static_cast<int32_t>(bins_),
                                        static_cast<int32_t>(frames)};
    Result<Tensor> mel = outputs.add_tensor(ScalarType::Float, shape);
    if (!mel.ok()) return mel.error();
    const float* in = samples.const_data_ptr<float>();
    float* out = mel->mutable_data_ptr<float>();
    for (int64_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (int64_t i = 0; i < hop_; ++i) sum += in[f * hop_ + i];
      const float mean = sum / static_cast<float>(hop_);
      // The output is [1, bins, frames], so the frames of one bin lie side by side. Every bin of a
      // frame gets the same mean, which lets the model recover the level by averaging over the
      // bins.
      for (int64_t b = 0; b < bins_; ++b) out[b * frames + f] = mean;
    }
    return Error::Ok;
  }

 private:
  int64_t bins_;
  int64_t hop_;
};

Result<std::unique_ptr<ReferenceProgram>> MakePreprocessor(const ProgramSpec& spec) {
  int64_t bins = 128;
  int64_t hop = 160;
  for (const auto& [key, value] : spec.params.items()) {
    // Unknown keys map to null and are rejected together with non-integer values, so a misspelled
    // param fails at load instead of leaving the default in force.
    int64_t* target = key == "bins" ? &bins : key == "hop" ? &hop : nullptr;
    if (target == nullptr || !value.is_number_integer()) {
      return Invalid("voxtral_preprocessor", "unknown or malformed param \"" + key + "\"");
    }
    *target = value.get<int64_t>();
  }
  if (bins < 1 || bins > 1024 || hop < 1 || hop > 1 << 16) {
    return Invalid("voxtral_preprocessor", "a param is out of range");
  }
  auto it = spec.methods.find("forward");
  // Pins down the single rank 1 Float input that execute() reads without checking.
  if (it == spec.methods.end() || it->second->constant || it->second->inputs.size() != 1 ||
      it->second->inputs[0].dtype != ScalarType::Float || it->second->inputs[0].sizes.size() != 1) {
    return Invalid("voxtral_preprocessor", "forward must take Float samples [n]");
  }
  return std::unique_ptr<ReferenceProgram>(std::make_unique<Preprocessor>(bins, hop));
}

ETREF_REGISTER_PROGRAM("voxtral_preprocessor", MakePreprocessor);

// ---- model ----

struct Params {
  int64_t dim = 0;
  // Zero is out of range in MakeModel, so a program without an Int "vocab_size" constant is
  // rejected.
  int64_t vocab = 0;
  // Number of decoder steps between hearing a symbol and emitting it.
  int64_t delay = 6;
  // Turns a mean mel level into a token number: a mean of 0.5 at the default scale is symbol 128.
  double level_scale = 256.0;
  int64_t pad_token = 3;
  int64_t bos_token = 1;
  int64_t eos_token = 2;
  ScalarType logits_dtype = ScalarType::Float;
  int64_t logits_rank = 3;
  // With more than one row, only the last holds the real prediction.
  int64_t logits_rows = 1;
  bool zero_cost = false;
  ScalarType model_dtype = ScalarType::Float;  // of mel features and embeddings
};

// Stored as a float in slot 0 of an audio embedding row.
enum AudioKind : int32_t { kNone = 0, kSymbol = 1, kEnd = 2 };

// Passes audio levels and tokens through embeddings as plain digits, so that the decoder can check
// what it is fed. In each row, slot 0 is the audio kind, slots 1 to 5 the symbol's digits and
// slots 6 to 10 the token's digits. Audio rows leave the token slots at zero and token rows leave
// the audio slots at zero, so the elementwise sum of the two keeps both readable in TextDecoder.
class VoxtralModel final : public ReferenceProgram {
 public:
  explicit VoxtralModel(Params params) : p_(params) {}

  Error execute(const MethodSpec& method, std::span<const EValue> inputs,
                MethodOutputs& outputs) override {
    if (method.name == "encode_audio_chunk") return EncodeAudioChunk(inputs, outputs);
    if (method.name == "audio_encoder") return AudioEncoder(inputs, outputs);
    if (method.name == "token_embedding") return TokenEmbedding(inputs, outputs);
    if (method.name == "text_decoder") return TextDecoder(inputs, outputs);
    return Error::NotImplemented;
  }

 private:
  // Writes five base-16 digits, lowest first: 300 becomes 12, 2, 1, 0, 0. That covers 20 bits, or
  // values up to 1048575; higher bits are dropped.
  static void PutDigits(const Tensor& out, ssize_t base, ssize_t at, int64_t value) {
    for (int k = 0; k < 5; ++k)
      Store(out, base + at + k, static_cast<float>((value >> (4 * k)) & 15));
  }
  static int64_t GetDigits(const Tensor& in, ssize_t at) {
    int64_t value = 0;
    // Rounding to the nearest integer absorbs small float errors before the digits are joined
    // again.
    for (int k = 0; k < 5; ++k)
      value |= static_cast<int64_t>(std::lround(Load(in, at + k))) << (4 * k);
    return value;
  }

  // The symbol of mel frames [first, first + count) of batch 0, all bins.
  int64_t Symbol(const Tensor& mel, int64_t first, int64_t count) const {
    const int64_t bins = mel.size(1);
    const int64_t frames = mel.size(2);
    // Also keeps the division below from seeing a zero count.
    if (bins * count == 0 || mel.numel() < bins * frames) return 0;  // an empty batch
    double sum = 0.0;
    for (int64_t b = 0; b < bins; ++b) {
      for (int64_t f = first; f < first + count; ++f) sum += Load(mel, b * frames + f);
    }
    // The mean over bins and frames, scaled and rounded. Silence gives 0, and a level below zero
    // can give a negative symbol; PutAudio writes neither as a symbol.
    return std::llround(sum / static_cast<double>(bins * count) * p_.level_scale);
  }

  // An empty output (no audio rows) has no buffer: memset must not be handed its null pointer.
  static void Zero(const Tensor& out) {
    if (out.nbytes() > 0) std::memset(out.mutable_data_ptr(), 0, out.nbytes());
  }

  // Zeroes `out`, or in zero-cost mode only its first kSlots values of each row when the
  // buffer is the one zeroed last time (`*last`), since nothing else is ever written.
  void Clear(const Tensor& out, const void** last) const {
    // The short path relies on the rest of the buffer still being zero from an earlier full clear.
    // A new buffer address or poisoned outputs break that assumption, so both force a full clear.
    if (!p_.zero_cost || out.const_data_ptr() != *last || poison_outputs()) {
      Zero(out);
    } else {
      const size_t row = static_cast<size_t>(p_.dim) * out.element_size();
      auto* bytes = static_cast<uint8_t*>(out.mutable_data_ptr());
      for (size_t at = 0; at < out.nbytes(); at += row) {
        std::memset(bytes + at, 0, static_cast<size_t>(kSlots) * out.element_size());
      }
    }
    *last = out.const_data_ptr();
  }

  // Expects a row that is already zeroed, because the digit slots are written only for a real
  // symbol. Symbols too large for five digits are capped at 1048575 rather than wrapped.
  void PutAudio(const Tensor& out, ssize_t base, int64_t symbol) const {
    const int32_t kind = symbol == kEndSymbol ? kEnd : symbol > 0 ? kSymbol : kNone;
    Store(out, base, static_cast<float>(kind));
    if (kind == kSymbol) PutDigits(out, base, 1, std::min<int64_t>(symbol, (1 << 20) - 1));
  }

  // Allocates [1, rows, dim] in the model's type. The contents are not set here, so each caller
  // clears the tensor before writing its slots.
  Result<Tensor> Embedding(MethodOutputs& outputs, int32_t rows) {
    const std::vector<int32_t> shape = {1, rows, static_cast<int32_t>(p_.dim)};
    return outputs.add_tensor(p_.model_dtype, shape);
  }

  // Streaming encoder: folds a whole chunk into one embedding row and checks that chunks arrive in
  // order. Two mel frames make one position, so 8 frames need 4 positions.
  Error EncodeAudioChunk(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const Tensor mel = inputs[0].toTensor();
    const Tensor positions = inputs[1].toTensor();
    const int64_t* pos = positions.const_data_ptr<int64_t>();
    const int64_t count = positions.numel();
    if (count != mel.size(2) / 2 || count < 1) {
      ET_LOG(Error, "encode_audio_chunk: %lld positions for %lld mel frames",
             static_cast<long long>(count), static_cast<long long>(mel.size(2)));
      return Error::InvalidArgument;
    }
    for (int64_t j = 0; j < count; ++j) {
      // Positions must rise by one, starting either at 0, which begins a new stream, or where the
      // last chunk ended. After positions 0 to 3, the next chunk starts at 4 or 0.
      if (pos[j] != pos[0] + j || (pos[0] != 0 && pos[0] != next_encoder_position_)) {
        ET_LOG(Error, "encode_audio_chunk: positions start at %lld, expected 0 or %lld",
               static_cast<long long>(pos[0]), static_cast<long long>(next_encoder_position_));
        return Error::InvalidArgument;
      }
    }
    // Reached only by accepted chunks, so a rejected one leaves the expected position as it was.
    next_encoder_position_ = pos[0] + count;
    Result<Tensor> out = Embedding(outputs, 1);
    if (!out.ok()) return out.error();
    Clear(*out, &last_audio_);
    PutAudio(*out, 0, Symbol(mel, 0, mel.size(2)));
    return Error::Ok;
  }

  // Offline encoder: one row for every two mel frames, with no position tracking. An odd last
  // frame is left out, so 7 frames give 3 rows.
  Error AudioEncoder(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const Tensor mel = inputs[0].toTensor();
    const int64_t rows = mel.size(2) / 2;
    Result<Tensor> out = Embedding(outputs, static_cast<int32_t>(rows));
    if (!out.ok()) return out.error();
    Zero(*out);
    for (int64_t r = 0; r < rows; ++r) PutAudio(*out, r * p_.dim, Symbol(mel, 2 * r, 2));
    return Error::Ok;
  }

  // Encodes only the first token of the input, in the slots that TextDecoder reads back as the fed
  // token. A negative token is written as 0.
  Error TokenEmbedding(std::span<const EValue> inputs, MethodOutputs& outputs) {
    if (inputs[0].toTensor().numel() < 1) return Error::InvalidArgument;
    const int64_t token = inputs[0].toTensor().const_data_ptr<int64_t>()[0];
    Result<Tensor> out = Embedding(outputs, 1);
    if (!out.ok()) return out.error();
    Clear(*out, &last_token_embedding_);
    PutDigits(*out, 0, 6, token < 0 ? 0 : token);
    return Error::Ok;
  }

  // One decoding step. It checks that the caller moves forward by one position and feeds back the
  // token produced last, records what was heard, and emits the symbol heard delay steps earlier as
  // one-hot logits.
  Error TextDecoder(std::span<const EValue> inputs, MethodOutputs& outputs) {
    const Tensor embedding = inputs[0].toTensor();
    if (embedding.numel() < kSlots || inputs[1].toTensor().numel() < 1) {
      ET_LOG(Error, "text_decoder: embedding or position too small");
      return Error::InvalidArgument;
    }
    const int64_t position = inputs[1].toTensor().const_data_ptr<int64_t>()[0];
    // Position 0 is accepted at any time and restarts decoding; any other value must directly
    // follow the last accepted step.
    if (position != 0 && position != next_position_) {
      ET_LOG(Error, "text_decoder: position %lld, expected 0 or %lld",
             static_cast<long long>(position), static_cast<long long>(next_position_));
      return Error::InvalidArgument;
    }
    if (position == 0) {
      heard_.clear();
      // A fresh sequence has no earlier output, so the first token fed must be the beginning
      // token.
      last_token_ = p_.bos_token;
    }
    // An embedding without the token part reads as 0 here, so forgetting to add it is caught
    // whenever the expected token is not 0.
    const int64_t fed = GetDigits(embedding, 6);
    if (fed != last_token_) {
      ET_LOG(Error, "text_decoder: fed token %lld at position %lld, expected %lld",
             static_cast<long long>(fed), static_cast<long long>(position),
             static_cast<long long>(last_token_));
      return Error::InvalidArgument;
    }
    const auto kind = static_cast<int32_t>(std::lround(Load(embedding, 0)));
    // Appended only after the checks pass, so heard_ gains one entry per accepted step. Silence is
    // recorded as 0 to keep the step count aligned with the delay.
    heard_.push_back(kind == kEnd ? kEndSymbol : kind == kSymbol ? GetDigits(embedding, 1) : 0);
    int64_t token = p_.pad_token;
    // With a delay of 6, the first six steps give a negative index and emit padding; the seventh
    // has 7 entries, so 7 - 1 - 6 = 0 picks the first one heard.
    const int64_t index = static_cast<int64_t>(heard_.size()) - 1 - p_.delay;
    if (index >= 0) {
      const int64_t symbol = heard_[static_cast<size_t>(index)];
      token = symbol == kEndSymbol ? p_.eos_token : symbol > 0 ? symbol : p_.pad_token;
    }
    // Clamp before saving: last_token_ must equal the index set in the logits, or a caller that
    // feeds back the highest-scoring token would be refused on the next step.
    token = std::min<int64_t>(token, p_.vocab - 1);
    next_position_ = position + 1;
    last_token_ = token;
    return WriteLogits(outputs, token);
  }

  // Writes one-hot rows, with 1 at the chosen index and 0 elsewhere. In zero-cost mode it touches
  // only the entries that change from one step to the next.
  Error WriteLogits(MethodOutputs& outputs, int64_t token) {
    const auto v = static_cast<int32_t>(p_.vocab);
    const auto rows = static_cast<int32_t>(p_.logits_rows);
    std::vector<int32_t> shape;
    if (p_.logits_rank == 2) {
      shape = {rows, v};
    } else {
      shape = {1, rows, v};
    }
    Result<Tensor> out = outputs.add_tensor(p_.logits_dtype, shape);
    if (!out.ok()) return out.error();
    // With 3 rows, token 9 and a vocabulary of 10, the rows point at 0, 1 and 9.
    std::vector<int64_t> hot(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) {
      // Earlier rows point elsewhere, so a runner that reads the wrong row decodes garbage.
      hot[static_cast<size_t>(r)] = r + 1 == rows ? token : (token + 1 + r) % p_.vocab;
    }
    // Patching works only if the buffer still holds the previous one-hot rows, so a new address,
    // poisoned outputs or a different row count means starting from zeros.
    const bool rewrite_all = !p_.zero_cost || out->const_data_ptr() != last_logits_ ||
                             poison_outputs() || last_hot_.size() != hot.size();
    if (rewrite_all) {
      Zero(*out);
    } else {
      // Erase the old ones before setting the new ones: when a row keeps its index, the reverse
      // order would leave it all zeros.
      for (size_t r = 0; r < last_hot_.size(); ++r) {
        Store(*out, static_cast<ssize_t>(r) * v + last_hot_[r], 0.0f);
      }
    }
    for (size_t r = 0; r < hot.size(); ++r) Store(*out, static_cast<ssize_t>(r) * v + hot[r], 1.0f);
    // Remember both the buffer and its set positions, as the next call needs the pair to undo this
    // one.
    last_logits_ = out->const_data_ptr();
    last_hot_ = std::move(hot);
    return Error::Ok;
  }

  Params p_;
  int64_t next_encoder_position_ = 0;
  int64_t next_position_ = 0;
  // The token that the next step must feed back.
  int64_t last_token_ = 0;
  // One entry per accepted decoder step since position 0: a symbol, the end marker, or 0 for
  // silence.
  std::vector<int64_t> heard_;
  const void* last_logits_ = nullptr;
  // This and the other saved buffer addresses are only compared, not read through, so they may
  // outlive their tensors.
  const void* last_audio_ = nullptr;
  const void* last_token_embedding_ = nullptr;
  std::vector<int64_t> last_hot_;
};

// Returns null when the method is absent or is not an Int constant, and the caller then keeps its
// default. The result points into the spec's data and is not a copy.
const ConstantSpec* IntConstant(const ProgramSpec& spec, const char* name) {
  auto it = spec.methods.find(name);
  if (it == spec.methods.end() || !it->second->constant ||
      it->second->constant->kind != ConstantSpec::Kind::Int) {
    return nullptr;
  }
  return &*it->second->constant;
}

// The declared inputs of `name`, when declared: element types in `allowed` and the given rank.
bool DeclaredAs(
    const ProgramSpec& spec, const char* name,
    std::initializer_list<std::pair<std::initializer_list<ScalarType>, size_t>> allowed) {
  auto it = spec.methods.find(name);
  // An undeclared method counts as fitting, so a program may offer just the streaming or just the
  // offline encoder.
  if (it == spec.methods.end()) return true;
  const MethodSpec& method = *it->second;
  // A constant under a kernel's name is refused, since it has no inputs to run on.
  if (method.constant || method.inputs.size() != allowed.size()) return false;
  size_t i = 0;
  for (const auto& [types, rank] : allowed) {
    const InputSpec& input = method.inputs[i++];
    if (input.tag != executorch::runtime::Tag::Tensor || input.sizes.size() != rank) return false;
    if (std::find(types.begin(), types.end(), input.dtype) == types.end()) return false;
  }
  return true;
}

// Builds the model in stages: constants and params override the defaults, ranges are checked, then
// the declared methods. execute() relies on these checks and indexes its inputs without repeating
// them.
Result<std::unique_ptr<ReferenceProgram>> MakeModel(const ProgramSpec& spec) {
  constexpr const char* kKind = "voxtral_realtime";
  Params params;
  if (const ConstantSpec* c = IntConstant(spec, "dim")) params.dim = c->int_value;
  if (const ConstantSpec* c = IntConstant(spec, "vocab_size")) params.vocab = c->int_value;
  if (const ConstantSpec* c = IntConstant(spec, "delay_tokens")) params.delay = c->int_value;
  for (const auto& [key, value] : spec.params.items()) {
    if (key == "level_scale") {
      if (!value.is_number()) return Invalid(kKind, "level_scale must be a number");
      params.level_scale = value.get<double>();
    } else if (key == "logits_dtype") {
      std::optional<ScalarType> type =
          value.is_string() ? scalar_type_from_name(value.get<std::string>()) : std::nullopt;
      if (!type || !IsFloating(*type)) return Invalid(kKind, "logits_dtype must be a float type");
      params.logits_dtype = *type;
    } else if (key == "zero_cost") {
      if (!value.is_boolean()) return Invalid(kKind, "zero_cost must be a boolean");
      params.zero_cost = value.get<bool>();
    } else {
      int64_t* target = key == "pad_token"     ? &params.pad_token
                        : key == "bos_token"   ? &params.bos_token
                        : key == "eos_token"   ? &params.eos_token
                        : key == "logits_rank" ? &params.logits_rank
                        : key == "logits_rows" ? &params.logits_rows
                                               : nullptr;
      // Reject the key before testing the value's type, so that an unknown name is reported as
      // such.
      if (target == nullptr) return Invalid(kKind, "unknown param \"" + key + "\"");
      if (!value.is_number_integer())
        return Invalid(kKind, "param \"" + key + "\" must be an integer");
      *target = value.get<int64_t>();
    }
  }
  // The vocabulary limit of 1 << 20 matches the five digits of an embedding, so every valid token
  // survives the round trip. A rank 2 output is allowed only with a single row.
  if (params.dim < kSlots || params.dim > 1 << 16 || params.vocab < 1 || params.vocab > 1 << 20 ||
      params.delay < 0 || params.delay > 1 << 16 || !std::isfinite(params.level_scale) ||
      params.logits_rows < 1 || params.logits_rows > 8 ||
      (params.logits_rank != 2 && params.logits_rank != 3) ||
      (params.logits_rank == 2 && params.logits_rows != 1)) {
    return Invalid(kKind, "a constant or param is out of range");
  }
  const ScalarType F = ScalarType::Float, B = ScalarType::BFloat16, L = ScalarType::Long;
  if (!DeclaredAs(spec, "encode_audio_chunk", {{{F, B}, 3}, {{L}, 1}}) ||
      !DeclaredAs(spec, "audio_encoder", {{{F, B}, 3}}) ||
      !DeclaredAs(spec, "token_embedding", {{{L}, 2}}) ||
      !DeclaredAs(spec, "text_decoder", {{{F, B}, 3}, {{L}, 1}})) {
    return Invalid(kKind, "a method's declared inputs do not fit the program");
  }
  // Runs after DeclaredAs, which guarantees that inputs[0] exists for these methods. If their
  // types differ, the last declared name in this list decides the type of the embeddings.
  for (const char* name : {"text_decoder", "encode_audio_chunk", "audio_encoder"}) {
    auto it = spec.methods.find(name);
    if (it != spec.methods.end()) params.model_dtype = it->second->inputs[0].dtype;
  }
  // Fails at load for a method that execute() could only answer with NotImplemented; constants
  // need no kernel and pass.
  for (const auto& [name, method] : spec.methods) {
    if (!method->constant && name != "encode_audio_chunk" && name != "audio_encoder" &&
        name != "token_embedding" && name != "text_decoder") {
      return Invalid(kKind, "no kernel for method \"" + name + "\"");
    }
  }
  return std::unique_ptr<ReferenceProgram>(std::make_unique<VoxtralModel>(params));
}

ETREF_REGISTER_PROGRAM("voxtral_realtime", MakeModel);

}  // namespace
}  // namespace etref::voxtral
