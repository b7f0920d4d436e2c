// Streams used from several threads at once: pushes, finishes and callbacks racing, and
// offline transcriptions and cancels beside a live stream on the real runtime.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executorch_engine.h"
#include "pipeline_test_util.h"
#include "vocarin/asr_engine.h"
#include "wav_file.h"

namespace vocarin {
namespace {

const std::filesystem::path kParakeet = std::filesystem::path(VOCARIN_TESTDATA) / "parakeet";

// Aborts the process when the test body has not ended in time: a deadlock fails loudly.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test still running after %llds\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Several threads push while another finishes; every sample accepted before the finish is in
// the last pass, and nothing is delivered after streamFinish returns.
TEST(StreamThreads, PushesFinishAndCallbacksRace) {
  Watchdog watchdog(std::chrono::seconds(60));
  for (int round = 0; round < 20; ++round) {
    auto owned = std::make_unique<testing::FakeOfflineEngine>();
    testing::FakeOfflineEngine& engine = *owned;
    AsrEngine asr(std::move(owned));
    std::atomic<int> results{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> late_result{false};
    ASSERT_EQ(asr.streamInit({FullBufferProcessorParams{0}, {}},
                             [&](const StreamResult& r) {
                               if (finished.load()) late_result = true;
                               EXPECT_TRUE(std::holds_alternative<FullStreamResult>(r));
                               ++results;
                             })
                  .code,
              0);
    std::atomic<int64_t> accepted{0};
    std::atomic<int> start_line{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
      pushers.emplace_back([&, t] {
        ++start_line;
        while (start_line.load() < 4) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          const size_t n = 16 * static_cast<size_t>(1 + (i + t) % 7);
          if (asr.streamAddAudioChunk(StreamAudioChunk{std::vector<float>(n, 0.1f), 16000}).code ==
              0) {
            accepted += static_cast<int64_t>(n);
          }
        }
      });
    }
    std::thread finisher([&] {
      ++start_line;
      while (start_line.load() < 4) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
      EXPECT_EQ(asr.streamFinish({round % 2 ? FinishMode::Flush : FinishMode::HardStop}).code, 0);
      finished = true;
    });
    for (std::thread& t : pushers) t.join();
    finisher.join();
    const std::vector<int64_t> calls = engine.Calls();
    if (accepted.load() == 0) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), accepted.load());
    }
    EXPECT_EQ(results.load(), static_cast<int>(calls.size()));
    EXPECT_FALSE(late_result.load());
  }
}

// A live stream on the real runtime while another thread transcribes offline and cancels
// again and again: the stream's passes keep every word.
TEST(StreamThreads, CancelsAndOfflineWorkLeaveStreamsWhole) {
  Watchdog watchdog(std::chrono::seconds(120));
  AsrEngine asr;
  ASSERT_EQ(asr.load({(kParakeet / "bundle").string(), ""}).code, 0);
  const ParsedWavFile wav = parseWavFile((kParakeet / "speech.wav").string());
  ASSERT_EQ(wav.code, 0);
  std::string offline;
  ASSERT_EQ(asr.transcribe(PCMAudioData{wav.samples, 16000}, {},
                           [&](const TranscribedSegment& s) { offline += s.text; }, {})
                .code,
            0);

  std::mutex mutex;
  std::vector<std::string> transcripts;
  ASSERT_EQ(asr.streamInit({FullBufferProcessorParams{0}, {}},
                           [&](const StreamResult& r) {
                             std::lock_guard<std::mutex> lock(mutex);
                             transcripts.push_back(std::get<FullStreamResult>(r).full_transcript);
                           })
                .code,
            0);
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop.load()) {
      asr.cancelTranscription();
      std::this_thread::yield();
    }
  });
  std::thread offline_worker([&] {
    for (int i = 0; i < 3; ++i) {
      (void)asr.transcribe(PCMAudioData{wav.samples, 16000}, {}, [](const TranscribedSegment&) {},
                           {});
    }
  });
  // The whole recording each time: every pass sees all of it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(asr.streamAddAudioChunk(StreamAudioChunk{wav.samples, 16000}).code, 0);
  }
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
  offline_worker.join();
  stop = true;
  canceller.join();
  ASSERT_FALSE(transcripts.empty());
  // A pass over k copies reads the offline text k times, joined by a space.
  std::vector<std::string> whole = {offline};
  for (int k = 1; k < 4; ++k) whole.push_back(whole.back() + " " + offline);
  for (const std::string& t : transcripts) {
    EXPECT_NE(std::find(whole.begin(), whole.end(), t), whole.end()) << t;
  }
  EXPECT_EQ(transcripts.back(), whole.back());
}

// How many threads of this process sleep in a futex wait on an address inside `object`, that
// is, wait for a mutex that is a member of it. Read from each thread's current system call
// in /proc.
int ThreadsWaitingInside(const void* object, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(object);
  int waiting = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    uintptr_t address = 0;
    if (in >> number >> std::hex >> address && number == SYS_futex && address >= begin &&
        address < begin + size) {
      ++waiting;
    }
  }
  return waiting;
}

// What one cancel stops, for each state of the engine: the offline transcription holding the
// engine, or, when a stream's pass holds it (or nothing does), the oldest offline
// transcription waiting for it, which stops as soon as it runs. A transcription counts as
// waiting from its requestTranscription, before any thread has called transcribe for it. Never
// a second transcription, never a stream's pass, never a transcription asked for later.
TEST(StreamThreads, OneCancelStopsOneOfflineTranscription) {
  Watchdog watchdog(std::chrono::seconds(120));
  enum class Holder { Nothing, Offline, StreamPass };
  enum class Outcome { Whole, StoppedAfterFirstSegment, StoppedBeforeRunning };
  struct Row {
    std::string name;
    Holder holder;
    bool stream_waits;  // a live stream's pass also waits for the engine
    int cancels;
    Outcome holder_outcome;
    std::vector<Outcome> waiting;  // in the order they were asked for
    // Asked for with requestTranscription before those waiting, transcribed only after the
    // cancels, in this order.
    std::vector<Outcome> requested;
  };
  using enum Outcome;
  const std::vector<Row> rows = {
      {"running", Holder::Offline, false, 1, StoppedAfterFirstSegment, {}, {}},
      {"running, one waiting and a stream pass waiting",
       Holder::Offline,
       true,
       1,
       StoppedAfterFirstSegment,
       {Whole},
       {}},
      {"running, two waiting, two cancels",
       Holder::Offline,
       false,
       2,
       StoppedAfterFirstSegment,
       {Whole, Whole},
       {}},
      {"stream pass running, two waiting",
       Holder::StreamPass,
       false,
       1,
       Whole,
       {StoppedBeforeRunning, Whole},
       {}},
      {"stream pass running, two waiting, two cancels",
       Holder::StreamPass,
       false,
       2,
       Whole,
       {StoppedBeforeRunning, Whole},
       {}},
      {"idle", Holder::Nothing, false, 1, Whole, {}, {}},
      {"idle, two requested", Holder::Nothing, false, 1, Whole, {}, {StoppedBeforeRunning, Whole}},
      {"running, one requested", Holder::Offline, false, 1, StoppedAfterFirstSegment, {}, {Whole}},
      {"stream pass running, one requested, one waiting",
       Holder::StreamPass,
       false,
       2,
       Whole,
       {Whole},
       {StoppedBeforeRunning}},
  };
  struct Run {
    Result result{1, "not run"};
    std::vector<std::string> segments;
    std::vector<double> progress;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto owned = std::make_unique<ExecuTorchEngine>();
    ExecuTorchEngine* engine = owned.get();
    AsrEngine asr(std::move(owned));
    const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);
    const PCMAudioData audio{speech.samples, 16000};
    auto expect = [&](const Run& run, Outcome outcome, const std::string& who) {
      EXPECT_EQ(run.result.code, 0) << who << ": " << run.result.message;
      EXPECT_EQ(run.result.message, "") << who;
      std::string text;
      for (const std::string& s : run.segments) text += s;
      switch (outcome) {
        case Whole:
          EXPECT_EQ(text, speech.offline_text) << who;
          EXPECT_EQ(run.progress, (std::vector<double>{0.0, 1.0})) << who;
          break;
        case StoppedAfterFirstSegment:
          EXPECT_EQ(run.segments, (std::vector<std::string>{"Hello, world."})) << who;
          EXPECT_EQ(run.progress, (std::vector<double>{0.0})) << who;
          break;
        case StoppedBeforeRunning:
          EXPECT_TRUE(run.segments.empty()) << who;
          EXPECT_EQ(run.progress, (std::vector<double>{0.0})) << who;
          break;
      }
    };

    // The holder keeps the engine from inside its first segment callback.
    testing::Gate busy, release;
    Run held;
    auto hold_at_first = [&](std::string text) {
      held.segments.push_back(std::move(text));
      if (held.segments.size() == 1) {
        busy.Open();
        release.Wait();
      }
    };
    std::thread holder;
    if (row.holder == Holder::Offline) {
      holder = std::thread([&] {
        held.result = asr.transcribe(
            audio, {}, [&](const TranscribedSegment& s) { hold_at_first(s.text); },
            [&](const TranscriptionProgress& p) { held.progress.push_back(p.progress); });
      });
    } else if (row.holder == Holder::StreamPass) {
      // The call a stream's pass makes.
      holder = std::thread([&] {
        held.result = engine->transcribeForStream(
            NonOwningPCMAudioData{speech.samples.data(), speech.samples.size(), 16000}, {},
            [&](InternalTranscribedSegment s) { hold_at_first(std::move(s.text)); },
            [&](const TranscriptionProgress& p) { held.progress.push_back(p.progress); });
      });
    }
    if (row.holder != Holder::Nothing) busy.Wait();

    int queued = 0;
    testing::ResultLog log;
    if (row.stream_waits) {
      ASSERT_EQ(asr.streamInit({FullBufferProcessorParams{0}, {}}, log.Callback()).code, 0);
      ASSERT_EQ(asr.streamAddAudioChunk(StreamAudioChunk{speech.samples, 16000}).code, 0);
      ++queued;
      while (ThreadsWaitingInside(engine, sizeof(ExecuTorchEngine)) < queued) {
        std::this_thread::yield();
      }
    }
    std::vector<TranscriptionRequest> requests;
    for (size_t i = 0; i < row.requested.size(); ++i) {
      requests.push_back(asr.requestTranscription());
    }
    std::vector<Run> waiting(row.waiting.size());
    std::vector<std::thread> waiters;
    for (Run& run : waiting) {
      waiters.emplace_back([&] {
        run.result = asr.transcribe(
            audio, {}, [&](const TranscribedSegment& s) { run.segments.push_back(s.text); },
            [&](const TranscriptionProgress& p) { run.progress.push_back(p.progress); });
      });
      // Asked for one after the other: each waits before the next is asked for.
      ++queued;
      while (ThreadsWaitingInside(engine, sizeof(ExecuTorchEngine)) < queued) {
        std::this_thread::yield();
      }
    }

    for (int i = 0; i < row.cancels; ++i) asr.cancelTranscription();
    release.Open();
    if (holder.joinable()) holder.join();
    for (std::thread& t : waiters) t.join();
    if (row.holder != Holder::Nothing) expect(held, row.holder_outcome, "holder");
    for (size_t i = 0; i < waiting.size(); ++i) {
      expect(waiting[i], row.waiting[i], "waiting " + std::to_string(i + 1));
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      Run run;
      run.result = asr.transcribe(
          std::move(requests[i]), audio, {},
          [&](const TranscribedSegment& s) { run.segments.push_back(s.text); },
          [&](const TranscriptionProgress& p) { run.progress.push_back(p.progress); });
      expect(run, row.requested[i], "requested " + std::to_string(i + 1));
    }
    if (row.stream_waits) {
      ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);
      ASSERT_EQ(log.Results().size(), 1u);
      EXPECT_EQ(std::get<FullStreamResult>(log.Results()[0]).full_transcript, speech.offline_text);
    }
    // A transcription asked for after the cancels runs whole.
    Run after;
    after.result = asr.transcribe(
        audio, {}, [&](const TranscribedSegment& s) { after.segments.push_back(s.text); },
        [&](const TranscriptionProgress& p) { after.progress.push_back(p.progress); });
    expect(after, Whole, "asked for afterwards");
  }
}

// The windowed step that live streams use ignores cancels made while it runs.
TEST(StreamThreads, TransducerStepsIgnoreCancels) {
  Watchdog watchdog(std::chrono::seconds(60));
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(kParakeet / "bundle").string(), ""}).code, 0);
  const ParsedWavFile wav = parseWavFile((kParakeet / "speech.wav").string());
  ParakeetStepInput input;
  input.data = wav.samples.data();
  input.sample_count = wav.samples.size();
  input.sample_rate_hz = 16000;
  input.decode_frames = -1;
  const ParakeetStepResult quiet = engine.parakeetTranscribeStep(input);
  ASSERT_EQ(quiet.result.code, 0);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> cancels{0};
  std::thread canceller([&] {
    while (!stop.load()) {
      engine.cancelTranscription();
      ++cancels;
    }
  });
  while (cancels.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) {
    const ParakeetStepResult r = engine.parakeetTranscribeStep(input);
    ASSERT_EQ(r.result.code, 0);
    EXPECT_EQ(r.text, quiet.text);
  }
  stop = true;
  canceller.join();
}

}  // namespace
}  // namespace vocarin
