#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "config.h"
#include "error.h"
#include "linear.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo::loader {

template <typename T>
using Result = base::Expected<T, error::Error>;

// Opens a checkpoint (GGUF when the extension is exactly "gguf", else safetensors) under
// remap_key. The store's read marks then say which tensors no loader used.
Result<std::shared_ptr<tensor::WeightStore>> load_weights(const std::string& path);

// Drops training-only tensors (nothing) and renames checkpoint names to the model's.
std::optional<std::string> remap_key(std::string_view name);
// Tensors that may stay unread after a build (the voice encoder, the quantizer's codebooks).
bool is_unused_by_tts_model(std::string_view name);

// The most frames a voice prompt may hold: the frames the model generates in one chunk at most
// (its native frame budget). Every session primes the whole prompt and holds it in its KV
// budget, so a longer voice is refused where it is loaded, before anything is sized by it.
inline constexpr std::size_t kMaxVoiceFrames = 4096;
// " {frames} frames, more than the 4096 a voice prompt may hold" for a voice of more than
// kMaxVoiceFrames frames, to follow "… has"; nothing for one within the bound.
std::optional<std::string> too_many_voice_frames(std::size_t frames);

// The speaker projection: latents of the voice encoder's codec [.., ch] to [.., d_model].
using SpeakerProj = Linear;

// Absent when the checkpoint has no "flow_lm.speaker_proj_weight".
Result<std::optional<SpeakerProj>> load_speaker_proj(const tensor::WeightView& view,
                                                     const TTSConfig& config);

// The first 8 + N bytes' header text of a safetensors file (N at most 100 MiB).
Result<std::string> read_safetensors_header(const std::string& path);
// Refuses a header whose "__metadata__"."model_ext" string is not one of `allowed`.
Result<void> check_model_ext(std::string_view header, std::string_view what,
                             const std::vector<std::string>& allowed);
// latents [1, ch, T] → voice embedding [1, T, d_model].
Result<tensor::Tensor> project_latents(const tensor::Tensor& latents, std::string_view what,
                                       const std::optional<SpeakerProj>& projection);
// A voice file: "emb" (an embedding), else "speaker_wavs" (latents to project), else its one
// tensor. Returns [1, T, D]; more than kMaxVoiceFrames frames are refused before they are read.
Result<tensor::Tensor> load_voice_emb(const std::string& path,
                                      const std::optional<std::vector<std::string>>& allowed,
                                      const std::optional<SpeakerProj>& projection);
// The configuration's baked-in voices, in order, as (name, embedding); a voice of more than
// kMaxVoiceFrames frames is refused before it is read.
Result<std::vector<std::pair<std::string, tensor::Tensor>>> load_config_voices(
    const tensor::WeightView& view, const TTSConfig& config,
    const std::optional<SpeakerProj>& projection);
// A JSON-lines catalogue of {"name", "path"} entries; paths resolve against its directory.
Result<std::vector<std::pair<std::string, std::string>>> read_voice_catalog(
    const std::string& path);

}  // namespace talvo::loader
