#pragma once

#include <optional>

#include "base/expected.h"
#include "config.h"
#include "error.h"
#include "loader.h"
#include "mimi.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo {

// The voice encoder: the codec's encoder and the speaker projection, turning a recording into
// a voice embedding [1, T, d_model] for voice cloning.
struct MimiEnc {
  loader::SpeakerProj proj;
  MimiEncoder encoder;

  // The encoder's codec: speaker_mimi.mimi when configured, else mimi; its GELU resolved by
  // the model-id rule.
  static MimiConfig encoder_config(const TTSConfig& config);
  // The weight-name prefix of the encoder: speaker_mimi.prefix, else "mimi".
  static std::string encoder_prefix(const TTSConfig& config);
  // Whether the checkpoint carries an encoder ("{prefix}.encoder.model.0.conv.weight").
  static bool present(const tensor::WeightView& root, const TTSConfig& config);

  static tensor::Result<MimiEnc> load(const tensor::WeightView& root, const TTSConfig& config);
  // pcm [1, 1, n] at the codec's sample rate → [1, T, d_model].
  base::Expected<tensor::Tensor, error::Error> encode_audio(const tensor::Tensor& pcm) const;
};

}  // namespace talvo
