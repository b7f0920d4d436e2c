/*
 * Turns the gathered settings and a checkpoint path into a ready synthesiser. The device is
 * settled first; on the CPU the model, voice encoder, baked-in voices and conditioners are then
 * read through one root view of the weight store, which is asked for unread tensors only
 * afterwards. The loaded parts move into a SynthOf, and its own methods take the condition values
 * and voice files. The first failure returns at once, and whatever was built so far goes with its
 * owners.
 */
#include "synth_builder.h"

#include <filesystem>
#include <system_error>

#include "loader.h"
#include "log.h"
#include "tensor/device.h"
#include "tok/tok.h"

namespace talvo::synth {

namespace {

base::Unexpected<error::Error> Converted(tensor::Error e) {
  return base::Unexpected(error::Error::from(std::move(e)));
}

}  // namespace

// The constructor is private, so a builder starts here with its configuration, weights path and
// normalization already set.
SynthBuilder SynthBuilder::New(TTSConfig config, std::string weights,
                               preprocess::Normalize normalize) {
  return SynthBuilder(std::move(config), std::move(weights), normalize);
}

SynthBuilder& SynthBuilder::tokenizer(std::unique_ptr<tok::Tokenizer> tokenizer) {
  tokenizer_.reset();
  tokenizer_ = std::move(tokenizer);
  return *this;
}

SynthBuilder& SynthBuilder::tokenizer_file(std::string path) {
  tokenizer_file_ = std::move(path);
  return *this;
}

Result<std::unique_ptr<tok::Tokenizer>> SynthBuilder::take_tokenizer() {
  // Moving out leaves the member null, so a second call would fall through to the file or the
  // error. When both sources are set, the file is not opened.
  if (tokenizer_) return std::move(tokenizer_);
  if (tokenizer_file_) {
    auto tok = tok::Tok::open(*tokenizer_file_);
    if (!tok) return Converted(std::move(tok).error());
    return std::unique_ptr<tok::Tokenizer>(std::make_unique<tok::Tok>(std::move(*tok)));
  }
  return base::Unexpected(error::Error::unsupported(
      "no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none was "
      "passed to SynthBuilder::tokenizer or SynthBuilder::tokenizer_file."));
}

Result<Synth> SynthBuilder::build() && {
  // Logged before the device and the weights are checked, so the warning appears even when the
  // build fails later.
  if (auto warning = normalize_.language_warning(config_.languages)) {
    const log::Field fields[] = {{"message", *warning}};
    log::emit(log::Level::kWarn, "talvo::synth", *warning, fields);
  }
  // Auto takes the GPU only where this build has one.
  DeviceKind device_kind = device;
  if (device_kind == DeviceKind::kAuto) {
    // A set quant keeps Auto on the CPU even where Metal is built in. An explicit Metal choice is
    // not redirected, so together with quant it meets the refusal in check_device.
    device_kind = !quant && metal_built_in() ? DeviceKind::kMetal : DeviceKind::kCpu;
  }
  if (auto r = check_device(quant, device_kind); !r) return base::Unexpected(std::move(r).error());
  if (device_kind == DeviceKind::kMetal) {
    // The bf16 Metal weight type needs the GPU back end, which this build lacks: opening the
    // device fails with the tensor library's error.
    auto metal = tensor::Device::Metal(0);
    if (!metal) return Converted(std::move(metal).error());
    return base::Unexpected(error::Error::unsupported("the Metal weight type is not built in"));
  }
  return build_cpu();
}

Result<Synth> SynthBuilder::build_cpu() {
  std::error_code ec;
  // The error_code overload answers false where the other would throw, so a missing path, a
  // directory and a failed status query all end in the same not-found error.
  if (!std::filesystem::is_regular_file(weights_, ec)) {
    return base::Unexpected(error::Error::not_found("weights file not found: " + weights_));
  }
  TTSConfig config = config_;
  // Resolved before the weights are loaded, so a missing tokenizer costs no checkpoint read.
  auto tokenizer = take_tokenizer();
  if (!tokenizer) return base::Unexpected(std::move(tokenizer).error());
  auto store = loader::load_weights(weights_);
  if (!store) return base::Unexpected(std::move(store).error());
  const tensor::WeightView root(*store);

  std::map<std::string, std::string> model_conditions = conditions;
  if (!config.voices.empty()) {
    // Map insertion keeps keys already present, so the caller's values win over the first voice's:
    // a caller's num_speakers of "2" stays "2" when the voice says "1".
    model_conditions.insert(config.voices.front().conditions.begin(),
                            config.voices.front().conditions.end());
  }
  std::optional<tensor::GgmlType> weight_type;
  if (quant) weight_type = ggml_type(*quant);
  auto model = TTSModel::load(root, std::shared_ptr<const tok::Tokenizer>(std::move(*tokenizer)),
                              config, model_conditions, weight_type);
  if (!model) return Converted(std::move(model).error());
  // Has to happen here, while the model is still a mutable local; below it becomes shared and
  // const.
  if (eos_threshold) model->eos_threshold = *eos_threshold;

  std::optional<MimiEnc> encoder;
  // A checkpoint without an encoder still builds and leaves the optional empty; one that is
  // present but fails to load ends the build.
  if (MimiEnc::present(root, config)) {
    auto e = MimiEnc::load(root, config);
    if (!e) return Converted(std::move(e).error());
    encoder = std::move(*e);
  }
  auto baked = loader::load_config_voices(root, config, model->speaker_proj);
  if (!baked) return base::Unexpected(std::move(baked).error());
  auto conditioners =
      Conditioners::load(root.push("flow_lm.condition_provider.conditioners"), config);
  if (!conditioners) return Converted(std::move(conditioners).error());
  // After every read of the build: the store counts them all.
  if (auto r = (*store)->check_unread(loader::is_unused_by_tts_model); !r) {
    return Converted(std::move(r).error());
  }

  auto synth = std::make_unique<SynthOf>();
  synth->model = std::make_shared<const TTSModel>(std::move(*model));
  // Every loader above reads the local config, so this move must stay below them.
  synth->config_ = std::move(config);
  synth->defaults = Defaults{modules, default_voice, cfg_coef, seed, max_chunk_tokens, temperature};
  synth->conditioners = std::move(*conditioners);
  synth->voice_encoder = std::move(encoder);
  synth->normalize = normalize_;
  synth->inline_ = false;
  synth->quant_ = quant;
  for (auto& [name, embedding] : *baked) {
    auto prompt = embedding.to_dtype(tensor::DType::kF32);
    if (!prompt) return Converted(std::move(prompt).error());
    // Stored directly, because add_voice_file refuses a checkpoint that has baked-in voices.
    synth->voices_.insert_or_assign(name, Voice{std::move(*prompt), std::nullopt, std::nullopt});
  }
  if (auto r = synth->set_conditions(conditions); !r) return base::Unexpected(std::move(r).error());
  for (const auto& [name, path] : voice_files) {
    if (auto r = synth->add_voice_file(name, path); !r)
      return base::Unexpected(std::move(r).error());
  }
  // Checked last so that the default may name a voice that came from voice_files. An unset default
  // passes.
  if (default_voice && !synth->voices_.contains(*default_voice)) {
    return base::Unexpected(
        error::Error(error::Error::UnknownVoice{*default_voice, synth->voices()}));
  }
  return Synth(std::move(synth));
}

}  // namespace talvo::synth
