/*
 * Holds the registered voices, primes model states from them and starts speech from those states.
 * Registration converts and stores a voice; a session that finds no primed state for it runs the
 * voice's prompt through the model and caches the result by name and guidance, and each session
 * grows its copy to its own budget. stream_with_rng plans the text into chunks, sizes a session
 * for the most demanding one and hands both to stream_chunks. Whatever changes a voice or the
 * conditions must also drop the primed states built from the old ones.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include "finite.h"
#include "loader.h"
#include "utils.h"

namespace talvo::synth {

namespace {

using stream_control::SpeechStream;

base::Unexpected<error::Error> InvalidInput(std::string message) {
  return base::Unexpected(error::Error(error::Error::InvalidInput{std::move(message)}));
}

// Carries a tensor failure over into the error type that this class's methods return.
base::Unexpected<error::Error> Converted(tensor::Error e) {
  return base::Unexpected(error::Error::from(std::move(e)));
}

// Voice prompts are held as f32, the element type of every CPU weight type.
Result<tensor::Tensor> ToWeightType(const tensor::Tensor& t) {
  auto r = t.to_dtype(tensor::DType::kF32);
  if (!r) return Converted(std::move(r).error());
  return std::move(*r);
}

// The filled count of the first budgeted layer state: the positions a prompt filled.
std::uint64_t PrimedPositions(const TTSState& state) {
  for (const LayerAttentionState& layer : state.transformer.layers) {
    if (const auto* mha = std::get_if<StreamingMHAState>(&layer)) return mha->filled;
  }
  // Without a layer of that kind the count is reported as zero, not as an error.
  return 0;
}

// Two decimals for messages, so 1.5 reads "1.50". snprintf cuts a number too long for the buffer
// instead of writing past it.
std::string Fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// ---- primed-state cache -------------------------------------------------------------------

std::optional<Primed> PrimedCache::find(const std::string& name, bool guidance) const {
  // The entry is copied out under the lock, so the caller can go on using it while another thread
  // clears or replaces the cached one.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({name, guidance});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PrimedCache::insert(std::string name, bool guidance, Primed primed) {
  std::lock_guard<std::mutex> lock(mu_);
  // A full cache is emptied as a whole, with no ordering by age. The test looks at the size alone,
  // so replacing an existing key in a full cache also empties it, leaving just the new entry.
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.insert_or_assign({std::move(name), guidance}, std::move(primed));
}

void PrimedCache::forget(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  // A voice can be cached twice, with and without the null state of guidance. Both come from the
  // same prompt, so both go.
  for (bool guidance : {false, true}) entries_.erase({std::string(name), guidance});
}

void PrimedCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

std::size_t PrimedCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool PrimedCache::contains(const std::string& name, bool guidance) const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.contains({name, guidance});
}

// ---- sessions ------------------------------------------------------------------------------

Result<std::optional<std::pair<std::string, const Voice*>>> SynthOf::voice_for(
    const std::optional<std::string>& name) const {
  // The requested name wins over the default. With neither, the result is an empty optional, which
  // means speech without a voice and is no error; a name that is not registered is one, and it
  // carries the known names.
  std::optional<std::string> wanted = name ? name : default_voice();
  if (!wanted) return std::optional<std::pair<std::string, const Voice*>>();
  auto it = voices_.find(*wanted);
  if (it == voices_.end()) {
    return base::Unexpected(error::Error(error::Error::UnknownVoice{*wanted, voices()}));
  }
  // The pointer leads into voices_, so it must not be kept across a change to that voice.
  return std::optional<std::pair<std::string, const Voice*>>(
      std::pair<std::string, const Voice*>(it->first, &it->second));
}

// A batch-of-one state with room for `budget` positions, already run through the model's no-voice
// prompt.
Result<TTSState> SynthOf::unprompted_state(std::uint64_t budget) const {
  auto state = model->init_flow_lm_state(1, budget);
  if (!state) return Converted(std::move(state).error());
  if (auto r = model->prompt_no_voice(*state); !r) return Converted(std::move(r).error());
  return std::move(*state);
}

// Builds a new state with the larger budget and the same conditions. The source stays as it is, so
// one cached entry can serve sessions of different budgets.
Result<TTSState> SynthOf::grow(const TTSState& state, std::uint64_t budget) {
  auto grown = state.transformer.with_seq_budget(budget);
  if (!grown) return Converted(std::move(grown).error());
  return TTSState{std::move(*grown), state.conditions};
}

// A model with an audio sink takes one position more than the voice has frames: 125 frames need
// 126.
std::uint64_t SynthOf::voice_positions(std::uint64_t frames) const {
  return frames + (model->audio_sink ? 1 : 0);
}

// Builds a session whose states hold max_seq_len positions. Without a voice they are prompted
// directly at that size and not cached; with one they come from the cache, or are primed at prompt
// size and cached, and are then grown. With guidance, a second null state goes through the same
// steps.
Result<SessionOf> SynthOf::session_at(const Resolved& options, std::uint64_t max_seq_len) const {
  auto found = voice_for(options.voice);
  if (!found) return base::Unexpected(std::move(found).error());
  TTSState state;
  std::optional<TTSState> null_state;
  if (!*found) {
    auto s = unprompted_state(max_seq_len);
    if (!s) return base::Unexpected(std::move(s).error());
    state = std::move(*s);
    state.conditions = conditioning;
    if (options.guidance) {
      auto n = unprompted_state(max_seq_len);
      if (!n) return base::Unexpected(std::move(n).error());
      null_state = std::move(*n);
      null_state->conditions = conditioning;
    }
  } else {
    const auto& [name, voice] = **found;
    auto frames = voice->prompt.dim(1);
    if (!frames) return Converted(std::move(frames).error());
    const std::uint64_t prompt_len = voice_positions(*frames);
    // Equality is refused too, since a prompt that fills the whole budget leaves no position for
    // text: 512 prompt positions do not fit a budget of 512. The check precedes the cache lookup,
    // so it also holds for voices already primed.
    if (prompt_len >= max_seq_len) {
      return base::Unexpected(error::Error(error::Error::VoicePromptTooLong{
          static_cast<std::size_t>(prompt_len), static_cast<std::size_t>(max_seq_len)}));
    }
    // The budget is not part of the key, because entries are stored at prompt size and grown per
    // session.
    std::optional<Primed> entry = primed.find(name, options.guidance);
    if (!entry) {
      // A voice's own conditions take precedence; the synthesizer-wide ones apply when it has
      // none.
      std::optional<tensor::Tensor> conditions =
          voice->conditions ? voice->conditions : conditioning;
      // Sized to exactly the prompt, which keeps the cached state small; the room for text and
      // frames is added by grow() below.
      auto cond = model->init_flow_lm_state(1, prompt_len);
      if (!cond) return Converted(std::move(cond).error());
      cond->conditions = conditions;
      if (auto r = model->prompt_audio(*cond, voice->prompt); !r) {
        return Converted(std::move(r).error());
      }
      Primed made{std::move(*cond), std::nullopt};
      if (options.guidance) {
        // The null branch is prompted either with the voice's encoded silence or with no voice at
        // all. The silence prompt has its own length, so its state is sized from its own frames;
        // otherwise the length of the main prompt is used.
        const bool silence_prompt = !config_.cfg_null_audio_empty && voice->null_prompt;
        std::uint64_t null_len = prompt_len;
        if (silence_prompt) {
          auto n = voice->null_prompt->dim(1);
          if (!n) return Converted(std::move(n).error());
          null_len = voice_positions(*n);
        }
        // The configuration asks for a silence prompt but the voice brought none. This returns
        // before the insert, so no entry without its null state is cached under the guidance key.
        if (!config_.cfg_null_audio_empty && !voice->null_prompt) {
          return base::Unexpected(error::Error::unsupported(
              !config_.voices.empty()
                  ? "this checkpoint has baked-in voices, which do not support CFG: disable it "
                    "(cfg_coef of 1.0 or unset)"
                  : "this model conditions its CFG null branch on silence "
                    "(cfg_null_audio_empty=false), which needs the voice's source audio. Register "
                    "the voice with add_voice_from_pcm instead of a precomputed embedding, or "
                    "disable CFG."));
        }
        auto null = model->init_flow_lm_state(1, null_len);
        if (!null) return Converted(std::move(null).error());
        null->conditions = conditions;
        auto r = silence_prompt ? model->prompt_audio(*null, *voice->null_prompt)
                                : model->prompt_no_voice(*null);
        if (!r) return Converted(std::move(r).error());
        made.null_state = std::move(*null);
      }
      // Reached once all parts are primed, so a failure above leaves the cache unchanged. The lock
      // is not held between find and insert: two calls that miss together both do the priming, and
      // the later insert replaces the earlier one.
      primed.insert(name, options.guidance, made);
      entry = std::move(made);
    }
    auto grown = grow(entry->state, max_seq_len);
    if (!grown) return base::Unexpected(std::move(grown).error());
    state = std::move(*grown);
    if (options.guidance) {
      // Guards the dereference below: an entry keyed with guidance must carry a null state.
      if (!entry->null_state) {
        return Converted(
            tensor::Error::Msg("internal: a primed entry keyed with guidance has no null branch"));
      }
      auto n = grow(*entry->null_state, max_seq_len);
      if (!n) return base::Unexpected(std::move(n).error());
      null_state = std::move(*n);
    }
  }
  SessionOf s;
  // Has to be read before the next line moves the state away.
  s.primed_len = PrimedPositions(state);
  s.state = std::move(state);
  s.modules = options.modules;
  // Both paths above have filled null_state whenever guidance is on, so the dereference holds.
  if (options.guidance) s.null_branch = NullBranch{options.cfg_coef, std::move(*null_state)};
  s.normalize = normalize;
  s.model = model;
  s.frame_rate = config_.mimi.frame_rate;
  s.seed = options.seed;
  s.max_chunk_tokens = options.max_chunk_tokens;
  s.temperature = options.temperature;
  s.seq_budget_ = max_seq_len;
  s.inline_ = inline_;
  return s;
}

// ---- queries -------------------------------------------------------------------------------

std::uint32_t SynthOf::sample_rate() const {
  return static_cast<std::uint32_t>(model->sample_rate());
}

std::vector<std::string> SynthOf::voices() const {
  std::vector<std::string> names;
  names.reserve(voices_.size());
  for (const auto& [name, voice] : voices_) names.push_back(name);
  return names;
}

bool SynthOf::supports_voice_cloning() const {
  // The same two conditions on which add_voice_from_pcm refuses a recording.
  return voice_encoder.has_value() && config_.voices.empty();
}

// The rate at which add_voice_from_pcm takes its samples: that of the separate speaker codec if
// one is configured, otherwise that of the main codec.
std::uint32_t SynthOf::voice_prompt_sample_rate() const {
  return static_cast<std::uint32_t>(config_.speaker_mimi ? config_.speaker_mimi->mimi.sample_rate
                                                         : config_.mimi.sample_rate);
}

// ---- registration --------------------------------------------------------------------------

Result<void> SynthOf::refuse_if_baked_in() const {
  if (config_.voices.empty()) return {};
  return base::Unexpected(
      error::Error::unsupported("this checkpoint has baked-in voices and supports no other voice"));
}

// The common last step of the add_voice methods. Both prompts are converted before anything is
// stored, so a failure leaves a voice already registered under this name as it was.
Result<void> SynthOf::register_voice(const std::string& name, Voice voice) {
  auto prompt = ToWeightType(voice.prompt);
  if (!prompt) return base::Unexpected(std::move(prompt).error());
  voice.prompt = std::move(*prompt);
  if (voice.null_prompt) {
    auto null = ToWeightType(*voice.null_prompt);
    if (!null) return base::Unexpected(std::move(null).error());
    voice.null_prompt = std::move(*null);
  }
  // States primed from the former voice of this name would otherwise keep being served for the new
  // one.
  forget_primed(name);
  voices_.insert_or_assign(name, std::move(voice));
  return {};
}

Result<void> SynthOf::add_voice_file(const std::string& name, const std::string& path) {
  if (auto r = refuse_if_baked_in(); !r) return r;
  auto emb = loader::load_voice_emb(path, config_.embeddings_ext, model->speaker_proj);
  if (!emb) return base::Unexpected(std::move(emb).error());
  // No null prompt comes from a file, so on a model with cfg_null_audio_empty false, session_at
  // refuses guidance for this voice.
  return register_voice(name, Voice{std::move(*emb), std::nullopt, std::nullopt});
}

Result<void> SynthOf::add_voice_catalog(const std::string& path) {
  auto entries = loader::read_voice_catalog(path);
  if (!entries) return base::Unexpected(std::move(entries).error());
  for (const auto& [name, file] : *entries) {
    // Stops at the first failure without undoing earlier work: if the third of five entries fails,
    // the first two stay registered.
    if (auto r = add_voice_file(name, file); !r) return r;
  }
  return {};
}

Result<void> SynthOf::add_voice_from_pcm(const std::string& name, std::span<const float> samples) {
  if (auto r = refuse_if_baked_in(); !r) return r;
  if (!voice_encoder) {
    return base::Unexpected(error::Error::unsupported(
        "this checkpoint has no speaker encoder, so it cannot clone voices"));
  }
  const std::uint32_t rate_hz = voice_prompt_sample_rate();
  const float rate = static_cast<float>(rate_hz);
  // The minimum is inclusive: a recording of exactly this many samples is accepted.
  const std::uint64_t min = DurationToSamples(config_.audio_prompt_min_duration, rate_hz);
  const std::size_t n = samples.size();
  if (n < min) {
    return InvalidInput("voice prompt is too short: got " + std::to_string(n) + " samples (" +
                        Fixed2(static_cast<double>(n) / rate) + "s at " + std::to_string(rate_hz) +
                        "Hz), need at least " + std::to_string(min) + " (" +
                        Fixed2(config_.audio_prompt_min_duration) + "s)");
  }
  // Yields the index of the first bad sample. The whole recording is checked, including a part
  // that the maximum duration cuts off below.
  if (const auto bad = FirstNonFinite(samples)) {
    return InvalidInput("voice prompt sample " + std::to_string(*bad) + " of " + std::to_string(n) +
                        " is " + (std::isnan(samples[*bad]) ? "NaN" : "infinite") +
                        "; a recording must hold finite samples");
  }
  const std::uint64_t max = DurationToSamples(config_.audio_prompt_max_duration, rate_hz);
  // A recording that is too long is cut to its beginning, not refused.
  const std::uint64_t count = std::min<std::uint64_t>(max, n);
  // The encoder gives a frame for every frame_size samples begun; refused before it runs.
  const std::uint64_t frame = std::max<std::uint64_t>(1, voice_encoder->encoder.frame_size);
  // Rounds up, as a frame begun counts in full: with 4 samples to a frame, 9 samples give (9 + 3)
  // / 4 = 3. The lower bound of 1 on the frame size keeps the division defined.
  if (auto over = loader::too_many_voice_frames((count + frame - 1) / frame)) {
    return InvalidInput("voice prompt has" + *over);
  }
  // A copy, because the loudness step changes the samples in place and the caller's are read-only.
  std::vector<float> kept(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count));
  if (auto r = utils::normalize_loudness(kept, rate_hz); !r) return Converted(std::move(r).error());
  auto audio = tensor::Tensor::from_vec(kept, {1, 1, kept.size()});
  if (!audio) return Converted(std::move(audio).error());
  auto emb = voice_encoder->encode_audio(*audio);
  if (!emb) return base::Unexpected(std::move(emb).error());
  Voice voice{std::move(*emb), std::nullopt, std::nullopt};
  // Silence of the same length as the kept recording goes through the same encoder and becomes the
  // null prompt that session_at needs for guidance on such a model.
  if (!config_.cfg_null_audio_empty) {
    auto silence = tensor::Tensor::zeros(audio->dims());
    if (!silence) return Converted(std::move(silence).error());
    auto null = voice_encoder->encode_audio(*silence);
    if (!null) return base::Unexpected(std::move(null).error());
    voice.null_prompt = std::move(*null);
  }
  return register_voice(name, std::move(voice));
}

Result<void> SynthOf::add_voice_from_embedding(const std::string& name,
                                               std::span<const float> values, std::size_t frames,
                                               std::size_t dim,
                                               std::optional<std::span<const float>> null_values) {
  if (auto r = refuse_if_baked_in(); !r) return r;
  const std::string shape = std::to_string(frames) + " x " + std::to_string(dim);
  if (auto over = loader::too_many_voice_frames(frames))
    return InvalidInput("embedding has" + *over);
  std::size_t count = 0;
  // The overflow test comes first because a wrapped product could match by accident: with a 64-bit
  // size, 2 x 2^63 wraps to 0 and would agree with an empty span.
  if (__builtin_mul_overflow(frames, dim, &count) || values.size() != count) {
    return InvalidInput("embedding has " + std::to_string(values.size()) + " values, expected " +
                        shape);
  }
  auto prompt = tensor::Tensor::from_vec(values, {1, frames, dim});
  if (!prompt) return Converted(std::move(prompt).error());
  Voice voice{std::move(*prompt), std::nullopt, std::nullopt};
  if (null_values) {
    // The null values are read with the same frames and dim as the prompt, so their count must be
    // equal.
    if (null_values->size() != values.size()) {
      return InvalidInput("null embedding has " + std::to_string(null_values->size()) +
                          " values, expected " + shape);
    }
    auto null = tensor::Tensor::from_vec(*null_values, {1, frames, dim});
    if (!null) return Converted(std::move(null).error());
    voice.null_prompt = std::move(*null);
  }
  return register_voice(name, std::move(voice));
}

Result<void> SynthOf::add_voice_from_latents(const std::string& name, std::span<const float> values,
                                             std::size_t channels, std::size_t frames) {
  if (auto r = refuse_if_baked_in(); !r) return r;
  if (auto over = loader::too_many_voice_frames(frames))
    return InvalidInput("latents have" + *over);
  std::size_t count = 0;
  // The same guarded product as for embeddings, but here the layout is channels first, then
  // frames.
  if (__builtin_mul_overflow(channels, frames, &count) || values.size() != count) {
    return InvalidInput("latents have " + std::to_string(values.size()) + " values, expected " +
                        std::to_string(channels) + " x " + std::to_string(frames));
  }
  auto latents = tensor::Tensor::from_vec(values, {1, channels, frames});
  if (!latents) return Converted(std::move(latents).error());
  // Latents are not yet an embedding; the model's speaker projection turns them into one.
  auto emb = loader::project_latents(*latents, "the voice latents", model->speaker_proj);
  if (!emb) return base::Unexpected(std::move(emb).error());
  return register_voice(name, Voice{std::move(*emb), std::nullopt, std::nullopt});
}

// Computes all the sums first and stores them afterwards, so a value the conditioners reject
// leaves the conditions and the primed states as they were.
Result<void> SynthOf::set_conditions(const std::map<std::string, std::string>& values) {
  // Here the caller's values win, as insert() keeps existing keys, and the first configured voice
  // fills the gaps. With a=1 from the caller and a=2, b=3 from the voice, the result is a=1, b=3.
  std::map<std::string, std::string> global = values;
  if (!config_.voices.empty())
    global.insert(config_.voices.front().conditions.begin(),
                  config_.voices.front().conditions.end());
  auto global_sum = conditioners.sum(global);
  if (!global_sum) return Converted(std::move(global_sum).error());
  std::vector<std::pair<std::string, std::optional<tensor::Tensor>>> per_voice;
  for (const VoiceConfig& vc : config_.voices) {
    std::map<std::string, std::string> own = values;
    // For a voice's own sum the precedence is reversed: the same example gives a=2, b=3.
    for (const auto& [k, v] : vc.conditions) own.insert_or_assign(k, v);
    auto sum = conditioners.sum(own);
    if (!sum) return Converted(std::move(sum).error());
    per_voice.emplace_back(vc.name, std::move(*sum));
  }
  for (auto& [name, sum] : per_voice) {
    auto it = voices_.find(name);
    // A configured voice that is not registered is passed over.
    if (it != voices_.end()) it->second.conditions = std::move(sum);
  }
  conditioning = std::move(*global_sum);
  // Primed states carry the conditions they were made with, so all of them are stale now.
  primed.clear();
  return {};
}

// ---- speaking ------------------------------------------------------------------------------

Result<std::vector<float>> SynthOf::say(std::string_view text) const {
  return say_with(text, SpeechOptions{});
}

Result<std::vector<float>> SynthOf::say_with(std::string_view text,
                                             const SpeechOptions& options) const {
  // A stream that could not start is passed on as it is, so collect receives the error in place of
  // a stream.
  return collect(stream_with(text, options));
}

Result<SpeechStream> SynthOf::stream(std::string_view text) const {
  return stream_with(text, SpeechOptions{});
}

Result<SpeechStream> SynthOf::stream_with(std::string_view text,
                                          const SpeechOptions& options) const {
  // Resolved here for the seed and temperature of the noise source; stream_with_rng takes the
  // unresolved options and resolves them again.
  auto resolved = resolve(defaults, options);
  if (!resolved) return base::Unexpected(std::move(resolved).error());
  auto noise = make_noise(resolved->seed, resolved->temperature);
  if (!noise) return base::Unexpected(std::move(noise).error());
  return stream_with_rng(text, options, std::move(*noise));
}

// The positions set aside for the voice prompt: at least 512, more for a long voice. Without an
// audio sink, 600 frames give 600 and 200 frames give 512.
Result<std::uint64_t> SynthOf::prompt_budget(
    const std::optional<std::pair<std::string, const Voice*>>& voice) const {
  if (!voice) return std::uint64_t{512};
  auto frames = voice->second->prompt.dim(1);
  if (!frames) return Converted(std::move(frames).error());
  return std::max<std::uint64_t>(512, voice_positions(*frames));
}

Result<SpeechStream> SynthOf::stream_with_rng(std::string_view text, const SpeechOptions& options,
                                              std::unique_ptr<Rng> noise) const {
  auto resolved = resolve(defaults, options);
  if (!resolved) return base::Unexpected(std::move(resolved).error());
  auto chunks = plan_chunks(model->tokenizer().get(), text, resolved->max_chunk_tokens, normalize,
                            config_.mimi.frame_rate, kMaxChunkTokensCap);
  if (!chunks) return base::Unexpected(std::move(chunks).error());
  auto voice = voice_for(resolved->voice);
  if (!voice) return base::Unexpected(std::move(voice).error());
  auto p = prompt_budget(*voice);
  if (!p) return base::Unexpected(std::move(p).error());
  std::uint64_t m = 0;
  for (const plan::Chunk& c : *chunks) {
    // The maximum and not the sum, because each chunk starts again from a copy of the session's
    // state. Chunks needing 30 + 100 and 50 + 60 positions give 130, and with a prompt share of
    // 512 the session gets 642.
    m = std::max<std::uint64_t>(m, text_positions(*model, c.tokens.size()) + c.max_frames);
  }
  auto session = session_at(*resolved, *p + m);
  if (!session) return base::Unexpected(std::move(session).error());
  return stream_chunks(*session, std::move(*chunks), std::move(noise));
}

Result<std::unique_ptr<SessionApi>> SynthOf::session(const SpeechOptions& options,
                                                     std::uint64_t budget) const {
  auto resolved = resolve(defaults, options);
  if (!resolved) return base::Unexpected(std::move(resolved).error());
  // The caller's budget is used as given; it has to exceed the voice's prompt, or session_at
  // refuses it.
  auto s = session_at(*resolved, budget);
  if (!s) return base::Unexpected(std::move(s).error());
  return std::unique_ptr<SessionApi>(std::make_unique<SessionOf>(std::move(*s)));
}

Result<std::unique_ptr<SessionApi>> SynthOf::session_default(const SpeechOptions& options) const {
  auto resolved = resolve(defaults, options);
  if (!resolved) return base::Unexpected(std::move(resolved).error());
  auto voice = voice_for(resolved->voice);
  if (!voice) return base::Unexpected(std::move(voice).error());
  auto p = prompt_budget(*voice);
  if (!p) return base::Unexpected(std::move(p).error());
  // The text is not known yet, so the session is sized for the largest chunk that the options and
  // the cap allow.
  const std::uint64_t n = std::min(resolved->max_chunk_tokens, kMaxChunkTokensCap);
  // The prompt share, the positions for n tokens of text and the frames such a chunk may generate,
  // all of which share one sequence.
  const std::uint64_t budget =
      *p + text_positions(*model, n) + frame_budget(config_.mimi.frame_rate, n);
  auto s = session_at(*resolved, budget);
  if (!s) return base::Unexpected(std::move(s).error());
  return std::unique_ptr<SessionApi>(std::make_unique<SessionOf>(std::move(*s)));
}

}  // namespace talvo::synth
