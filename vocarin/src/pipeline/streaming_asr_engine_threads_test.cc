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

// An offline transcription and a stream pass both wait for the engine while another
// transcription holds it. A cancel made then reaches the waiting transcription when it runs
// (it was asked for before the cancel), and the stream pass still ignores it.
TEST(StreamThreads, ACancelReachesATranscriptionWaitingForTheEngine) {
  Watchdog watchdog(std::chrono::seconds(60));
  auto owned = std::make_unique<ExecuTorchEngine>();
  const ExecuTorchEngine* engine = owned.get();
  AsrEngine asr(std::move(owned));
  const testing::SpeechFixture speech = testing::LoadSpeechFixture(asr);

  // The holder keeps the engine from inside its first segment callback.
  testing::Gate busy, release;
  std::vector<std::string> held_segments;
  std::thread holder([&] {
    (void)asr.transcribe(PCMAudioData{speech.samples, 16000}, {},
                         [&](const TranscribedSegment& s) {
                           held_segments.push_back(s.text);
                           if (held_segments.size() == 1) {
                             busy.Open();
                             release.Wait();
                           }
                         },
                         {});
  });
  busy.Wait();

  testing::ResultLog log;
  ASSERT_EQ(asr.streamInit({FullBufferProcessorParams{0}, {}}, log.Callback()).code, 0);
  ASSERT_EQ(asr.streamAddAudioChunk(StreamAudioChunk{speech.samples, 16000}).code, 0);
  Result waiting_result(1, "not run");
  std::vector<std::string> waiting_segments;
  std::vector<double> waiting_progress;
  std::thread waiting([&] {
    waiting_result = asr.transcribe(
        PCMAudioData{speech.samples, 16000}, {},
        [&](const TranscribedSegment& s) { waiting_segments.push_back(s.text); },
        [&](const TranscriptionProgress& p) { waiting_progress.push_back(p.progress); });
  });
  // The stream's worker and the waiting transcription are both queued on the engine's mutex.
  while (ThreadsWaitingInside(engine, sizeof(ExecuTorchEngine)) < 2) std::this_thread::yield();

  asr.cancelTranscription();
  release.Open();
  holder.join();
  waiting.join();
  ASSERT_EQ(asr.streamFinish({FinishMode::Flush}).code, 0);

  EXPECT_EQ(held_segments, (std::vector<std::string>{"Hello, world."}));
  EXPECT_EQ(waiting_result.code, 0);
  EXPECT_EQ(waiting_result.message, "");
  EXPECT_TRUE(waiting_segments.empty());
  EXPECT_EQ(waiting_progress, (std::vector<double>{0.0}));
  ASSERT_EQ(log.Results().size(), 1u);
  EXPECT_EQ(std::get<FullStreamResult>(log.Results()[0]).full_transcript, speech.offline_text);

  // A cancel made before a transcription was asked for does not reach it.
  asr.cancelTranscription();
  std::string after;
  ASSERT_EQ(asr.transcribe(PCMAudioData{speech.samples, 16000}, {},
                           [&](const TranscribedSegment& s) { after += s.text; }, {})
                .code,
            0);
  EXPECT_EQ(after, speech.offline_text);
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
