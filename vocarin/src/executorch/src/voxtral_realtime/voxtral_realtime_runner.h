#pragma once

// The Voxtral Realtime runner: the model program, its log-mel preprocessor and the tokenizer,
// the model's constants, and the streaming sessions that turn 16 kHz audio into text one token
// per step of audio. Failures are thrown as std::runtime_error.
//
// Threads: none inside. A runner is built on one thread; afterwards its programs may be run by
// one session (or one offline transcription) at a time, because every method's outputs live
// in its module until the method runs again and the decoder keeps the context of earlier
// positions itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "executorch/extension/llm/sampler/sampler.h"
#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "pytorch/tokenizers/tokenizer.h"

namespace voxtral_realtime {

// Receives the tokenizer's text of each decoded token (possibly a partial UTF-8 sequence).
using TokenTextCallback = std::function<void(const std::string&)>;

struct StreamingTranscribeConfig {
  float temperature = 0.0f;  // 0: each token is the arg-max of the logits
};

struct OfflineTranscribeConfig {
  int32_t max_tail_tokens = 0;  // decoding positions allowed after the last audio position
  float temperature = 0.0f;
};

class VoxtralRealtimeRunner;

// One live stream. Audio is pushed in pieces of any length; every step that the buffered
// audio makes possible runs inside the call that made it possible, and the text of each token
// reaches the callback before that call returns. Used by one thread at a time; the runner
// must outlive it.
class StreamingSession {
 public:
  StreamingSession(const StreamingSession&) = delete;
  StreamingSession& operator=(const StreamingSession&) = delete;

  // Appends `count` samples, runs every step now possible and returns the tokens decoded.
  // Once the session can never step again (end token decoded, or the decoder's position
  // limit reached), audio is dropped instead of buffered.
  int32_t feed_audio(const float* samples, int64_t count);
  // Once per session: pads the unprocessed audio with zeros so that it and the decoder's delay
  // are worked off, runs those steps and returns the tokens decoded by the session so far.
  int32_t flush();

  // Samples held: the left context of the next step followed by the unprocessed ones.
  size_t buffered_samples() const { return samples_.size(); }
  // Whether the decoder has used its last position (max_seq_len, without a sliding window):
  // no step runs again, and audio is dropped untranscribed.
  bool at_position_limit() const;
  // Whether a step was due when no position was left for it.
  bool position_limit_refused_a_step() const { return limit_refused_step_; }

 private:
  friend class VoxtralRealtimeRunner;
  StreamingSession(VoxtralRealtimeRunner& runner, const StreamingTranscribeConfig& config,
                   TokenTextCallback callback);

  // After the last possible step: drops the buffer and logs the position limit once.
  void on_stopped();
  // Drops processed samples, keeping stft_left_overlap of them as the next step's context.
  void trim();
  // Runs one step if the buffer holds enough audio; false (nothing changed) otherwise.
  bool try_process_step();
  void decode_step(const executorch::aten::Tensor& audio_embedding);

  VoxtralRealtimeRunner& runner_;
  TokenTextCallback token_callback_;
  std::vector<float> samples_;
  int64_t sample_pos_ = 0;  // first sample of the next step in samples_
  int64_t enc_pos_ = 0;     // first encoder position of the next step
  int64_t dec_pos_ = 0;     // decoder position of the next token
  uint64_t prev_token_;
  int32_t num_decoded_ = 0;
  bool eos_reached_ = false;
  bool flushed_ = false;
  bool limit_logged_ = false;
  bool limit_refused_step_ = false;
  executorch::extension::llm::Sampler sampler_;
  executorch::extension::TensorPtr input_embeds_;  // [1, 1, dim] in the model dtype
  std::vector<float> logits_buf_;                  // Half or BFloat16 logits widened
  // Per-step buffers, kept to avoid allocating on every step.
  std::vector<float> window_;
  std::vector<float> mel_;
  std::vector<int64_t> positions_;
};

class VoxtralRealtimeRunner {
 public:
  // Loads the model program (with `data_path` when not empty), reads its constants, loads the
  // tokenizer and (when `preprocessor_path` is not empty) the preprocessor, and with `warmup`
  // and a preprocessor runs the model once.
  VoxtralRealtimeRunner(const std::string& model_path, const std::string& tokenizer_path,
                        const std::string& preprocessor_path, const std::string& data_path,
                        bool warmup);
  VoxtralRealtimeRunner(const VoxtralRealtimeRunner&) = delete;
  VoxtralRealtimeRunner& operator=(const VoxtralRealtimeRunner&) = delete;

  // Whether the program was exported for streaming (its `streaming` constant is 1).
  bool is_streaming() const { return is_streaming_; }
  executorch::aten::ScalarType model_dtype() const { return model_dtype_; }
  // Decoder positions a stream may use when the model has no sliding window.
  int64_t max_seq_len() const { return max_seq_len_; }

  std::unique_ptr<StreamingSession> create_streaming_session(
      const StreamingTranscribeConfig& config, TokenTextCallback callback);

  // Log-mel features [batch, bins, frames] of `n` samples, viewed in the preprocessor's
  // output (valid until it runs again).
  executorch::extension::TensorPtr run_preprocessor(const float* samples, int64_t n);
  // `tensor` in the model dtype: itself when it already is, a BFloat16 copy of a Float tensor
  // for a BFloat16 model.
  executorch::extension::TensorPtr convert_to_model_dtype(executorch::extension::TensorPtr tensor);
  // Offline transcription of a whole recording; returns the decoding steps run.
  int32_t transcribe(const float* samples, int64_t n, const OfflineTranscribeConfig& config,
                     TokenTextCallback callback);

 private:
  friend class StreamingSession;

  void warm_up();
  // The integer of constant method `name`, or `fallback` when the program lacks it.
  int64_t read_constant(const char* name, int64_t fallback);

  std::unique_ptr<executorch::extension::Module> model_;
  std::unique_ptr<executorch::extension::Module> preprocessor_;
  std::unique_ptr<tokenizers::Tokenizer> tokenizer_;
  int64_t max_seq_len_ = 4096;
  int64_t vocab_size_ = 131072;
  int64_t dim_ = 3072;
  executorch::aten::ScalarType model_dtype_ = executorch::aten::ScalarType::Float;
  bool is_streaming_ = false;
  int64_t num_mel_bins_ = 128;
  int64_t chunk_mel_len_ = 8;
  int64_t max_enc_len_ = 750;
  int64_t enc_dim_ = 1280;
  int64_t conv1_pad_ = 2;
  int64_t conv2_pad_ = 2;
  int64_t step_samples_ = 1280;
  int64_t stft_left_overlap_ = 320;
  int64_t stft_right_lookahead_ = 40;
  int64_t mel_skip_frames_ = 2;
  int64_t delay_tokens_ = 6;
  int64_t sliding_window_ = 0;
  uint64_t bos_id_ = 1;
  uint64_t eos_id_ = 2;
};

}  // namespace voxtral_realtime
