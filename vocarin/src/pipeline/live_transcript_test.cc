// Live streams through AsrEngine over the real runtime and its scripted models read like an
// offline transcription of the same audio: every processor kind, streams that do and do not
// end on an encoder frame, pushes from one sample to the whole stream, each push taken by the
// stream's worker before the next, with and without silence at the end. And a stream callback
// that throws once mid-stream costs none of the text that follows.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parakeet_test_util.h"
#include "pipeline_test_util.h"
#include "vocarin/asr_engine.h"
#include "voxtral_realtime/voxtral_test_util.h"

namespace vocarin {
namespace {

namespace voxtral = testing::voxtral;
using testing::kParakeetTestdata;

// Piece ids of the fixture tokenizer (testdata/parakeet/golden.json).
constexpr int64_t kHello = 22, kComma = 116, kWorld = 19, kPeriod = 110, kHi = 23, kQuestion = 115,
                  kYes = 33, kBang = 117, kThe = 15, kNext = 58, kSpeech = 40, kModel = 64;
constexpr size_t kFrame = 1280;

// "Hello, world. Hi? Yes! the next speech model." for the scripted transducer: one run of
// frames per token, pauses after the sentences (64 frames, 5.12 s).
std::vector<float> LongSpeech() {
  testing::SpeechBuilder b;
  b.Silence(3).Token(kHello, 5).Token(kComma, 1).Token(kWorld, 6).Token(kPeriod, 2).Silence(6);
  b.Token(kHi, 4).Token(kQuestion, 1).Silence(5).Token(kYes, 7).Token(kBang, 1).Silence(4);
  b.Token(kThe, 3).Token(kNext, 4).Token(kSpeech, 5).Token(kModel, 4).Token(kPeriod, 1);
  b.Silence(2);
  return b.samples();
}

// "Hello," (4 frames): short enough to push sample by sample.
std::vector<float> ShortSpeech() {
  testing::SpeechBuilder b;
  b.Silence(1).Token(kHello, 2).Token(kComma, 1);
  return b.samples();
}

std::vector<float> With(std::vector<float> samples, size_t zeros) {
  samples.resize(samples.size() + zeros, 0.0f);
  return samples;
}

// The stream's worker, watched through /proc: after a push, the test waits until the worker
// has taken it and sleeps on its queue again, so that no two pushes reach the processor as
// one batch. (A worker that blocks elsewhere only ends one wait early.)
class WorkerWatch {
 public:
  // Call before the stream opens; Find after.
  WorkerWatch() : before_(Tasks()) {}

  void Find() {
    for (pid_t tid : Tasks()) {
      if (!before_.count(tid)) tid_ = tid;
    }
    ASSERT_NE(tid_, 0) << "no worker thread appeared";
    // Its idle wait: a futex inside the queue's condition variable.
    WaitUntil([&](const State& s) {
      idle_address_ = s.address;
      return s.futex;
    });
  }

  // Runs `push`, then waits until the worker has blocked again on its queue.
  template <typename Push>
  void Paced(Push push) {
    const long switches = Read().switches;
    push();
    WaitUntil([&](const State& s) {
      const uintptr_t distance =
          s.address > idle_address_ ? s.address - idle_address_ : idle_address_ - s.address;
      return s.switches > switches && s.futex && distance < 32;
    });
  }

 private:
  struct State {
    bool futex = false;
    uintptr_t address = 0;
    long switches = 0;
  };

  static std::set<pid_t> Tasks() {
    std::set<pid_t> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      tasks.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return tasks;
  }

  State Read() const {
    State s;
    const std::string dir = "/proc/self/task/" + std::to_string(tid_);
    std::ifstream syscall_file(dir + "/syscall");
    long number = -1;
    if (syscall_file >> number >> std::hex >> s.address) s.futex = number == SYS_futex;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.switches = std::stol(line.substr(24));
    }
    return s;
  }

  template <typename Done>
  void WaitUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(Read()) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }

  std::set<pid_t> before_;
  pid_t tid_ = 0;
  uintptr_t idle_address_ = 0;
};

// What a stream delivered: the committed text (the last full transcript for the full-buffer
// kind) and any error.
struct Delivered {
  std::string text;
  std::vector<std::string> errors;
};

Delivered Collect(const std::vector<StreamResult>& results) {
  Delivered d;
  for (const StreamResult& r : results) {
    if (const auto* full = std::get_if<FullStreamResult>(&r)) d.text = full->full_transcript;
    if (const auto* inc = std::get_if<IncrementalStreamResult>(&r)) {
      d.text += inc->incremental_transcript;
    }
    if (const auto* e = std::get_if<StreamError>(&r)) d.errors.push_back(e->error_message);
  }
  return d;
}

// Streams `samples` in pushes of `chunk`, paced, and finishes with a flush. `on_result` sees
// every result first and may throw.
Delivered Stream(AsrEngine& asr, const ProcessorParams& params, const std::vector<float>& samples,
                 size_t chunk, std::function<void(const StreamResult&)> on_result = {}) {
  std::mutex mutex;
  std::vector<StreamResult> results;
  WorkerWatch worker;
  const Result opened = asr.streamInit({params, {}}, [&](const StreamResult& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(r);
    }
    if (on_result) on_result(r);
  });
  EXPECT_EQ(opened.code, 0) << opened.message;
  worker.Find();
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const size_t n = std::min(chunk, samples.size() - at);
    worker.Paced([&] {
      const Result pushed =
          asr.streamAddAudioChunk({{samples.begin() + at, samples.begin() + at + n}, 16000});
      EXPECT_EQ(pushed.code, 0) << pushed.message;
    });
  }
  const Result finished = asr.streamFinish({FinishMode::Flush});
  EXPECT_EQ(finished.code, 0) << finished.message;
  std::lock_guard<std::mutex> lock(mutex);
  return Collect(results);
}

// The re-transcribing kinds run a pass once `cadence` new samples came since the last one, and
// their finish transcribes nothing more: the samples their last pass heard.
size_t HeardByLastPass(size_t total, size_t chunk, size_t cadence) {
  size_t heard = 0;
  for (size_t pushed = 0; pushed < total;) {
    pushed = std::min(total, pushed + chunk);
    if (pushed - heard >= cadence) heard = pushed;
  }
  return heard;
}

// Offline transcriptions of prefixes of one recording, each made once.
class Offline {
 public:
  Offline(AsrEngine& asr, const std::vector<float>& samples) : asr_(asr), samples_(samples) {}
  const std::string& Of(size_t count) {
    auto [it, fresh] = texts_.try_emplace(count);
    if (fresh) {
      const std::vector<float> prefix(samples_.begin(), samples_.begin() + count);
      const Result r = asr_.transcribe(
          PCMAudioData{prefix, 16000}, {},
          [&text = it->second](const TranscribedSegment& s) { text += s.text; }, {});
      EXPECT_EQ(r.code, 0) << r.message;
    }
    return it->second;
  }

 private:
  AsrEngine& asr_;
  const std::vector<float>& samples_;
  std::map<size_t, std::string> texts_;
};

constexpr int32_t kCadenceMs = 200;

// Cuts behind committed sentences as soon as half a second is retained.
LocalAgreementProcessorParams LocalAgreement(UnitizationParams units) {
  LocalAgreementProcessorParams p;
  p.transcribe_cadence_ms = kCadenceMs;
  p.trim_audio_buffer_threshold_ms = 500;
  p.cutoff_lookback_ms = 100;
  p.dedup_max_gap_ms = 500;
  p.dedup_max_units = 4;
  p.agreed_holdback_units = 1;
  p.unitization_params = units;
  p.comparator_params = TextComparatorParams{false};
  return p;
}

struct Kind {
  std::string name;
  ProcessorParams params;
  // Whether the finish leaves the audio after the last pass untranscribed (the cadence rule of
  // the re-transcribing kinds): the text is then that of the audio the last pass heard.
  bool last_pass_only;
};

// The Parakeet kinds over the fixture bundle.
std::vector<Kind> ParakeetKinds() {
  return {
      {"full buffer", FullBufferProcessorParams{kCadenceMs}, true},
      {"local agreement, tokens", LocalAgreement(TokenUnitizationParams{}), true},
      {"local agreement, words", LocalAgreement(WordUnitizationParams{}), true},
      // Not here, by the agreement rule: with repeat removal off (no units, or a gap of 0), a
      // closing punctuation unit, timed at the end of its word, starts at the last committed
      // time, so it passes a cutoff that looks back at all and is committed again by the next
      // pass ("Hello,, world.."). Only the repeat removal drops it.

      {"n-segment", NSegmentProcessorParams{kCadenceMs, 1}, true},
      // A window of 8 + 12 + 12 frames, so that long streams slide it and end with a flush
      // past it. The model hears only its window: a word must fit the left context (here it
      // does), or a step that starts inside it would hear it begin again.
      {"chunked transducer", ParakeetProcessorParams{640, 1000, 1000, 10, {}, {}}, false},
      {"chunked transducer, short windows", ParakeetProcessorParams{640, 240, 160, 10, {}, 500},
       false},
  };
}

// Chunk sizes: both sides of a frame, a push that is the whole stream, and seeded random
// sizes.
std::vector<size_t> ChunkSizes(size_t total, uint32_t seed) {
  std::vector<size_t> sizes = {kFrame - 1, kFrame + 1, 1600, total};
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(500, 12000);
  for (int i = 0; i < 2; ++i) sizes.push_back(pick(random));
  return sizes;
}

TEST(LiveTranscripts, ReadLikeOfflineTranscriptionOfTheSameAudio) {
  AsrEngine asr;
  ASSERT_EQ(asr.load({(kParakeetTestdata / "bundle").string(), ""}).code, 0);
  struct Audio {
    std::string name;
    std::vector<float> samples;
    std::vector<size_t> chunks;
  };
  // 64 frames of speech; then half a frame more, or a second of silence (12.5 frames).
  std::vector<Audio> audios;
  for (const auto& [name, zeros] : std::vector<std::pair<std::string, size_t>>{
           {"whole frames", 0}, {"half a frame more", 640}, {"a second of silence", 16000}}) {
    std::vector<float> all = With(LongSpeech(), zeros);
    audios.push_back({name, all, ChunkSizes(all.size(), 33 + static_cast<uint32_t>(zeros))});
  }
  audios.push_back({"short", ShortSpeech(), {1}});
  audios.push_back({"short and half a frame", With(ShortSpeech(), 640), {7}});

  for (const Audio& audio : audios) {
    Offline offline(asr, audio.samples);
    for (const Kind& kind : ParakeetKinds()) {
      for (size_t chunk : audio.chunks) {
        const std::string row =
            kind.name + " / " + audio.name + " / pushes of " + std::to_string(chunk);
        const size_t heard = kind.last_pass_only ? HeardByLastPass(audio.samples.size(), chunk,
                                                                   16000 * kCadenceMs / 1000)
                                                 : audio.samples.size();
        const Delivered d = Stream(asr, kind.params, audio.samples, chunk);
        EXPECT_TRUE(d.errors.empty()) << row << ": " << d.errors.front();
        EXPECT_EQ(d.text, offline.Of(heard)) << row;
      }
    }
  }
}

// The native kind over the scripted streaming model, which has no offline transcription (the
// engine refuses one): its text is the one the audio spells.
TEST(LiveTranscripts, NativeStreamsReadTheWholeTextAtEveryChunkSize) {
  AsrEngine asr;
  ASSERT_EQ(asr.load({(voxtral::kVoxtralTestdata / "bundle").string(), ""}).code, 0);
  const std::string text = "Hello, world. Hi? Yes!";
  const std::vector<float> speech =
      voxtral::Steps(voxtral::Concat({{0}, voxtral::Spell(text), {0}}));
  struct Row {
    std::string name;
    std::vector<float> samples;
    std::vector<size_t> chunks;
  };
  const std::vector<Row> rows = {
      {"whole steps", speech, ChunkSizes(speech.size(), 7)},
      {"half a step more", With(speech, 640), ChunkSizes(speech.size() + 640, 8)},
      {"a second of silence", With(speech, 16000), {1600, speech.size() + 16000}},
      {"short, sample by sample",
       voxtral::Steps(voxtral::Concat({{0}, voxtral::Spell("Hi?"), {0}})),
       {1}},
  };
  for (const Row& row : rows) {
    for (size_t chunk : row.chunks) {
      const std::string name = row.name + " / pushes of " + std::to_string(chunk);
      const Delivered d = Stream(asr, NativeStreamProcessorParams{}, row.samples, chunk);
      EXPECT_TRUE(d.errors.empty()) << name << ": " << d.errors.front();
      EXPECT_EQ(d.text, row.name.rfind("short", 0) == 0 ? "Hi?" : text) << name;
    }
  }
}

// The stream callback throws on the second result that carries text. That is no failure of
// the stream: the results after it still arrive, and with the one it threw on they make up
// the whole text.
TEST(LiveTranscripts, ACallbackThatThrowsOnceLosesNoLaterText) {
  struct Row {
    std::string name;
    std::filesystem::path bundle;
    ProcessorParams params;
    std::vector<float> samples;
    std::string expected;  // empty: the offline transcription
  };
  std::vector<Row> rows;
  const std::vector<float> speech = With(LongSpeech(), 16000);
  for (const Kind& kind : ParakeetKinds()) {
    rows.push_back({kind.name, kParakeetTestdata / "bundle", kind.params, speech, ""});
  }
  const std::string text = "Hello, world. Hi? Yes! the next speech model.";
  rows.push_back({"native", voxtral::kVoxtralTestdata / "bundle", NativeStreamProcessorParams{},
                  voxtral::Steps(voxtral::Concat({{0}, voxtral::Spell(text), {0}})), text});
  for (const Row& row : rows) {
    AsrEngine asr;
    ASSERT_EQ(asr.load({row.bundle.string(), ""}).code, 0) << row.name;
    std::string expected = row.expected;
    if (expected.empty()) expected = Offline(asr, row.samples).Of(row.samples.size());
    int with_text = 0;
    ::testing::internal::CaptureStderr();
    const Delivered d = Stream(asr, row.params, row.samples, 1600, [&](const StreamResult& r) {
      const auto* full = std::get_if<FullStreamResult>(&r);
      const auto* inc = std::get_if<IncrementalStreamResult>(&r);
      if ((full && !full->full_transcript.empty()) ||
          (inc && !inc->incremental_transcript.empty())) {
        if (++with_text == 2) throw std::runtime_error("host is busy");
      }
    });
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(with_text, 2) << row.name;
    EXPECT_NE(logged.find("Failed to add audio chunk: host is busy"), std::string::npos)
        << row.name;
    EXPECT_TRUE(d.errors.empty()) << row.name << ": " << d.errors.front();
    EXPECT_EQ(d.text, expected) << row.name;
  }
}

}  // namespace
}  // namespace vocarin
