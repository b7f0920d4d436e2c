#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "bundle.h"
#include "failure.h"
#include "preprocess/lang.h"
#include "stream_control.h"
#include "synth.h"

namespace cantrel_addon {

// A value behind a mutex, reached through the guard that holds it. A holder that leaves by an
// exception releases it as any other does, and the next holder takes it over: every holder here
// changes its value only by a move into place at its end, so a failure inside one (a model that
// runs out of memory while a segment starts) leaves the value as it was. The failed task rejects
// its own promise; the engine stays usable.
template <typename T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Locked;
    explicit Guard(Locked* owner) : owner_(owner), lock_(owner->mu_) {}
    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Holds the lock while the guard lives.
  Guard lock() { return Guard(this); }

 private:
  std::mutex mu_;
  T value_;  // guarded by mu_
};

// How a segment ended, for `waitForCompletion`.
struct Completion {
  bool cancelled = false;
  std::uint64_t produced_samples = 0;
};

// Told how a segment ended; runs on the thread that watched the segment to its end.
using CompletionWait = std::function<void(base::Expected<Completion, Failure>)>;

// One started segment, shared by the engine (while it is current) and the reads and waits
// working on it. The last reference destroys the stream, which cancels the segment and waits
// for its threads: release it on a thread that may block.
struct Generation {
  explicit Generation(talvo::stream_control::SpeechStream stream);

  std::shared_ptr<talvo::stream_control::StreamControl> control;
  Locked<std::optional<talvo::stream_control::SpeechStream>> stream;
  std::atomic<bool> read_pending{false};

  // Waits for the segment's end: however many are pending, one thread (the watcher) blocks for
  // all of them. Taken alone, never with another lock.
  std::mutex waits_mu;
  std::vector<CompletionWait> waits;  // guarded by waits_mu
  bool watched = false;               // guarded by waits_mu: a watcher runs or must be started
};

// The options of a segment start after the binding converted them.
struct StartSegmentOpts {
  std::string text;
  std::string voice;
  std::uint32_t seed = 0;
  std::optional<talvo::preprocess::Lang> language;  // none: the text is spoken as given
};

// The state one `Cantrel` object owns, shared by the object and every operation it started.
// Each operation is split as the binding runs it: a quick check on the JavaScript thread or
// before the blocking work (`begin_*`), the blocking body on the blocking pool, and the release
// of the flag the operation took (`end_*`), run after the blocking body however it ended.
//
// Lock order: `synth_`, then `generation_`; a generation's `stream` lock is taken alone.
class EngineState {
 public:
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  // Drops the synthesiser and the current generation (the latter cancels a running segment and
  // waits for it): not to be run on the JavaScript thread while a segment runs.
  ~EngineState();

  // load: "Engine is disposed", then takes `busy` ("Engine is busy"), then clears the cancel
  // request.
  base::Expected<void, Failure> begin_load();
  // The load itself: the bundle checks, building the synthesiser, registering the voices.
  base::Expected<LoadResult, Failure> load(const std::filesystem::path& manifest_path,
                                           const std::string& device, std::uint32_t cpu_threads);

  // startSegment's front (after the options and language were converted): "Engine is
  // disposed", then takes `busy` ("Engine is busy"), then clears the cancel request.
  base::Expected<void, Failure> begin_start_segment();
  // Starts and publishes a segment: true, or false when the text is blank.
  base::Expected<bool, Failure> start_segment(StartSegmentOpts opts);

  // Clears `busy`; after a load or a segment start has ended, however it ended.
  void end_busy();

  // The current generation, or "No generation is active".
  base::Expected<std::shared_ptr<Generation>, Failure> current_generation();
  // The current generation with its read taken ("Only one audio read may be pending").
  base::Expected<std::shared_ptr<Generation>, Failure> begin_read();
  // The segment's next chunk, or none at its end.
  static base::Expected<std::optional<talvo::stream_control::Pcm>, Failure> read_next_audio(
      Generation& generation);
  // Clears the generation's pending read.
  static void end_read(Generation& generation);
  // Waits until the segment's threads have ended.
  static base::Expected<Completion, Failure> wait_for_completion(Generation& generation);
  // Registers `wait`, to be told how the segment ended by the segment's watcher. True when no
  // watcher runs for the segment: the caller must then run `watch_completion` on a thread that
  // may block (or, if it cannot, hand the waits back with `abandon_completion_waits`).
  static bool add_completion_wait(Generation& generation, CompletionWait wait);
  // The watcher: blocks until the segment's threads have ended, then tells every registered
  // wait (and each one registered meanwhile) what `wait_for_completion` answers, outside the
  // lock; returns when none is left.
  static void watch_completion(Generation& generation);
  // The registered waits, taken back when no watcher could be started for them.
  static std::vector<CompletionWait> abandon_completion_waits(Generation& generation);

  // Never blocks: sets the cancel request and cancels the current segment.
  void cancel();

  // dispose's quick part: marks the engine disposed and cancels.
  void begin_dispose();
  // Waits for a load or segment start to end, then takes the current generation out (the lock
  // released before it is cancelled and waited for) and destroys the synthesiser.
  base::Expected<void, Failure> dispose();

  bool disposed() const { return disposed_.load(std::memory_order_acquire); }

  // For tests of failures inside a task (reached from the test build of the add-on only): the
  // next load or segment start throws std::bad_alloc from inside, with the synthesiser's lock
  // held, where a model that runs out of memory would.
  void fail_next_task_for_testing() { fail_next_task_.store(true); }

 private:
  friend class EngineTestPeer;  // tests publish hand-made segments

  // "Engine is disposed", else takes `busy` ("Engine is busy") and clears the cancel request.
  base::Expected<void, Failure> take_busy();

  // Throws std::bad_alloc once after fail_next_task_for_testing.
  void fail_if_asked();

  Locked<talvo::synth::Synth> synth_;
  Locked<std::shared_ptr<Generation>> generation_;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> disposed_{false};
  std::atomic<bool> fail_next_task_{false};
};

}  // namespace cantrel_addon
