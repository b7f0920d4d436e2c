#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comp.h"
#include "plan.h"
#include "preprocess/normalize.h"
#include "stream_control.h"
#include "stream_threads.h"
#include "synth_options.h"
#include "thread.h"
#include "tok/tokenizer.h"
#include "tts_model.h"

// Sessions: a synthesiser bound to one voice, one guidance setting and one key/value budget,
// its flow-model state already primed with the voice, and the start of a stream on it.
namespace talvo::synth {

// Fixed limits of one text and of one chunk.
inline constexpr std::size_t kMaxTextBytes = 8192;
inline constexpr std::size_t kMaxTextTokens = 512;
inline constexpr std::uint64_t kMaxChunkTokensCap = 200;
inline constexpr std::size_t kNativeChunkTokens = 512;
inline constexpr std::size_t kNativeChunkFrames = 4096;
inline constexpr std::size_t kChannelCapacity = 4;

// ⌈frame_rate × (tokens ÷ 3 + 2)⌉ in double precision; 0 for a negative or undefined value.
std::uint64_t frame_budget(double frame_rate, std::uint64_t tokens);

// Key/value positions a text prompt of `tokens` ids fills: one more with a text sink.
std::uint64_t text_positions(const TTSModel& model, std::uint64_t tokens);

// A session's streaming operations, for callers that do not know the weight type.
class SessionApi {
 public:
  virtual ~SessionApi() = default;
  virtual std::uint64_t seq_budget() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual preprocess::Normalize normalization() const = 0;
  virtual Result<std::vector<float>> say(std::string_view text) = 0;
  virtual Result<stream_control::SpeechStream> stream(std::string_view text) = 0;
  virtual Result<stream_control::SpeechStream> stream_seeded(std::string_view text,
                                                             std::uint64_t seed) = 0;
  virtual Result<std::vector<float>> say_seeded(std::string_view text, std::uint64_t seed) = 0;
  virtual Result<std::vector<uint32_t>> tokenize(std::string_view text) = 0;
  virtual Result<stream_control::SpeechStream> stream_tokens(std::vector<uint32_t> ids,
                                                             std::uint64_t frames_after_eos,
                                                             std::unique_ptr<Rng> noise) = 0;
};

// One primed session. Owned by one caller and used from one thread at a time; its streams run
// on threads of their own and share the model and the in-flight flag with it. Its states hold
// key/value buffers of their own, which its streams' state copies share: `in_flight` keeps a
// second stream from writing them while one generates.
class SessionOf final : public SessionApi {
 public:
  TTSState state;
  std::vector<comp::ModuleConfig> modules;
  std::optional<NullBranch> null_branch;
  preprocess::Normalize normalize;
  std::shared_ptr<const TTSModel> model;
  std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
  double frame_rate = 0;
  std::uint64_t seed = 0;
  std::uint64_t max_chunk_tokens = 50;
  std::uint64_t seq_budget_ = 0;  // positions of every key/value buffer
  std::uint64_t primed_len = 0;   // positions the voice prompt filled
  float temperature = 0;
  bool inline_ = false;  // one thread generates and decodes

  // Plans the text under the token cap the free positions allow and starts its stream.
  Result<stream_control::SpeechStream> stream_with_rng(std::string_view text,
                                                       std::unique_ptr<Rng> noise);

  std::uint64_t seq_budget() const override { return seq_budget_; }
  std::uint32_t sample_rate() const override;
  preprocess::Normalize normalization() const override { return normalize; }
  Result<std::vector<float>> say(std::string_view text) override;
  Result<stream_control::SpeechStream> stream(std::string_view text) override;
  Result<stream_control::SpeechStream> stream_seeded(std::string_view text,
                                                     std::uint64_t seed) override;
  Result<std::vector<float>> say_seeded(std::string_view text, std::uint64_t seed) override;
  Result<std::vector<uint32_t>> tokenize(std::string_view text) override;
  Result<stream_control::SpeechStream> stream_tokens(std::vector<uint32_t> ids,
                                                     std::uint64_t frames_after_eos,
                                                     std::unique_ptr<Rng> noise) override;
};

// The largest chunk size n whose prompt (with its sink) and frame budget fit `free` positions:
// n + sink + frame_budget(n) ≤ free; none when not even one token fits.
std::optional<std::uint64_t> token_cap(const TTSModel& model, double frame_rate,
                                       std::uint64_t free);

// The text (normalised when `normalize` has a language) checked against the text limits and
// planned into chunks of at most `max_chunk_tokens`, each then fitted under `cap` when given.
Result<std::vector<plan::Chunk>> plan_chunks(const tok::Tokenizer* tokenizer, std::string_view text,
                                             std::uint64_t max_chunk_tokens,
                                             const preprocess::Normalize& normalize,
                                             double frame_rate, std::optional<std::uint64_t> cap);

// Reads a stream to its end into one array; the first error ends it.
Result<std::vector<float>> collect(Result<stream_control::SpeechStream> stream);

// Starts a thread; none when the system cannot. Tests put failing ones in place.
using Spawner = std::function<std::optional<Thread>(std::function<void()>)>;

// Checks the chunks against the native limits and the session's budget, claims the session and
// starts the stream's threads. Returns at once; the chunks and the noise are consumed.
Result<stream_control::SpeechStream> stream_chunks(SessionOf& session,
                                                   std::vector<plan::Chunk> chunks,
                                                   std::unique_ptr<Rng> noise,
                                                   const Spawner& spawn = Thread::spawn);

}  // namespace talvo::synth
