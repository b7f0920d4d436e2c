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

  // Polls without taking a core from the worker (a test on two cores would halve its pace).
  template <typename Done>
  void WaitUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(Read()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  std::set<pid_t> before_;
  pid_t tid_ = 0;
  uintptr_t idle_address_ = 0;
};

// What a stream delivered: the committed text (the last full transcript for the full-buffer
// kind), any error, the most audio a result said the processor held, and how the finish
// answered.
struct Delivered {
  std::string text;
  std::vector<std::string> errors;
  int64_t most_buffered_ms = 0;
  Result finished{1, "not finished"};
};

Delivered Collect(const std::vector<StreamResult>& results) {
  Delivered d;
  for (const StreamResult& r : results) {
    std::optional<int64_t> buffered;
    if (const auto* full = std::get_if<FullStreamResult>(&r)) {
      d.text = full->full_transcript;
      buffered = full->live_metrics.audio_buffer_length_ms;
    }
    if (const auto* inc = std::get_if<IncrementalStreamResult>(&r)) {
      d.text += inc->incremental_transcript;
      buffered = inc->live_metrics.audio_buffer_length_ms;
    }
    if (const auto* e = std::get_if<StreamError>(&r)) d.errors.push_back(e->error_message);
    d.most_buffered_ms = std::max(d.most_buffered_ms, buffered.value_or(0));
  }
  return d;
}

// Streams `samples` in pushes of the sizes `pushes` gives in turn (starting over when they run
// out), paced, and finishes with a flush. `on_result` sees every result first and may throw.
Delivered Stream(AsrEngine& asr, const ProcessorParams& params, const std::vector<float>& samples,
                 const std::vector<size_t>& pushes,
                 std::function<void(const StreamResult&)> on_result = {}) {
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
  size_t next = 0;
  for (size_t at = 0; at < samples.size();) {
    const size_t n = std::min(pushes[next++ % pushes.size()], samples.size() - at);
    worker.Paced([&] {
      const Result pushed =
          asr.streamAddAudioChunk({{samples.begin() + at, samples.begin() + at + n}, 16000});
      EXPECT_EQ(pushed.code, 0) << pushed.message;
    });
    at += n;
  }
  const Result finished = asr.streamFinish({FinishMode::Flush});
  std::lock_guard<std::mutex> lock(mutex);
  Delivered d = Collect(results);
  d.finished = finished;
  return d;
}

Delivered Stream(AsrEngine& asr, const ProcessorParams& params, const std::vector<float>& samples,
                 size_t chunk, std::function<void(const StreamResult&)> on_result = {}) {
  return Stream(asr, params, samples, std::vector<size_t>{chunk}, std::move(on_result));
}

// The re-transcribing kinds run a pass once `cadence` new samples came since the last one, and
// their finish transcribes nothing more: the samples their last pass heard.
size_t HeardByLastPass(size_t total, const std::vector<size_t>& pushes, size_t cadence) {
  size_t heard = 0;
  size_t next = 0;
  for (size_t pushed = 0; pushed < total;) {
    pushed = std::min(total, pushed + pushes[next++ % pushes.size()]);
    if (pushed - heard >= cadence) heard = pushed;
  }
  return heard;
}

size_t HeardByLastPass(size_t total, size_t chunk, size_t cadence) {
  return HeardByLastPass(total, std::vector<size_t>{chunk}, cadence);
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
  // Passes that hear nothing drop what they heard; pushes off the frame grid put their ends
  // inside frames, and the audio kept must still start on the stream's frame grid.
  std::vector<float> quiet_first(100 * kFrame, 0.0f);
  const std::vector<float> speech = With(LongSpeech(), 16000);
  quiet_first.insert(quiet_first.end(), speech.begin(), speech.end());
  audios.push_back({"eight seconds of silence first", quiet_first, {12345}});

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
        EXPECT_EQ(d.finished.code, 0) << row << ": " << d.finished.message;
        EXPECT_EQ(d.text, offline.Of(heard)) << row;
      }
    }
  }
}

// Audio for the scripted streaming model that spells `text`, one byte per step, with a step of
// silence on each side.
std::vector<float> Spelled(const std::string& text) {
  return voxtral::Steps(voxtral::Concat({{0}, voxtral::Spell(text), {0}}));
}

// Characters of two, three and four bytes, each spelled over as many steps: every one of them
// reaches the stream callback in pieces.
const std::string kMultiByteText =
    "caf\xc3\xa9 \xc3\xbc"
    "ber na\xc3\xafve \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac. \xf0\x9f\x8e\xa4";

// The native kind over the scripted streaming model, which has no offline transcription (the
// engine refuses one): its text is the one the audio spells.
TEST(LiveTranscripts, NativeStreamsReadTheWholeTextAtEveryChunkSize) {
  AsrEngine asr;
  ASSERT_EQ(asr.load({(voxtral::kVoxtralTestdata / "bundle").string(), ""}).code, 0);
  const std::string text = "Hello, world. Hi? Yes!";
  const std::vector<float> speech = Spelled(text);
  const std::vector<float> multi_byte = Spelled(kMultiByteText);
  struct Row {
    std::string name;
    std::vector<float> samples;
    std::vector<size_t> chunks;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"whole steps", speech, ChunkSizes(speech.size(), 7), text},
      {"half a step more", With(speech, 640), ChunkSizes(speech.size() + 640, 8), text},
      {"a second of silence", With(speech, 16000), {1600, speech.size() + 16000}, text},
      {"short, sample by sample", Spelled("Hi?"), {1}, "Hi?"},
      {"multi-byte characters, a byte a step", multi_byte,
       std::vector<size_t>{kFrame, 3001, multi_byte.size()}, kMultiByteText},
  };
  for (const Row& row : rows) {
    for (size_t chunk : row.chunks) {
      const std::string name = row.name + " / pushes of " + std::to_string(chunk);
      const Delivered d = Stream(asr, NativeStreamProcessorParams{}, row.samples, chunk);
      EXPECT_TRUE(d.errors.empty()) << name << ": " << d.errors.front();
      EXPECT_EQ(d.finished.code, 0) << name << ": " << d.finished.message;
      EXPECT_EQ(d.text, row.text) << name;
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
    EXPECT_EQ(d.finished.code, 0) << row.name << ": " << d.finished.message;
    EXPECT_GT(with_text, 2) << row.name;
    EXPECT_NE(logged.find("Failed to add audio chunk: host is busy"), std::string::npos)
        << row.name;
    EXPECT_TRUE(d.errors.empty()) << row.name << ": " << d.errors.front();
    EXPECT_EQ(d.text, expected) << row.name;
  }
}

// Two marks in a row, each a token of its own, said twice ("Hello?! Yes!?"), under the
// normalized-text comparator: every mark normalizes to nothing, and no mark may stand for
// another when a pass repeats committed units, or "?!" is committed as "?!!".
TEST(LiveTranscripts, PunctuationPairsAreCommittedOnce) {
  AsrEngine asr;
  ASSERT_EQ(asr.load({(kParakeetTestdata / "bundle").string(), ""}).code, 0);
  const std::vector<std::pair<int64_t, int64_t>> pairs = {
      {kQuestion, kBang}, {kBang, kQuestion}, {kPeriod, kQuestion}, {kComma, kBang}};
  std::vector<Kind> kinds;
  for (int32_t holdback : {0, 1}) {
    LocalAgreementProcessorParams p = LocalAgreement(TokenUnitizationParams{});
    p.comparator_params = TextComparatorParams{true};
    p.agreed_holdback_units = holdback;
    kinds.push_back({"tokens, holdback " + std::to_string(holdback), p, true});
  }
  LocalAgreementProcessorParams words = LocalAgreement(WordUnitizationParams{});
  words.comparator_params = TextComparatorParams{true};
  kinds.push_back({"words", words, true});
  for (const auto& [first, second] : pairs) {
    testing::SpeechBuilder b;
    b.Silence(3).Token(kHello, 5).Token(first, 1).Token(second, 1).Silence(6);
    b.Token(kYes, 6).Token(second, 1).Token(first, 1).Silence(15);
    Offline offline(asr, b.samples());
    for (const Kind& kind : kinds) {
      for (size_t chunk : {size_t{1600}, size_t{3200}, size_t{4000}}) {
        const std::string row = kind.name + " / marks " + std::to_string(first) + " " +
                                std::to_string(second) + " / pushes of " + std::to_string(chunk);
        const Delivered d = Stream(asr, kind.params, b.samples(), chunk);
        EXPECT_TRUE(d.errors.empty()) << row << ": " << d.errors.front();
        EXPECT_EQ(d.text,
                  offline.Of(HeardByLastPass(b.samples().size(), chunk, 16000 * kCadenceMs / 1000)))
            << row;
      }
    }
  }
}

// Over ten minutes: sentences with pauses, and one that runs on for exactly 803 frames from
// its first word to the first of the next sentence, which 24 seconds of silence follow. A
// cut there lies 803 frames into the retained audio, and the engine reports that frame's time
// a millisecond short (64239 ms): a cut by time starts the retained audio 16 samples early,
// and every later frame straddles two of the stream's. No run of up to four words (or tokens)
// repeats right after itself: the agreement rule would take the repeat for one and drop it.
std::vector<float> LongRecording() {
  constexpr int64_t kWrites = 28, kWords = 39, kDown = 57;
  testing::SpeechBuilder b;
  // One of five sentences, then a pause of `pause` frames.
  auto sentence = [&b](int k, int64_t pause) {
    switch (k % 5) {
      case 0:
        b.Token(kHello, 5).Token(kComma, 1).Token(kWorld, 6).Token(kPeriod, 2);
        break;
      case 1:
        b.Token(kHi, 4).Token(kQuestion, 1);
        break;
      case 2:
        b.Token(kYes, 7).Token(kBang, 1);
        break;
      case 3:
        b.Token(kThe, 3).Token(kNext, 4).Token(kSpeech, 5).Token(kModel, 4).Token(kPeriod, 1);
        break;
      default:
        b.Token(kWrites, 5).Token(kWords, 5).Token(kDown, 5).Token(kPeriod, 1);
    }
    b.Silence(pause);
  };
  b.Silence(3);
  for (int k = 0; k < 370; ++k) sentence(k, 4 + k % 5);
  // The run-on sentence: words of 4 and 5 frames, a full stop, and silence up to frame 803.
  const int64_t words[] = {kThe, kNext, kSpeech, kModel, kWrites, kWords, kDown};
  const int64_t start = b.frames();
  for (int i = 0; b.frames() - start < 780; ++i) b.Token(words[i % 7], 4 + i % 2);
  b.Token(kPeriod, 1).Silence(803 - (b.frames() - start));
  // Longer than a push and two passes: some passes hear this sentence begin and no other.
  sentence(3, 300);
  for (int k = 4; k < 24; ++k) sentence(k, k < 23 ? 4 + k % 4 : 30);
  return b.samples();
}

// Where two long texts part, with some of each around it; empty when they are equal.
std::string Difference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return "byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (expected " +
         std::to_string(expected.size()) + "): got \"" + got.substr(from, 100) + "\", expected \"" +
         expected.substr(from, 100) + "\"";
}

// Pushes as a loaded machine's worker takes them: mostly small, now and then several seconds
// at once. Seeded, so that a failure replays.
std::vector<size_t> UnevenPushes(uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> small(800, 12000), large(32000, 160000);
  std::bernoulli_distribution burst(0.08);
  std::vector<size_t> sizes(400);
  for (size_t& size : sizes) size = burst(random) ? large(random) : small(random);
  return sizes;
}

// The retained audio is cut on the encoder-frame grid, wherever the cut falls: a long stream
// reads like the offline transcription of the same audio for every processor that cuts.
TEST(LiveTranscripts, LongStreamsInUnevenPushesReadLikeOfflineTranscription) {
  testing::ScratchDir dir;
  // The fixture program, taking up to twenty minutes of audio in one call.
  const std::filesystem::path bundle =
      dir.BundleModel("long", testing::ProgramOptions{.max_samples = 16000 * 1200});
  AsrEngine asr;
  ASSERT_EQ(asr.load({bundle.string(), ""}).code, 0);
  const std::vector<float> samples = LongRecording();
  ASSERT_GT(samples.size(), size_t{16000 * 600});
  Offline offline(asr, samples);
  constexpr int32_t kCadence = 4000;
  LocalAgreementProcessorParams words = LocalAgreement(WordUnitizationParams{});
  words.transcribe_cadence_ms = kCadence;
  const std::vector<Kind> kinds = {
      {"local agreement, words", words, true},
      {"n-segment", NSegmentProcessorParams{kCadence, 1}, true},
      {"chunked transducer", ParakeetProcessorParams{640, 1000, 1000, 10, {}, {}}, false},
  };
  const std::vector<size_t> pushes = UnevenPushes(6);
  for (const Kind& kind : kinds) {
    const size_t heard = kind.last_pass_only
                             ? HeardByLastPass(samples.size(), pushes, 16000 * kCadence / 1000)
                             : samples.size();
    const Delivered d = Stream(asr, kind.params, samples, pushes);
    EXPECT_TRUE(d.errors.empty()) << kind.name << ": " << d.errors.front();
    EXPECT_EQ(d.finished.code, 0) << kind.name << ": " << d.finished.message;
    EXPECT_EQ(Difference(d.text, offline.Of(heard)), "") << kind.name;
  }
}

// An open microphone in a quiet room: ten minutes of silence keep every kind's retained audio
// small, and no stream fails (the model takes at most five minutes in one call).
TEST(LiveTranscripts, TenMinutesOfSilenceKeepEveryStreamSmall) {
  AsrEngine parakeet;
  ASSERT_EQ(parakeet.load({(kParakeetTestdata / "bundle").string(), ""}).code, 0);
  testing::ScratchDir dir;
  // A streaming model whose decoder slides its window, so that its positions never run out.
  const std::filesystem::path sliding =
      voxtral::VoxtralBundle(dir, "sliding", {.constants = {{"sliding_window", 1}}});
  AsrEngine streaming;
  ASSERT_EQ(streaming.load({sliding.string(), ""}).code, 0);
  struct Row {
    std::string name;
    AsrEngine& asr;
    ProcessorParams params;
  };
  const std::vector<Row> rows = {
      {"full buffer", parakeet, FullBufferProcessorParams{kCadenceMs}},
      {"local agreement", parakeet, LocalAgreement(WordUnitizationParams{})},
      {"n-segment", parakeet, NSegmentProcessorParams{kCadenceMs, 1}},
      {"chunked transducer", parakeet, ParakeetProcessorParams{640, 1000, 1000, 10, {}, {}}},
      {"native", streaming, NativeStreamProcessorParams{}},
  };
  const std::vector<float> silence(16000 * 600, 0.0f);
  for (const Row& row : rows) {
    const Delivered d = Stream(row.asr, row.params, silence, 16000 * 5);
    EXPECT_TRUE(d.errors.empty()) << row.name << ": " << d.errors.front();
    EXPECT_EQ(d.finished.code, 0) << row.name << ": " << d.finished.message;
    EXPECT_EQ(d.text, "") << row.name;
    // Two passes' worth, or a window, and a push of five seconds.
    EXPECT_LE(d.most_buffered_ms, 12000) << row.name;
  }
}

// "Hello, world.": the last word runs on two frames past the end the engine gives it, and the
// full stop, timed at that end, takes two more.
std::vector<float> Sentence() {
  testing::SpeechBuilder b;
  b.Silence(3).Token(kHello, 5).Token(kComma, 1).Token(kWorld, 6).Token(kPeriod, 2);
  return b.samples();
}

// Speech, a pause of 1.5 s, more speech, a minute of silence and more speech.
std::vector<float> SpeechWithPauses() {
  testing::SpeechBuilder b;
  b.Silence(3).Token(kHello, 5).Token(kComma, 1).Token(kWorld, 6).Token(kPeriod, 2).Silence(19);
  b.Token(kHi, 4).Token(kQuestion, 1).Silence(750);
  b.Token(kYes, 7).Token(kBang, 1).Silence(4);
  b.Token(kThe, 3).Token(kNext, 4).Token(kSpeech, 5).Token(kModel, 4).Token(kPeriod, 1);
  b.Silence(13);
  return b.samples();
}

// An open microphone in a quiet room after someone spoke. The processors that hold back the
// end of their text (local agreement's last units, n-segment's last segments) kept it, and its
// audio with all the silence after it, until the model refused the retained audio (five
// minutes in one call). Once nothing follows the text for long enough it is final: committed,
// its audio cut, and the stream stays small and reads like offline transcription, the speech
// that comes after the silence included.
TEST(LiveTranscripts, SpeechBeforeALongSilenceIsCommittedAndItsAudioCut) {
  testing::ScratchDir dir;
  // Offline transcription of the whole stream takes a model that takes it in one call.
  const std::filesystem::path long_bundle =
      dir.BundleModel("long", testing::ProgramOptions{.max_samples = 16000 * 1200});
  AsrEngine whole;
  ASSERT_EQ(whole.load({long_bundle.string(), ""}).code, 0);
  AsrEngine asr;
  ASSERT_EQ(asr.load({(kParakeetTestdata / "bundle").string(), ""}).code, 0);

  auto local_agreement = [](UnitizationParams units, ComparatorParams comparator, int32_t holdback,
                            int32_t threshold_ms) {
    LocalAgreementProcessorParams p = LocalAgreement(units);
    p.comparator_params = comparator;
    p.agreed_holdback_units = holdback;
    p.trim_audio_buffer_threshold_ms = threshold_ms;
    return p;
  };
  const std::vector<Kind> kinds = {
      {"local agreement, tokens by id",
       local_agreement(TokenUnitizationParams{}, TokenIdComparatorParams{}, 1, 500), true},
      {"local agreement, tokens by normalized text, no holdback, threshold 0",
       local_agreement(TokenUnitizationParams{}, TextComparatorParams{true}, 0, 0), true},
      {"local agreement, words by text",
       local_agreement(WordUnitizationParams{}, TextComparatorParams{false}, 1, 500), true},
      {"local agreement, words by normalized text, holdback 2, threshold 3 s",
       local_agreement(WordUnitizationParams{}, TextComparatorParams{true}, 2, 3000), true},
      {"n-segment", NSegmentProcessorParams{kCadenceMs, 1}, true},
      {"n-segment, two unconfirmed", NSegmentProcessorParams{kCadenceMs, 2}, true},
  };
  struct Audio {
    std::string name;
    std::vector<float> samples;
    size_t spoken;  // samples up to the end of the last word
  };
  auto then_silence = [](std::string name, std::vector<float> speech) {
    const size_t spoken = speech.size();
    speech.resize(spoken + 16000 * 600, 0.0f);
    return Audio{std::move(name) + ", then ten minutes of silence", std::move(speech), spoken};
  };
  // Each kind streams one recording followed by ten minutes of silence, and speech with pauses.
  const std::vector<Audio> silences = {
      then_silence("a sentence", Sentence()),
      then_silence("three sentences", LongSpeech()),
      then_silence("\"Hello,\"", ShortSpeech()),
  };
  const std::vector<float> paused = SpeechWithPauses();
  const Audio pauses = {"speech with pauses of 1.5 s and a minute", paused,
                        paused.size() - 13 * kFrame};
  std::map<const Audio*, std::string> offline;
  for (const Audio* audio : {&silences[0], &silences[1], &silences[2], &pauses}) {
    offline[audio] = Offline(whole, audio->samples).Of(audio->samples.size());
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    const Kind& kind = kinds[k];
    for (const Audio* audio : {&silences[k % silences.size()], &pauses}) {
      const std::vector<size_t> pushes = UnevenPushes(static_cast<uint32_t>(40 + k));
      const std::string row = kind.name + " / " + audio->name;
      // The finish transcribes nothing more, but the last pass hears all of the speech (the
      // silence that ends it is longer than a cadence): the text is that of the whole audio.
      ASSERT_GE(HeardByLastPass(audio->samples.size(), pushes, 16000 * kCadenceMs / 1000),
                audio->spoken)
          << row;
      const Delivered d = Stream(asr, kind.params, audio->samples, pushes);
      EXPECT_TRUE(d.errors.empty()) << row << ": " << d.errors.front();
      EXPECT_EQ(d.finished.code, 0) << row << ": " << d.finished.message;
      EXPECT_EQ(d.text, offline.at(audio)) << row;
      // Pushes of up to ten seconds: two of them, the speech and the silence that ends it.
      EXPECT_LE(d.most_buffered_ms, 30000) << row;
    }
  }
}

// A streaming model without a sliding window stops at its last decoder position: the stream
// gets one error after the text it could decode, and its finish answers with that error.
TEST(LiveTranscripts, ANativeStreamPastThePositionLimitEndsWithAnError) {
  testing::ScratchDir dir;
  const std::filesystem::path bundle =
      voxtral::VoxtralBundle(dir, "short", {.constants = {{"max_seq_len", 40}}});
  AsrEngine asr;
  ASSERT_EQ(asr.load({bundle.string(), ""}).code, 0);
  const std::string text = "Hello, world. Hi? Yes! the next speech model.";
  const std::string error =
      "Voxtral direct streaming session failed: the decoder reached its limit of 40 positions; "
      "later audio cannot be transcribed";
  const std::vector<float> samples = Spelled(text);
  for (size_t chunk : {size_t{kFrame}, size_t{5000}, samples.size()}) {
    const std::string row = "pushes of " + std::to_string(chunk);
    const Delivered d = Stream(asr, NativeStreamProcessorParams{}, samples, chunk);
    // Positions 0 to 5 answer the model's delay, 6 the leading silence, 7 to 39 the text.
    EXPECT_EQ(d.text, text.substr(0, 40 - voxtral::kDelay - 1)) << row;
    EXPECT_EQ(d.errors, std::vector<std::string>{error}) << row;
    EXPECT_EQ(d.finished.code, 1) << row;
    EXPECT_EQ(d.finished.message, error) << row;
  }
}

}  // namespace
}  // namespace vocarin
