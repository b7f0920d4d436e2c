/*
 * Loads a voice bundle into one synthesiser, then starts, reads, awaits, cancels and disposes of
 * its speech segments. A load or a start takes the busy flag in its `begin_*` call, runs its
 * blocking body under the synthesiser's lock and gives the flag back in `end_busy`. The body
 * publishes its result only as its last step, so a failure leaves the earlier synthesiser or
 * segment in place. Reads and waits work on a shared reference to the current segment and need
 * neither the busy flag nor the synthesiser. Cancelling goes through an atomic request and the
 * segment's control, so it can reach work that is blocked.
 */
#include "engine.h"

#include <chrono>
#include <new>
#include <thread>

#include "preprocess/normalize.h"
#include "synth_builder.h"
#include "synth_options.h"
#include "tensor/thread_pool.h"
#include "tok/tok.h"

namespace cantrel_addon {

namespace {

using talvo::stream_control::Pcm;
using talvo::stream_control::SpeechStream;

template <typename E>
base::Unexpected<Failure> Fail(E error) {
  return base::Unexpected(Failure{std::move(error)});
}

// The rewrite passes a segment's text gets when it names a language: numbers, currency, dashed
// digits, e-mail addresses, URLs, abbreviations and elongations.
constexpr std::uint32_t kSegmentPasses = 0x7F;

// How often `dispose` looks whether a load or segment start has ended.
constexpr std::chrono::milliseconds kBusyPoll{2};

}  // namespace

// `control` is declared before `stream`, so it is initialised while `s` is still whole; swapping
// the two members would read a stream already moved from.
Generation::Generation(SpeechStream s)
    : control(s.control()), stream(std::optional<SpeechStream>(std::move(s))) {}

EngineState::~EngineState() = default;

base::Expected<void, Failure> EngineState::take_busy() {
  if (disposed()) return Fixed(msg::kEngineDisposed);
  // A refused caller must not call `end_busy`: the flag belongs to the running operation. The
  // cancel request is cleared only past this point, so a refused call cannot wipe out a cancel
  // meant for that operation.
  if (busy_.exchange(true)) return Fixed(msg::kEngineBusy);
  cancel_requested_.store(false);
  return {};
}

base::Expected<void, Failure> EngineState::begin_load() { return take_busy(); }

base::Expected<LoadResult, Failure> EngineState::load(const std::filesystem::path& manifest_path,
                                                      const std::string& device,
                                                      std::uint32_t cpu_threads) {
  // Checked again because a dispose may have come between `begin_load` and this body.
  if (disposed()) return Fixed(msg::kEngineDisposed);
  auto checked = check_bundle(manifest_path, device, cpu_threads);
  if (!checked) return base::Unexpected(std::move(checked).error());
  const Bundle& bundle = checked->bundle;

  auto synth_lock = synth_.lock();
  talvo::synth::Synth& synth = *synth_lock;
  if (synth) return Fixed(msg::kAlreadyLoaded);

  // One setting for the whole process, shared by every engine; set for either device.
  tensor::set_num_threads(cpu_threads);

  auto weights = contained_file(checked->dir, bundle.weights);
  if (!weights) return base::Unexpected(std::move(weights).error());
  // The synthesiser never normalises: each segment is normalised before it starts.
  auto builder = talvo::synth::SynthBuilder::New(std::move(checked->config), weights->string(),
                                                 talvo::preprocess::Normalize{});

  auto tokenizer_path = contained_file(checked->dir, bundle.tokenizer);
  if (!tokenizer_path) return base::Unexpected(std::move(tokenizer_path).error());
  auto tok = talvo::tok::Tok::open(tokenizer_path->string());
  if (!tok) return Fail(std::move(tok).error());
  builder.tokenizer(std::make_unique<talvo::tok::Tok>(std::move(*tok)));

  auto device_kind = talvo::synth::device_from_str(device);
  if (!device_kind) return Fail(std::move(device_kind).error());
  builder.device = *device_kind;
  // q8_0 is a CPU weight type; a bundle asking for it loads without it on the GPU.
  if (checked->quant == CpuQuant::kQ8_0 && device == "cpu") {
    builder.quant = talvo::synth::Quant::kQ8_0;
  }
  builder.temperature = bundle.temperature;
  builder.cfg_coef = bundle.cfg_coef;

  fail_if_asked();
  auto built = std::move(builder).build();
  if (!built) return Fail(std::move(built).error());
  // Kept local until everything below has succeeded, so a bad voice or a cancel leaves the engine
  // unloaded and a later load can still run.
  talvo::synth::Synth loaded = std::move(*built);

  for (const Voice& voice : bundle.voices) {
    // Resolved again: the file may have been swapped since the manifest was checked.
    auto path = contained_file(checked->dir, voice.path);
    if (!path) return base::Unexpected(std::move(path).error());
    if (auto r = loaded->add_voice_file(voice.id, path->string()); !r) {
      return Fail(std::move(r).error());
    }
  }

  auto result = load_result(bundle, loaded->sample_rate());
  if (!result) return result;
  // The only place a load looks at the request: a cancel during the build, or one made by
  // `begin_dispose`, takes effect here, and one arriving later does not undo the load.
  if (cancel_requested_.load(std::memory_order_acquire)) return Fixed(msg::kLoadCancelled);
  synth = std::move(loaded);
  return result;
}

base::Expected<void, Failure> EngineState::begin_start_segment() { return take_busy(); }

base::Expected<bool, Failure> EngineState::start_segment(StartSegmentOpts opts) {
  if (disposed()) return Fixed(msg::kEngineDisposed);
  {
    // This lock is dropped before `synth_` is taken, since holding it would reverse the lock
    // order. The busy flag keeps another start from publishing in between.
    auto current = generation_.lock();
    const std::shared_ptr<Generation>& generation = *current;
    if (generation && !generation->control->is_finished()) return Fixed(msg::kGenerationActive);
  }

  // Declared before the guards so that the previous segment (finished, see above) is released
  // after both locks.
  std::shared_ptr<Generation> previous;
  auto synth_lock = synth_.lock();
  const talvo::synth::Synth& synth = *synth_lock;
  if (!synth) return Fixed(msg::kNotLoaded);

  std::string text = std::move(opts.text);
  if (opts.language) {
    text = talvo::preprocess::Normalize{kSegmentPasses, opts.language}.apply(std::move(text));
  }
  // Tested after normalising, which can empty a text: a lone closing quote with English set gives
  // false here, while without a language it goes on to the synthesiser, which refuses it.
  if (IsBlank(text)) return false;

  talvo::synth::SpeechOptions options;
  options.voice = std::move(opts.voice);
  options.seed = opts.seed;
  fail_if_asked();
  auto stream = synth->stream_with(text, options);
  if (!stream) return Fail(std::move(stream).error());
  auto generation = std::make_shared<Generation>(std::move(*stream));

  // `cancel` sets its request before taking this lock. Checking the request and publishing under
  // one hold therefore leaves no gap: either the request is seen here, or `cancel` finds the new
  // segment and cancels it.
  auto generation_lock = generation_.lock();
  // A cancel since this start began: the new segment is published already cancelled.
  if (cancel_requested_.load(std::memory_order_acquire)) generation->control->cancel();
  previous = std::exchange(*generation_lock, std::move(generation));
  return true;
}

void EngineState::end_busy() { busy_.store(false); }

void EngineState::fail_if_asked() {
  if (fail_next_task_.exchange(false)) throw std::bad_alloc();
}

// Hands out a shared reference, so the segment outlives its replacement or a dispose while the
// caller works on it.
base::Expected<std::shared_ptr<Generation>, Failure> EngineState::current_generation() {
  auto current = generation_.lock();
  const std::shared_ptr<Generation>& generation = *current;
  if (!generation) return Fixed(msg::kNoGeneration);
  return generation;
}

base::Expected<std::shared_ptr<Generation>, Failure> EngineState::begin_read() {
  auto generation = current_generation();
  if (!generation) return generation;
  // The flag belongs to the segment, not the engine. Only a caller that got the segment from here
  // may call `end_read`; a refused one would release someone else's read.
  if ((*generation)->read_pending.exchange(true)) return Fixed(msg::kReadPending);
  return generation;
}

base::Expected<std::optional<Pcm>, Failure> EngineState::read_next_audio(Generation& generation) {
  // Held while `next` blocks; `cancel` can still end the read because it uses the control and
  // never this lock.
  auto stream = generation.stream.lock();
  std::optional<SpeechStream>& held = *stream;
  if (!held) return std::optional<Pcm>();
  auto next = held->next();
  // The segment's failure text reaches the caller as it is.
  if (!next) return Fail(std::move(next).error());
  return std::move(*next);
}

void EngineState::end_read(Generation& generation) { generation.read_pending.store(false); }

base::Expected<Completion, Failure> EngineState::wait_for_completion(Generation& generation) {
  generation.control->wait();
  // A failure takes precedence over a cancel: a segment with both is reported as failed.
  if (auto text = generation.control->error()) {
    return Fail(
        talvo::error::Error(talvo::error::Error::Tensor{tensor::Error::Msg(std::move(*text))}));
  }
  return Completion{generation.control->is_cancelled(), generation.control->samples()};
}

bool EngineState::add_completion_wait(Generation& generation, CompletionWait wait) {
  std::lock_guard lock(generation.waits_mu);
  generation.waits.push_back(std::move(wait));
  // True only for the wait that turns `watched` on: of two waits added in a row, the first gets
  // true and the second false.
  return !std::exchange(generation.watched, true);
}

void EngineState::watch_completion(Generation& generation) {
  for (;;) {
    auto ended = wait_for_completion(generation);
    std::vector<CompletionWait> waits;
    {
      std::lock_guard lock(generation.waits_mu);
      waits.swap(generation.waits);
      // Finding the list empty and clearing `watched` happen under one lock. A wait added before
      // is told in this round; one added after gets true and starts a new watcher, so none is
      // stranded.
      if (waits.empty()) {
        generation.watched = false;
        return;
      }
    }
    // Called without the lock, so waits can be registered meanwhile; the next round picks them up,
    // its own wait being already over.
    for (CompletionWait& wait : waits) wait(ended);
  }
}

std::vector<CompletionWait> EngineState::abandon_completion_waits(Generation& generation) {
  std::lock_guard lock(generation.waits_mu);
  generation.watched = false;
  return std::exchange(generation.waits, {});
}

void EngineState::cancel() {
  cancel_requested_.store(true);
  auto current = generation_.lock();
  if (const std::shared_ptr<Generation>& generation = *current) generation->control->cancel();
}

void EngineState::begin_dispose() {
  // Set before the cancel, so a body that starts later is refused, and one already past its check
  // meets the cancel request.
  disposed_.store(true);
  cancel();
}

// Waiting for the busy flag comes first, as a start still running could publish a segment after
// the current one was taken out. Never call it between a `begin_*` and its `end_busy` on the same
// thread: the loop would not end. A repeated call finds nothing left and succeeds.
base::Expected<void, Failure> EngineState::dispose() {
  while (busy_.load()) std::this_thread::sleep_for(kBusyPoll);

  // The segment is waited for without the lock: `cancel` takes it on the JavaScript thread.
  std::shared_ptr<Generation> generation = std::exchange(*generation_.lock(), nullptr);
  if (generation) {
    generation->control->cancel();
    generation->control->wait();
    // Drops only this reference; a read or wait still holding the segment destroys the stream when
    // it lets go.
    generation.reset();
  }

  // Destroyed after the lock is released.
  talvo::synth::Synth synth = std::move(*synth_.lock());
  return {};
}

}  // namespace cantrel_addon
