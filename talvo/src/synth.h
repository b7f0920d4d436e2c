#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conditioners.h"
#include "config.h"
#include "preprocess/normalize.h"
#include "session.h"
#include "stream_control.h"
#include "synth_options.h"
#include "tensor/tensor.h"
#include "tts_model.h"

// The synthesiser: a loaded model with its voices, defaults and primed-state cache, and the
// interface through which callers speak texts without knowing the weight type.
namespace talvo::synth {

// A registered voice; tensors are held in the weight type's element type.
struct Voice {
  tensor::Tensor prompt;                      // [1, T, D]
  std::optional<tensor::Tensor> null_prompt;  // the guidance null branch's prompt
  std::optional<tensor::Tensor> conditions;   // baked-in voices only
};

// A voice run through the model, sized to its prompt: copied from, never advanced.
struct Primed {
  TTSState state;
  std::optional<TTSState> null_state;
};

// Primed states by (voice name, guidance). Its lock is held only for one lookup, insertion or
// removal, never while the model runs.
class PrimedCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  std::optional<Primed> find(const std::string& name, bool guidance) const;
  // Empties the cache first when it already holds kCapacity entries; replaces the same key.
  void insert(std::string name, bool guidance, Primed primed);
  // Drops both guidance entries of `name`.
  void forget(std::string_view name);
  void clear();
  std::size_t size() const;
  bool contains(const std::string& name, bool guidance) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, bool>, Primed> entries_;  // guarded by mu_
};

// The synthesiser's interface. Registration and set_conditions change it and need exclusive
// access, which the owner provides; every other operation may run on several threads at once.
class SynthApi {
 public:
  virtual ~SynthApi() = default;
  virtual std::uint32_t sample_rate() const = 0;
  virtual const TTSConfig& config() const = 0;
  virtual preprocess::Normalize normalization() const = 0;
  virtual std::string device_name() const = 0;
  virtual std::vector<std::string> voices() const = 0;
  virtual std::span<const std::string> languages() const = 0;
  virtual std::optional<std::string> default_voice() const = 0;
  virtual bool supports_voice_cloning() const = 0;
  virtual std::uint32_t voice_prompt_sample_rate() const = 0;
  virtual Result<void> add_voice_file(const std::string& name, const std::string& path) = 0;
  virtual Result<void> add_voice_catalog(const std::string& path) = 0;
  virtual Result<void> add_voice_from_pcm(const std::string& name,
                                          std::span<const float> samples) = 0;
  virtual Result<void> add_voice_from_embedding(
      const std::string& name, std::span<const float> values, std::size_t frames, std::size_t dim,
      std::optional<std::span<const float>> null_values) = 0;
  virtual Result<void> add_voice_from_latents(const std::string& name,
                                              std::span<const float> values, std::size_t channels,
                                              std::size_t frames) = 0;
  virtual Result<void> set_conditions(const std::map<std::string, std::string>& values) = 0;
  virtual Result<std::vector<float>> say(std::string_view text) const = 0;
  virtual Result<std::vector<float>> say_with(std::string_view text,
                                              const SpeechOptions& options) const = 0;
  virtual Result<stream_control::SpeechStream> stream(std::string_view text) const = 0;
  virtual Result<std::unique_ptr<SessionApi>> session_default(
      const SpeechOptions& options) const = 0;
  virtual Result<std::unique_ptr<SessionApi>> session(const SpeechOptions& options,
                                                      std::uint64_t budget) const = 0;
  virtual Result<stream_control::SpeechStream> stream_with(std::string_view text,
                                                           const SpeechOptions& options) const = 0;
  virtual Result<stream_control::SpeechStream> stream_with_rng(
      std::string_view text, const SpeechOptions& options, std::unique_ptr<Rng> noise) const = 0;
  virtual std::optional<Quant> quant() const = 0;
};

// The built synthesiser, owned by one caller.
using Synth = std::unique_ptr<SynthApi>;

// The synthesiser of one weight type. Made by SynthBuilder::build; tests assemble one by hand.
class SynthOf final : public SynthApi {
 public:
  TTSConfig config_;
  Defaults defaults;
  Conditioners conditioners;
  std::optional<MimiEnc> voice_encoder;
  std::optional<tensor::Tensor> conditioning;  // the sum of the condition values last set
  preprocess::Normalize normalize;
  std::shared_ptr<const TTSModel> model;
  std::map<std::string, Voice> voices_;  // byte-wise name order
  mutable PrimedCache primed;
  bool inline_ = false;  // one thread generates and decodes (Metal)
  std::optional<Quant> quant_;

  // No voice (no name and no default voice), the registered voice, or the unknown-voice error.
  Result<std::optional<std::pair<std::string, const Voice*>>> voice_for(
      const std::optional<std::string>& name) const;
  // A session primed with the resolved voice at a budget of `max_seq_len` positions.
  Result<SessionOf> session_at(const Resolved& options, std::uint64_t max_seq_len) const;
  void forget_primed(std::string_view name) const { primed.forget(name); }
  Result<TTSState> unprompted_state(std::uint64_t budget) const;
  static Result<TTSState> grow(const TTSState& state, std::uint64_t budget);
  // Inserts a registered voice after converting it and dropping the name's primed states.
  Result<void> register_voice(const std::string& name, Voice voice);

  std::uint32_t sample_rate() const override;
  const TTSConfig& config() const override { return config_; }
  preprocess::Normalize normalization() const override { return normalize; }
  std::string device_name() const override { return "cpu"; }
  std::vector<std::string> voices() const override;
  std::span<const std::string> languages() const override { return config_.languages; }
  std::optional<std::string> default_voice() const override {
    return synth::default_voice(defaults, voices_);
  }
  bool supports_voice_cloning() const override;
  std::uint32_t voice_prompt_sample_rate() const override;
  Result<void> add_voice_file(const std::string& name, const std::string& path) override;
  Result<void> add_voice_catalog(const std::string& path) override;
  Result<void> add_voice_from_pcm(const std::string& name, std::span<const float> samples) override;
  Result<void> add_voice_from_embedding(const std::string& name, std::span<const float> values,
                                        std::size_t frames, std::size_t dim,
                                        std::optional<std::span<const float>> null_values) override;
  Result<void> add_voice_from_latents(const std::string& name, std::span<const float> values,
                                      std::size_t channels, std::size_t frames) override;
  Result<void> set_conditions(const std::map<std::string, std::string>& values) override;
  Result<std::vector<float>> say(std::string_view text) const override;
  Result<std::vector<float>> say_with(std::string_view text,
                                      const SpeechOptions& options) const override;
  Result<stream_control::SpeechStream> stream(std::string_view text) const override;
  Result<std::unique_ptr<SessionApi>> session_default(const SpeechOptions& options) const override;
  Result<std::unique_ptr<SessionApi>> session(const SpeechOptions& options,
                                              std::uint64_t budget) const override;
  Result<stream_control::SpeechStream> stream_with(std::string_view text,
                                                   const SpeechOptions& options) const override;
  Result<stream_control::SpeechStream> stream_with_rng(std::string_view text,
                                                       const SpeechOptions& options,
                                                       std::unique_ptr<Rng> noise) const override;
  std::optional<Quant> quant() const override { return quant_; }

 private:
  // Positions a voice prompt of `frames` frames fills: one more with an audio sink.
  std::uint64_t voice_positions(std::uint64_t frames) const;
  // P of the budgets: 512, or the voice's prompt positions when more.
  Result<std::uint64_t> prompt_budget(
      const std::optional<std::pair<std::string, const Voice*>>& voice) const;
  Result<void> refuse_if_baked_in() const;
};

}  // namespace talvo::synth
