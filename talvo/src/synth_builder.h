#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comp.h"
#include "config.h"
#include "preprocess/normalize.h"
#include "synth.h"
#include "synth_options.h"
#include "tok/tokenizer.h"

namespace talvo::synth {

// Everything a synthesiser needs, gathered before `build` loads the checkpoint. Belongs to one
// thread; `build` consumes it, and nothing of a failed build survives.
class SynthBuilder {
 public:
  static SynthBuilder New(TTSConfig config, std::string weights, preprocess::Normalize normalize);

  // The tokenizer to hand to the model (replacing an earlier one); first choice.
  SynthBuilder& tokenizer(std::unique_ptr<tok::Tokenizer> tokenizer);
  // A tokenizer.json to open when no tokenizer was given.
  SynthBuilder& tokenizer_file(std::string path);

  // Loads the model, its conditioners, voice encoder and baked-in voices, refuses a checkpoint
  // with tensors nobody read, and registers the voices and condition values.
  Result<Synth> build() &&;

  DeviceKind device = DeviceKind::kAuto;
  std::optional<Quant> quant;
  float temperature = 0.3f;
  std::uint64_t seed = 4242424242424242ULL;
  std::uint64_t max_chunk_tokens = 50;
  std::optional<float> cfg_coef;
  std::optional<float> eos_threshold;  // replaces the configuration's
  std::optional<std::string> default_voice;
  std::vector<std::pair<std::string, std::string>> voice_files;  // (name, path), in order
  std::map<std::string, std::string> conditions;
  std::vector<comp::ModuleConfig> modules;

 private:
  SynthBuilder(TTSConfig config, std::string weights, preprocess::Normalize normalize)
      : config_(std::move(config)), weights_(std::move(weights)), normalize_(normalize) {}

  // The given tokenizer, else the opened file, else the no-tokenizer error.
  Result<std::unique_ptr<tok::Tokenizer>> take_tokenizer();
  Result<Synth> build_cpu();

  TTSConfig config_;
  std::string weights_;
  preprocess::Normalize normalize_;
  std::unique_ptr<tok::Tokenizer> tokenizer_;
  std::optional<std::string> tokenizer_file_;
};

}  // namespace talvo::synth
