/*
 * Runs a speech model through ExecuTorch modules, turning audio samples into text pieces handed to
 * a callback. The constructor loads the modules, reads the model's constants by running its
 * methods, and checks ranges before a buffer is sized with them. From there audio takes one of two
 * paths: transcribe encodes a whole recording and then decodes position by position, while a
 * streaming session buffers samples and does both one step at a time. While audio lasts, the
 * decoder input is the audio embedding plus the previous token's embedding, and the sampled token
 * feeds the next step.
 */
#include "voxtral_realtime/voxtral_realtime_runner.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include "executorch/extension/llm/runner/llm_runner_helper.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace voxtral_realtime {

namespace {

using executorch::aten::BFloat16;
using executorch::aten::Half;
using executorch::aten::ScalarType;
using executorch::aten::SizesType;
using executorch::aten::Tensor;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::extension::TensorPtr;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;

// Bound on the audio constants (samples, frames, tokens of delay): far above any real model,
// small enough that window and padding arithmetic cannot overflow.
constexpr int64_t kMaxAudioConstant = int64_t{1} << 24;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The first output of a method that ran, which must be a tensor.
const Tensor& firstTensor(const std::vector<EValue>& outputs) {
  if (outputs.empty() || !outputs[0].isTensor()) fail("EValue is not a Tensor.");
  return outputs[0].toTensor();
}

// size(d), refused the way the runtime refuses an index past the rank instead of aborting.
int64_t sizeAt(const Tensor& tensor, ssize_t d) {
  if (d >= tensor.dim()) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "Dimension out of range (expected to be in range of [0, %zd], but got %zd",
                  tensor.dim() - 1, d);
    fail(text);
  }
  return tensor.size(d);
}

// An embedding output must hold `dim` values of the model dtype: the step reads that many.
void checkEmbedding(const Tensor& tensor, const char* method, ScalarType model_dtype, int64_t dim) {
  if (tensor.scalar_type() != model_dtype || tensor.numel() < dim) {
    fail(std::string(method) + " output has " + std::to_string(tensor.numel()) + " values of " +
         executorch::runtime::toString(tensor.scalar_type()) + "; expected at least " +
         std::to_string(dim) + " of " + executorch::runtime::toString(model_dtype) + ".");
  }
}

float widen(uint16_t bits) { return static_cast<float>(BFloat16(bits, BFloat16::from_bits())); }

// Pointer to `vocab_size` float32 next-token logits: the last `vocab_size` elements of
// `logits`, in place when they are Float, widened into `buffer` when Half or BFloat16.
float* get_logits_fp32(const Tensor& logits, int64_t vocab_size, std::vector<float>& buffer) {
  if (logits.numel() < vocab_size) {
    fail("text_decoder output has " + std::to_string(logits.numel()) +
         " logits; expected at least " + std::to_string(vocab_size) + ".");
  }
  // With several positions in the output only the last one counts: for 3 positions the offset is 2
  // * vocab_size.
  const ssize_t offset = logits.numel() - vocab_size;
  switch (logits.scalar_type()) {
    case ScalarType::Float:
      // No copy is made, so whatever the caller writes through the pointer lands in the model's
      // own output.
      return const_cast<float*>(logits.const_data_ptr<float>()) + offset;
    case ScalarType::Half: {
      buffer.resize(static_cast<size_t>(vocab_size));
      const Half* src = logits.const_data_ptr<Half>() + offset;
      for (int64_t i = 0; i < vocab_size; ++i) buffer[i] = static_cast<float>(src[i]);
      return buffer.data();
    }
    case ScalarType::BFloat16: {
      buffer.resize(static_cast<size_t>(vocab_size));
      const BFloat16* src = logits.const_data_ptr<BFloat16>() + offset;
      for (int64_t i = 0; i < vocab_size; ++i) buffer[i] = static_cast<float>(src[i]);
      return buffer.data();
    }
    default:
      fail("Unsupported logits dtype for sampling.");
  }
}

// Element-wise sum of the first `dim` values of two embeddings into `out`; a BFloat16 pair is
// added in float32 and rounded back to nearest even.
void addEmbeddings(const Tensor& audio, const Tensor& token, Tensor& out, ScalarType dtype,
                   int64_t dim) {
  // Anything but BFloat16 is read as float32. That holds because convert_to_model_dtype has
  // already refused other model dtypes when it was given the Float features.
  if (dtype == ScalarType::BFloat16) {
    const BFloat16* a = audio.const_data_ptr<BFloat16>();
    const BFloat16* b = token.const_data_ptr<BFloat16>();
    BFloat16* o = out.mutable_data_ptr<BFloat16>();
    // For example, 1.0 plus 0.00390625 lies halfway between two BFloat16 values and rounds to the
    // even one, 1.0.
    for (int64_t i = 0; i < dim; ++i) o[i] = BFloat16(widen(a[i].x) + widen(b[i].x));
    return;
  }
  const float* a = audio.const_data_ptr<float>();
  const float* b = token.const_data_ptr<float>();
  float* o = out.mutable_data_ptr<float>();
  for (int64_t i = 0; i < dim; ++i) o[i] = a[i] + b[i];
}

// Whole seconds, so two samplers created within the same second get the same seed.
unsigned long long timeSeed() { return static_cast<unsigned long long>(std::time(nullptr)); }

}  // namespace

// ---- runner ----

VoxtralRealtimeRunner::VoxtralRealtimeRunner(const std::string& model_path,
                                             const std::string& tokenizer_path,
                                             const std::string& preprocessor_path,
                                             const std::string& data_path, bool warmup) {
  ET_LOG(Info, "Loading model from: %s", model_path.c_str());
  if (data_path.empty()) {
    model_ = std::make_unique<Module>(model_path, Module::LoadMode::Mmap);
  } else {
    ET_LOG(Info, "Loading data from: %s", data_path.c_str());
    model_ = std::make_unique<Module>(model_path, data_path, Module::LoadMode::Mmap);
  }
  if (model_->load(executorch::runtime::Program::Verification::Minimal) != Error::Ok) {
    fail("Failed to load model.");
  }
  // Each member's default is the fallback, so it must hold a usable value before this body runs.
  max_seq_len_ = read_constant("max_seq_len", max_seq_len_);
  vocab_size_ = read_constant("vocab_size", vocab_size_);
  dim_ = read_constant("dim", dim_);

  // The first of the two methods the model has decides the dtype, by its first input. If that
  // input cannot be read, the default stays and the second method is not tried.
  for (const char* method : {"audio_encoder", "encode_audio_chunk"}) {
    auto meta = model_->method_meta(method);
    if (!meta.ok()) continue;
    if (meta->num_inputs() >= 1) {
      auto input = meta->input_tensor_meta(0);
      if (input.ok()) model_dtype_ = input->scalar_type();
    }
    break;
  }
  ET_LOG(Info, "Model: max_seq_len=%ld, vocab_size=%ld, dim=%ld, dtype=%s",
         static_cast<long>(max_seq_len_), static_cast<long>(vocab_size_), static_cast<long>(dim_),
         executorch::runtime::toString(model_dtype_));

  auto streaming = model_->execute("streaming");
  // A model without this method, or one that answers an int other than 1, is treated as offline
  // and keeps the defaults of the streaming constants.
  if (streaming.ok() && !streaming->empty() && (*streaming)[0].isInt() &&
      (*streaming)[0].toInt() == 1) {
    is_streaming_ = true;
    num_mel_bins_ = read_constant("num_mel_bins", num_mel_bins_);
    chunk_mel_len_ = read_constant("chunk_mel_len", chunk_mel_len_);
    max_enc_len_ = read_constant("max_enc_len", max_enc_len_);
    enc_dim_ = read_constant("enc_dim", enc_dim_);
    conv1_pad_ = read_constant("conv1_pad", conv1_pad_);
    conv2_pad_ = read_constant("conv2_pad", conv2_pad_);
    step_samples_ = read_constant("step_samples", step_samples_);
    stft_left_overlap_ = read_constant("stft_left_overlap", stft_left_overlap_);
    stft_right_lookahead_ = read_constant("stft_right_lookahead", stft_right_lookahead_);
    mel_skip_frames_ = read_constant("mel_skip_frames", mel_skip_frames_);
    delay_tokens_ = read_constant("delay_tokens", delay_tokens_);
    sliding_window_ = read_constant("sliding_window", sliding_window_);
    ET_LOG(Info, "Streaming: chunk_mel=%ld, max_enc=%ld, enc_dim=%ld",
           static_cast<long>(chunk_mel_len_), static_cast<long>(max_enc_len_),
           static_cast<long>(enc_dim_));
  } else if (streaming.ok() && !streaming->empty() && !(*streaming)[0].isInt()) {
    fail("EValue is not an int.");
  }

  // The constants size buffers and index the model's outputs: refuse values no real model has
  // before they can exhaust memory or overflow the step arithmetic.
  struct Bound {
    const char* name;
    int64_t value, lo, hi;
  };
  // The step length must be at least 1 because flush divides by it, while overlaps, skips and
  // delay may be zero. vocab_size and dim are held to the int32 range because they are narrowed to
  // the sampler's and the tensor sizes' types. Defaults that no method replaced are checked too.
  const Bound bounds[] = {
      {"max_seq_len", max_seq_len_, 1, std::numeric_limits<int64_t>::max()},
      {"vocab_size", vocab_size_, 1, std::numeric_limits<int32_t>::max()},
      {"dim", dim_, 1, std::numeric_limits<int32_t>::max()},
      {"num_mel_bins", num_mel_bins_, 1, kMaxAudioConstant},
      {"chunk_mel_len", chunk_mel_len_, 1, kMaxAudioConstant},
      {"step_samples", step_samples_, 1, kMaxAudioConstant},
      {"stft_left_overlap", stft_left_overlap_, 0, kMaxAudioConstant},
      {"stft_right_lookahead", stft_right_lookahead_, 0, kMaxAudioConstant},
      {"mel_skip_frames", mel_skip_frames_, 0, kMaxAudioConstant},
      {"delay_tokens", delay_tokens_, 0, kMaxAudioConstant},
  };
  for (const Bound& b : bounds) {
    if (b.value < b.lo || b.value > b.hi) {
      fail(std::string("Model constant ") + b.name +
           " is out of range: " + std::to_string(b.value));
    }
  }

  ET_LOG(Info, "Loading tokenizer from: %s", tokenizer_path.c_str());
  tokenizer_ =
      executorch::extension::llm::load_tokenizer(tokenizer_path, nullptr, std::nullopt, 0, 1);
  if (!tokenizer_) fail("Failed to load tokenizer.");
  bos_id_ = tokenizer_->bos_tok();
  eos_id_ = tokenizer_->eos_tok();

  // Without a preprocessor the object still constructs, but transcribe and
  // create_streaming_session refuse to work, and warm-up is left out.
  if (!preprocessor_path.empty()) {
    ET_LOG(Info, "Loading preprocessor from: %s", preprocessor_path.c_str());
    preprocessor_ = std::make_unique<Module>(preprocessor_path, Module::LoadMode::Mmap);
    if (preprocessor_->load(executorch::runtime::Program::Verification::Minimal) != Error::Ok) {
      fail("Failed to load preprocessor.");
    }
  }
  if (warmup && preprocessor_) warm_up();
}

int64_t VoxtralRealtimeRunner::read_constant(const char* name, int64_t fallback) {
  // A method that is missing or fails to run counts as an absent constant; only a result of the
  // wrong type is an error.
  auto out = model_->execute(name);
  if (!out.ok() || out->empty()) return fallback;
  if (!(*out)[0].isInt()) fail("EValue is not an int.");
  return (*out)[0].toInt();
}

void VoxtralRealtimeRunner::warm_up() {
  ET_LOG(Info, "Warming up...");
  const std::vector<float> zeros(static_cast<size_t>(step_samples_), 0.0f);
  if (is_streaming_) {
    // One step of silence goes through the normal session path. When the model needs look-ahead,
    // feed_audio only buffers it and flush pads and runs it; with no look-ahead feed_audio runs
    // the step and flush finds nothing left.
    auto session = create_streaming_session(StreamingTranscribeConfig{}, [](const std::string&) {});
    session->feed_audio(zeros.data(), static_cast<int64_t>(zeros.size()));
    session->flush();
  } else {
    auto samples = from_blob(const_cast<float*>(zeros.data()),
                             {static_cast<SizesType>(zeros.size())}, ScalarType::Float);
    if (!preprocessor_->execute("forward", {EValue(samples)}).ok()) {
      fail("Warmup: preprocessor failed.");
    }
    std::vector<float> mel(static_cast<size_t>(num_mel_bins_) * 8, 0.0f);
    TensorPtr features = convert_to_model_dtype(
        from_blob(mel.data(), {1, static_cast<SizesType>(num_mel_bins_), 8}, ScalarType::Float));
    if (!model_->execute("audio_encoder", {EValue(features)}).ok()) {
      fail("Warmup: audio_encoder failed.");
    }
    // from_blob wraps memory without copying, so this local has to stay alive until the call that
    // reads it has returned.
    int64_t bos = static_cast<int64_t>(bos_id_);
    auto token = from_blob(&bos, {1, 1}, ScalarType::Long);
    auto embedded = model_->execute("token_embedding", {EValue(token)});
    if (!embedded.ok()) fail("Warmup: token_embedding failed.");
    const Tensor& embedding = firstTensor(*embedded);
    checkEmbedding(embedding, "token_embedding", model_dtype_, dim_);
    auto input = from_blob(const_cast<void*>(embedding.const_data_ptr()),
                           {1, 1, static_cast<SizesType>(dim_)}, model_dtype_);
    int64_t position = 0;
    auto pos = from_blob(&position, {1}, ScalarType::Long);
    if (!model_->execute("text_decoder", {EValue(input), EValue(pos)}).ok()) {
      fail("Warmup: text_decoder failed.");
    }
  }
  ET_LOG(Info, "Warmup complete.");
}

std::unique_ptr<StreamingSession> VoxtralRealtimeRunner::create_streaming_session(
    const StreamingTranscribeConfig& config, TokenTextCallback callback) {
  if (!is_streaming_) fail("Model was not exported with --streaming.");
  if (!preprocessor_) fail("No preprocessor loaded. Provide --preprocessor_path.");
  return std::unique_ptr<StreamingSession>(
      new StreamingSession(*this, config, std::move(callback)));
}

TensorPtr VoxtralRealtimeRunner::run_preprocessor(const float* samples, int64_t n) {
  if (!preprocessor_) fail("No preprocessor loaded.");
  auto input =
      from_blob(const_cast<float*>(samples), {static_cast<SizesType>(n)}, ScalarType::Float);
  auto out = preprocessor_->execute("forward", {EValue(input)});
  if (!out.ok()) fail("Preprocessor forward failed.");
  if (out->empty() || !(*out)[0].isTensor()) fail("Bad preprocessor output.");
  const Tensor& mel = (*out)[0].toTensor();
  if (mel.scalar_type() != ScalarType::Float) fail("Bad preprocessor output.");
  const auto batch = static_cast<SizesType>(sizeAt(mel, 0));
  const auto bins = static_cast<SizesType>(sizeAt(mel, 1));
  const auto frames = static_cast<SizesType>(sizeAt(mel, 2));
  // No copy: the tensor points into the preprocessor's output, so it has to be used before the
  // preprocessor runs again.
  return from_blob(const_cast<void*>(mel.const_data_ptr()), {batch, bins, frames},
                   ScalarType::Float);
}

// Returns the tensor itself when no change is needed and a new one otherwise, so the caller must
// use the result. Float to BFloat16 is the only conversion; a Float model gets its tensor back
// unchecked, and other combinations throw.
TensorPtr VoxtralRealtimeRunner::convert_to_model_dtype(TensorPtr tensor) {
  if (model_dtype_ == ScalarType::Float || tensor->scalar_type() == model_dtype_) return tensor;
  if (model_dtype_ != ScalarType::BFloat16) fail("Unsupported model dtype conversion.");
  if (tensor->scalar_type() != ScalarType::Float) {
    ET_LOG(Error, "BFloat16 conversion only supported from Float source data");
    fail("Failed to convert tensor to BFloat16.");
  }
  TensorPtr converted = executorch::extension::empty_like(tensor, ScalarType::BFloat16);
  const float* src = tensor->const_data_ptr<float>();
  BFloat16* dst = converted->mutable_data_ptr<BFloat16>();
  for (ssize_t i = 0; i < tensor->numel(); ++i) dst[i] = BFloat16(src[i]);
  return converted;
}

// Encodes the whole recording once, then runs one decoder step per position. Returns the number of
// sampled tokens, with the end-of-sequence token included.
int32_t VoxtralRealtimeRunner::transcribe(const float* samples, int64_t n,
                                          const OfflineTranscribeConfig& config,
                                          TokenTextCallback callback) {
  if (!preprocessor_) fail("No preprocessor provided.");
  TensorPtr features = convert_to_model_dtype(run_preprocessor(samples, n));
  auto encoded = model_->execute("audio_encoder", {EValue(features)});
  if (!encoded.ok()) fail("audio_encoder failed.");
  if (encoded->empty() || !(*encoded)[0].isTensor()) fail("Bad audio_encoder output.");
  const Tensor& audio = (*encoded)[0].toTensor();
  const int64_t positions = sizeAt(audio, 1);
  ET_LOG(Info, "Audio: %ld samples -> %ld frames", static_cast<long>(n),
         static_cast<long>(positions));
  // The loop below reads one row of dim_ values per position, so all of them must exist: 3
  // positions of dim 4 need 12 values, and row 2 starts at value 8.
  checkEmbedding(audio, "audio_encoder", model_dtype_, positions * dim_);

  // Tail steps run past the audio but not past the decoder's positions: with max_seq_len 100, 90
  // positions and 20 tail tokens, 100 steps are allowed, 10 of them without audio.
  const int64_t steps = std::min(max_seq_len_, positions + config.max_tail_tokens);
  executorch::extension::llm::Sampler sampler(static_cast<int32_t>(vocab_size_), config.temperature,
                                              0.9f, timeSeed());
  TensorPtr input =
      executorch::extension::empty({1, 1, static_cast<SizesType>(dim_)}, model_dtype_);
  std::vector<float> logits_buf;
  const size_t element = executorch::runtime::elementSize(model_dtype_);
  uint64_t prev = bos_id_;
  int32_t run = 0;
  for (int64_t i = 0; i < steps; ++i) {
    int64_t token_value = static_cast<int64_t>(prev);
    auto token = from_blob(&token_value, {1, 1}, ScalarType::Long);
    auto embedded = model_->execute("token_embedding", {EValue(token)});
    if (!embedded.ok()) fail("token_embedding failed.");
    const Tensor& embedding = firstTensor(*embedded);
    checkEmbedding(embedding, "token_embedding", model_dtype_, dim_);
    if (i < positions) {
      auto row = from_blob(static_cast<uint8_t*>(const_cast<void*>(audio.const_data_ptr())) +
                               static_cast<size_t>(i * dim_) * element,
                           {1, 1, static_cast<SizesType>(dim_)}, model_dtype_);
      addEmbeddings(*row, embedding, *input, model_dtype_, dim_);
    } else {
      std::memcpy(input->mutable_data_ptr(), embedding.const_data_ptr(),
                  static_cast<size_t>(dim_) * element);
    }
    int64_t position = i;
    auto pos = from_blob(&position, {1}, ScalarType::Long);
    auto decoded = model_->execute("text_decoder", {EValue(input), EValue(pos)});
    if (!decoded.ok()) fail("text_decoder failed.");
    const uint64_t next = static_cast<uint64_t>(
        sampler.sample(get_logits_fp32(firstTensor(*decoded), vocab_size_, logits_buf)));
    auto piece = tokenizer_->decode(prev, next, false);
    // A token that does not decode is skipped for the callback only; it is still counted and still
    // feeds the next step. The end-of-sequence token gets its callback before the loop ends.
    if (piece.ok()) callback(*piece);
    ++run;
    if (next == eos_id_) break;
    prev = next;
  }
  return run;
}

// ---- streaming session ----

StreamingSession::StreamingSession(VoxtralRealtimeRunner& runner,
                                   const StreamingTranscribeConfig& config,
                                   TokenTextCallback callback)
    : runner_(runner),
      token_callback_(std::move(callback)),
      prev_token_(runner.bos_id_),
      sampler_(static_cast<int32_t>(runner.vocab_size_), config.temperature, 0.9f, timeSeed()),
      input_embeds_(executorch::extension::empty_strided(
          {1, 1, static_cast<SizesType>(runner.dim_)}, {}, runner.model_dtype_)) {}

// Positions 0 to max_seq_len - 1 are usable, so a limit of 4 allows four decoded steps and refuses
// the fifth. A non-zero sliding window lifts the limit.
bool StreamingSession::at_position_limit() const {
  return runner_.sliding_window_ == 0 && dec_pos_ >= runner_.max_seq_len_;
}

void StreamingSession::on_stopped() {
  // Nothing can ever process more audio: keep none of it.
  std::vector<float>().swap(samples_);
  // The index points into the buffer just emptied, so both must be reset together.
  sample_pos_ = 0;
  if (at_position_limit() && !limit_logged_) {
    limit_logged_ = true;
    ET_LOG(Error,
           "Voxtral streaming reached max_seq_len=%ld decoder positions; further audio is not "
           "transcribed.",
           static_cast<long>(runner_.max_seq_len_));
  }
}

// Buffers the samples and runs as many whole steps as they allow, returning the tokens decoded by
// this call alone. What is too short for a step waits for the next call or for flush.
int32_t StreamingSession::feed_audio(const float* samples, int64_t count) {
  if (eos_reached_ || at_position_limit()) {
    on_stopped();
    return 0;
  }
  const int32_t before = num_decoded_;
  if (count > 0) samples_.insert(samples_.end(), samples, samples + count);
  try {
    while (!eos_reached_ && try_process_step()) {
    }
  } catch (...) {
    // Audio a failed decode consumed is dropped too, so repeated failures cannot grow the
    // buffer; the left context and the unprocessed samples stay.
    trim();
    throw;
  }
  if (eos_reached_ || at_position_limit()) {
    on_stopped();
  } else {
    trim();
  }
  return num_decoded_ - before;
}

// Drops samples that no later window can reach, keeping the left context before sample_pos_. With
// an overlap of 100 and sample_pos_ 250, 150 samples go and sample_pos_ becomes 100. Early in the
// stream the difference is negative and nothing is dropped.
void StreamingSession::trim() {
  const int64_t drop = sample_pos_ - runner_.stft_left_overlap_;
  if (drop >= 1) {
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    sample_pos_ -= drop;
  }
}

// Returns the session's total token count, unlike feed_audio, and does its work on the first call
// only.
int32_t StreamingSession::flush() {
  if (flushed_) return num_decoded_;
  // Set before any step runs, so a flush that throws is not padded and run a second time.
  flushed_ = true;
  const int64_t r = static_cast<int64_t>(samples_.size()) - sample_pos_;
  // With no unprocessed sample there is no padding at all, so the delay steps are not run either.
  if (r < 1 || eos_reached_) return num_decoded_;
  const int64_t s = runner_.step_samples_;
  // Rounds the rest up to whole steps, adds delay_tokens_ further steps, and provides the last
  // step's look-ahead. With s = 4, r = 6, a delay of 2 and a look-ahead of 1: (2 + 2) * 4 + 1 - 6
  // = 11 zeros, making 17 samples, enough for exactly 4 steps.
  const int64_t zeros =
      ((r + s - 1) / s + runner_.delay_tokens_) * s + runner_.stft_right_lookahead_ - r;
  samples_.resize(samples_.size() + static_cast<size_t>(zeros), 0.0f);
  while (!eos_reached_ && try_process_step()) {
  }
  if (eos_reached_ || at_position_limit()) on_stopped();
  return num_decoded_;
}

// Runs one step from samples to a delivered piece. Returns false when too few samples are buffered
// or the position limit is reached; true means one step of audio was consumed, which is what lets
// the calling loops end.
bool StreamingSession::try_process_step() {
  const VoxtralRealtimeRunner& r = runner_;
  const int64_t left = r.stft_left_overlap_;
  const int64_t step = r.step_samples_;
  const int64_t right = r.stft_right_lookahead_;
  if (static_cast<int64_t>(samples_.size()) < sample_pos_ + step + right) return false;
  // Tested after the sample count, so the flag is set only when a complete step was ready and had
  // no position left.
  if (at_position_limit()) {
    limit_refused_step_ = true;
    return false;
  }

  // Window: L samples of left context (zeros before the stream's start), then the step's S
  // samples and R of look-ahead.
  window_.assign(static_cast<size_t>(left + step + right), 0.0f);
  // With an overlap of 4 and sample_pos_ 3, context is 3: window_[0] stays zero and the three
  // samples fill 1 to 3, right before the step.
  const int64_t context = std::min(left, sample_pos_);
  std::copy(samples_.begin() + (sample_pos_ - context), samples_.begin() + sample_pos_,
            window_.begin() + (left - context));
  std::copy(samples_.begin() + sample_pos_, samples_.begin() + sample_pos_ + step + right,
            window_.begin() + left);

  auto input =
      from_blob(window_.data(), {static_cast<SizesType>(window_.size())}, ScalarType::Float);
  auto out = runner_.preprocessor_->execute("forward", {EValue(input)});
  if (!out.ok()) fail("Streaming preprocessor failed.");
  const Tensor& mel = firstTensor(*out);
  // Called for its check alone: it throws for a rank below 3, before size(2) and size(1) are read
  // directly.
  sizeAt(mel, 2);
  if (mel.scalar_type() != ScalarType::Float) fail("Bad preprocessor output.");
  const int64_t frames = mel.size(2);
  const int64_t bins = mel.size(1);
  const int64_t chunk = r.chunk_mel_len_;
  const int64_t skip = r.mel_skip_frames_;
  if (frames < skip + chunk) fail("Preprocessor produced fewer mel frames than expected.");

  // Frames K .. K + F - 1 of batch 0, every bin.
  mel_.resize(static_cast<size_t>(bins * chunk));
  const float* src = mel.const_data_ptr<float>();
  // Each bin is a row of frames values, and the kept part has to be packed for the encoder. With
  // 12 frames, a skip of 2 and a chunk of 8, row 1 is read from 14 to 21 and written to 8 to 15.
  for (int64_t m = 0; m < bins; ++m) {
    std::memcpy(&mel_[static_cast<size_t>(m * chunk)], src + m * frames + skip,
                static_cast<size_t>(chunk) * sizeof(float));
  }
  TensorPtr features = runner_.convert_to_model_dtype(
      from_blob(mel_.data(), {1, static_cast<SizesType>(bins), static_cast<SizesType>(chunk)},
                ScalarType::Float));

  // Two mel frames make one encoder position: a chunk of 8 gives 4, numbered 4 to 7 in the second
  // step. The numbers run on across steps through enc_pos_.
  const int64_t count = chunk / 2;
  positions_.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) positions_[static_cast<size_t>(i)] = enc_pos_ + i;
  auto positions = from_blob(positions_.data(), {static_cast<SizesType>(count)}, ScalarType::Long);
  auto encoded =
      runner_.model_->execute("encode_audio_chunk", {EValue(features), EValue(positions)});
  if (!encoded.ok()) fail("encode_audio_chunk failed.");
  const Tensor& audio = firstTensor(*encoded);
  checkEmbedding(audio, "encode_audio_chunk", r.model_dtype_, r.dim_);

  // Advanced only after the encoder succeeded, so a failure before this point leaves the step's
  // samples for a retry. It comes before decode_step so that a failing decoder does not make the
  // encoder see the same audio twice.
  sample_pos_ += step;
  enc_pos_ += count;
  decode_step(audio);
  return true;
}

// Samples one token from the sum of the step's audio embedding and the previous token's embedding.
// A completed call uses up one decoder position, unless the token ends the sequence.
void StreamingSession::decode_step(const Tensor& audio_embedding) {
  VoxtralRealtimeRunner& r = runner_;
  int64_t token_value = static_cast<int64_t>(prev_token_);
  auto token = from_blob(&token_value, {1, 1}, ScalarType::Long);
  auto embedded = r.model_->execute("token_embedding", {EValue(token)});
  if (!embedded.ok()) fail("token_embedding failed.");
  const Tensor& embedding = firstTensor(*embedded);
  checkEmbedding(embedding, "token_embedding", r.model_dtype_, r.dim_);
  addEmbeddings(audio_embedding, embedding, *input_embeds_, r.model_dtype_, r.dim_);

  int64_t position = dec_pos_;
  auto pos = from_blob(&position, {1}, ScalarType::Long);
  auto decoded = r.model_->execute("text_decoder", {EValue(input_embeds_), EValue(pos)});
  if (!decoded.ok()) fail("text_decoder failed.");
  const uint64_t next = static_cast<uint64_t>(
      sampler_.sample(get_logits_fp32(firstTensor(*decoded), r.vocab_size_, logits_buf_)));
  ++num_decoded_;

  // The decoder state advances before the piece is delivered: a callback that throws must not
  // leave the session a position behind, or every later step would be refused.
  auto piece = r.tokenizer_->decode(prev_token_, next, false);
  // The piece was decoded with the old prev_token_, so that update has to stay below the decode.
  // The end token changes neither position nor previous token, since no step follows it.
  if (next == r.eos_id_) {
    eos_reached_ = true;
  } else {
    ++dec_pos_;
    prev_token_ = next;
  }
  if (piece.ok()) token_callback_(*piece);
}

}  // namespace voxtral_realtime
