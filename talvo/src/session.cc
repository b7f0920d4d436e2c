/*
 * Turns text or token ids into a stream of PCM samples produced on worker threads. Text is
 * normalized, measured and split into chunks, then stream_chunks checks them against the session's
 * budget, claims its in-flight flag and starts the workers. In inline mode one thread generates
 * and decodes; otherwise a generating thread feeds frames over a bounded channel to a decoding
 * thread. A joiner thread takes over the workers while the caller reads from the returned stream.
 * The shared flag admits one generation at a time, and the shared StreamControl carries
 * cancellation and failure.
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace talvo::synth {

namespace {

using stream_control::Pcm;
using stream_control::PcmSender;
using stream_control::SpeechStream;
using stream_control::StreamControl;

base::Unexpected<error::Error> InvalidInput(std::string message) {
  return base::Unexpected(error::Error(error::Error::InvalidInput{std::move(message)}));
}

}  // namespace

// Takes the Result itself, so a stream that failed to start passes its error straight through; an
// error midway discards the samples gathered so far.
Result<std::vector<float>> collect(Result<SpeechStream> stream) {
  if (!stream) return base::Unexpected(std::move(stream).error());
  std::vector<float> all;
  for (;;) {
    auto next = stream->next();
    if (!next) return base::Unexpected(std::move(next).error());
    if (!next->has_value()) return all;
    all.insert(all.end(), (*next)->begin(), (*next)->end());
  }
}

namespace {

// Clears the session's in-flight flag when the generating thread ends, however it ends.
struct InFlightRelease {
  std::shared_ptr<std::atomic<bool>> flag;
  ~InFlightRelease() {
    // A null flag makes the destructor do nothing, so an owner disarms the guard by resetting the
    // pointer.
    if (flag) flag->store(false, std::memory_order_release);
  }
};

// What the generation (or inline) thread owns. Shared with the thread's body only because a
// std::function must be copyable; the body is its one user.
struct GenerationWork {
  std::shared_ptr<const TTSModel> model;
  std::vector<plan::Chunk> chunks;
  TTSState state;
  std::optional<NullBranch> null_branch;
  std::unique_ptr<Rng> noise;
  std::optional<FrameSender> frames;                         // threaded
  std::optional<channel::Receiver<FirstAudio>> first_audio;  // threaded
  std::optional<PcmSender> pcm;                              // inline
  std::optional<MimiDecoderState> decoder;                   // inline
  std::optional<comp::Chain> chain;                          // inline
  std::shared_ptr<std::atomic<bool>> in_flight;
  std::shared_ptr<StreamControl> control;

  // The presence of frames selects the path: with it the frame and first_audio channels are used,
  // without it pcm, decoder and chain must all be set.
  void run() {
    InFlightRelease release{in_flight};
    auto r = frames ? run_backbone(*model, chunks, state, null_branch, *noise, *frames, first_audio)
                    : run_inline(*model, chunks, state, null_branch, *noise, *pcm, *decoder,
                                 std::move(*chain));
    // The failure is recorded before the channel ends are dropped, so it is already in place when
    // a reader sees the channel close.
    if (!r) control->fail(r.error().to_string());
    // The session is freed before the channel ends go, so a caller that reaches the end of the
    // stream can start another at once. The pointer is then reset because a second store from the
    // destructor could clear the flag after a new generation had claimed it.
    release.flag->store(false, std::memory_order_release);
    release.flag.reset();
    model.reset();
    frames.reset();
    first_audio.reset();
    pcm.reset();
    control.reset();
  }
};

struct DecodingWork {
  std::optional<channel::Sender<FirstAudio>> first_audio;
  std::optional<channel::Receiver<Frame>> frames;
  std::optional<PcmSender> pcm;
  MimiDecoderState decoder;
  std::optional<comp::Chain> chain;
  std::shared_ptr<const TTSModel> model;

  void run() {
    std::shared_ptr<const TTSModel> m = std::move(model);
    run_decoder(std::move(first_audio), std::move(*frames), std::move(*pcm), decoder,
                std::move(*chain), *m);
    frames.reset();
    pcm.reset();
  }
};

}  // namespace

// Allows two seconds plus a third of a second per token: 30 tokens at 12.5 frames per second give
// 12.5 * 12 = 150 frames.
std::uint64_t frame_budget(double frame_rate, std::uint64_t tokens) {
  const double frames = std::ceil(frame_rate * (static_cast<double>(tokens) / 3.0 + 2.0));
  // Written as a negated comparison so that NaN also ends up as 0.
  if (!(frames > 0)) return 0;
  if (frames >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(frames);
}

std::uint64_t text_positions(const TTSModel& model, std::uint64_t tokens) {
  return tokens + (model.text_sink ? 1 : 0);
}

// With 12.5 frames per second, 100 free positions and no text sink, 15 tokens need 15 + 88 = 103
// positions and 14 need 14 + 84 = 98, so the cap is 14. If not even one token fits, or free is 0,
// the result is empty.
std::optional<std::uint64_t> token_cap(const TTSModel& model, double frame_rate,
                                       std::uint64_t free) {
  // Needed positions grow with n, so the first n from the top that fits is the largest.
  for (std::uint64_t n = free; n >= 1; --n) {
    const std::uint64_t budget = frame_budget(frame_rate, n);
    const std::uint64_t prompt = text_positions(model, n);
    // Testing budget first keeps free - budget from wrapping, and comparing against the difference
    // avoids a sum that could overflow.
    if (budget <= free && prompt <= free - budget) return n;
  }
  return std::nullopt;
}

Result<std::vector<plan::Chunk>> plan_chunks(const tok::Tokenizer* tokenizer, std::string_view text,
                                             std::uint64_t max_chunk_tokens,
                                             const preprocess::Normalize& normalize,
                                             double frame_rate, std::optional<std::uint64_t> cap) {
  if (tokenizer == nullptr) {
    return base::Unexpected(error::Error::unsupported(
        "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use "
        "the lower-level TTSModel API with pre-tokenized input"));
  }
  // Both limits below apply to the normalized text, so growth through normalization counts; the
  // ids are used only for their number.
  std::string normalized = normalize.apply(std::string(text));
  if (normalized.size() > kMaxTextBytes) return InvalidInput("TTS segment exceeds 8192 bytes");
  auto ids = tokenizer->encode(normalized);
  if (!ids) return base::Unexpected(error::Error::from(std::move(ids).error()));
  if (ids->size() > kMaxTextTokens) return InvalidInput("TTS segment exceeds 512 tokens");
  // The text is already normalized, so the planner gets a default Normalize instead of the
  // caller's settings.
  auto planned = plan::chunks(*tokenizer, normalized, preprocess::Normalize{},
                              static_cast<std::size_t>(max_chunk_tokens), frame_rate);
  if (!planned || !cap) return planned;
  return plan::fit_or_error(std::move(*planned), static_cast<std::size_t>(*cap), *tokenizer,
                            frame_rate);
}

Result<SpeechStream> stream_chunks(SessionOf& session, std::vector<plan::Chunk> chunks,
                                   std::unique_ptr<Rng> noise, const Spawner& spawn) {
  const TTSModel& model = *session.model;
  std::uint64_t needed = 0;
  for (const plan::Chunk& c : chunks) {
    if (c.tokens.size() > kNativeChunkTokens || c.max_frames > kNativeChunkFrames) {
      return InvalidInput("TTS segment exceeds native token/frame budget");
    }
    // The budget must hold the largest single chunk, not the sum, each counted from the primed
    // prefix: 100 primed positions and chunks needing 80 and 120 require 220.
    needed = std::max<std::uint64_t>(
        needed, session.primed_len + text_positions(model, c.tokens.size()) + c.max_frames);
  }
  if (!chunks.empty() && session.seq_budget_ < needed) {
    return base::Unexpected(
        error::Error(error::Error::KvBudgetTooSmall{needed, session.seq_budget_}));
  }
  bool idle = false;
  // The exchange tests and claims the flag in one step, so of two concurrent calls only one
  // proceeds.
  if (!session.in_flight->compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    return base::Unexpected(error::Error(error::Error::Tensor{tensor::Error::Msg(
        "a generation is already in flight on this session; finish or drop that SpeechStream "
        "first, or build a second session")}));
  }
  // Covers the early returns below; its destructor runs after the return value is built, so
  // spawn_failed has joined the workers before the flag is cleared.
  InFlightRelease release_on_failure{session.in_flight};

  auto decoder = model.mimi.init_state(1, 0);
  if (!decoder) return base::Unexpected(error::Error::from(std::move(decoder).error()));
  const auto sample_rate = static_cast<std::uint32_t>(model.sample_rate());
  comp::Chain chain = comp::Chain::from_modules(session.modules, sample_rate);
  auto control = std::make_shared<StreamControl>();
  auto [pcm_tx, pcm_rx] = channel::bounded<Pcm>(kChannelCapacity);

  auto gen = std::make_shared<GenerationWork>();
  gen->model = session.model;
  gen->chunks = std::move(chunks);
  // Assigned without a move, so the session keeps its state for the next generation.
  gen->state = session.state;
  gen->null_branch = session.null_branch;
  gen->noise = std::move(noise);
  gen->in_flight = session.in_flight;
  gen->control = control;

  std::vector<Thread> workers;
  // Stops what has started and reports the failed start; the session stays as it was.
  auto spawn_failed = [&]() -> Result<SpeechStream> {
    control->cancel();
    for (Thread& t : workers) (void)t.join();
    return base::Unexpected(
        error::Error(error::Error::Tensor{tensor::Error::Msg("failed to spawn thread")}));
  };

  if (session.inline_) {
    gen->pcm.emplace(std::move(pcm_tx), control);
    gen->decoder = std::move(*decoder);
    gen->chain = std::move(chain);
    auto t = spawn([gen] { gen->run(); });
    if (!t) return spawn_failed();
    workers.push_back(std::move(*t));
  } else {
    auto [frame_tx, frame_rx] = channel::bounded<Frame>(kChannelCapacity);
    auto [first_tx, first_rx] = channel::bounded<FirstAudio>(1);
    auto dec = std::make_shared<DecodingWork>();
    dec->first_audio.emplace(std::move(first_tx));
    dec->frames.emplace(std::move(frame_rx));
    dec->pcm.emplace(std::move(pcm_tx), control);
    dec->decoder = std::move(*decoder);
    dec->chain = std::move(chain);
    dec->model = session.model;
    gen->frames.emplace(std::move(frame_tx), control);
    gen->first_audio.emplace(std::move(first_rx));
    // The decoding thread starts first, so a failure here leaves nothing to join. The local
    // reference is dropped either way, so that this function does not keep the decoder's channel
    // ends alive.
    auto d = spawn([dec] { dec->run(); });
    dec.reset();
    if (!d) return spawn_failed();
    auto g = spawn([gen] { gen->run(); });
    if (!g) {
      workers.push_back(std::move(*d));
      return spawn_failed();
    }
    workers.push_back(std::move(*g));
    workers.push_back(std::move(*d));
  }
  gen.reset();

  // The workers stay reachable from here until the joiner has them, so a failed start can
  // still cancel and join them.
  auto held = std::make_shared<std::vector<Thread>>(std::move(workers));
  auto joiner = spawn([control, held] { run_joiner(std::move(*held), *control); });
  if (!joiner) {
    workers = std::move(*held);
    return spawn_failed();
  }
  held.reset();
  // From here the generating thread clears the flag; leaving this guard armed would free the
  // session while generation could still be running.
  release_on_failure.flag.reset();
  SpeechStream stream(std::move(pcm_rx), control, sample_rate);
  stream.own_joiner(std::move(*joiner));
  return stream;
}

std::uint32_t SessionOf::sample_rate() const {
  return static_cast<std::uint32_t>(model->sample_rate());
}

Result<SpeechStream> SessionOf::stream_with_rng(std::string_view text, std::unique_ptr<Rng> noise) {
  // A primed prefix longer than the budget counts as no free positions instead of wrapping around.
  const std::uint64_t free = primed_len > seq_budget_ ? 0 : seq_budget_ - primed_len;
  std::optional<std::uint64_t> cap = token_cap(*model, frame_rate, free);
  if (cap) cap = std::min(*cap, kMaxChunkTokensCap);
  auto chunks =
      plan_chunks(model->tokenizer().get(), text, max_chunk_tokens, normalize, frame_rate, cap);
  if (!chunks) return base::Unexpected(std::move(chunks).error());
  return stream_chunks(*this, std::move(*chunks), std::move(noise));
}

Result<SpeechStream> SessionOf::stream(std::string_view text) { return stream_seeded(text, seed); }

Result<SpeechStream> SessionOf::stream_seeded(std::string_view text, std::uint64_t s) {
  auto noise = make_noise(s, temperature);
  if (!noise) return base::Unexpected(std::move(noise).error());
  return stream_with_rng(text, std::move(*noise));
}

Result<std::vector<float>> SessionOf::say(std::string_view text) { return collect(stream(text)); }

Result<std::vector<float>> SessionOf::say_seeded(std::string_view text, std::uint64_t s) {
  return collect(stream_seeded(text, s));
}

// Encodes the text as given, without the normalization that plan_chunks applies, so the ids can
// differ from those synthesized for the same text.
Result<std::vector<uint32_t>> SessionOf::tokenize(std::string_view text) {
  const auto& tokenizer = model->tokenizer();
  if (!tokenizer) {
    return base::Unexpected(error::Error(
        error::Error::Tensor{tensor::Error::Msg("No tokenizer available for LUTConditioner")}));
  }
  auto ids = tokenizer->encode(text);
  if (!ids) return base::Unexpected(error::Error::from(std::move(ids).error()));
  return std::move(*ids);
}

Result<SpeechStream> SessionOf::stream_tokens(std::vector<uint32_t> ids,
                                              std::uint64_t frames_after_eos,
                                              std::unique_ptr<Rng> noise) {
  if (ids.empty()) return InvalidInput("nothing to synthesize: no tokens");
  plan::Chunk chunk;
  // The budget is computed from ids before the move below takes its contents. The tokens form one
  // chunk with no splitting, so a list beyond the limits is refused by stream_chunks.
  chunk.max_frames = frame_budget(frame_rate, ids.size());
  chunk.tokens = std::move(ids);
  chunk.frames_after_eos = frames_after_eos;
  std::vector<plan::Chunk> chunks;
  chunks.push_back(std::move(chunk));
  return stream_chunks(*this, std::move(chunks), std::move(noise));
}

}  // namespace talvo::synth
