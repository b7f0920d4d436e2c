// The engine behind the JavaScript class: loading a bundle, the life of a segment, cancel and
// dispose, run directly on test threads in place of the binding's blocking pool.
#include "engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "tensor/thread_pool.h"
#include "test_watchdog.h"

namespace cantrel_addon {

// Reaches the engine's private state: publishes hand-made segments, whose threads the test plays
// itself.
class EngineTestPeer {
 public:
  static void Publish(EngineState& engine, std::shared_ptr<Generation> generation) {
    *engine.generation_.lock() = std::move(generation);
  }
  static std::optional<talvo::synth::Quant> Quant(EngineState& engine) {
    auto synth = engine.synth_.lock();
    return *synth ? (*synth)->quant() : std::nullopt;
  }
};

namespace {

namespace fs = std::filesystem;
using talvo::stream_control::Pcm;
using talvo::stream_control::SpeechStream;
using talvo::stream_control::StreamControl;

const fs::path kModel = "../talvo/src/testdata/model";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A safetensors file without the tensor `name`: its bytes go, and the tensors after them move up.
std::string WithoutTensor(const std::string& file, const std::string& name) {
  std::uint64_t n = 0;
  std::memcpy(&n, file.data(), 8);
  auto header = nlohmann::ordered_json::parse(file.substr(8, n));
  const std::uint64_t begin = header[name]["data_offsets"][0],
                      end = header[name]["data_offsets"][1];
  header.erase(name);
  for (auto& [key, entry] : header.items()) {
    if (key == "__metadata__") continue;
    for (auto& offset : entry["data_offsets"]) {
      if (offset.get<std::uint64_t>() >= end) offset = offset.get<std::uint64_t>() - (end - begin);
    }
  }
  const std::string text = header.dump();
  const std::uint64_t m = text.size();
  std::string out(8, '\0');
  std::memcpy(out.data(), &m, 8);
  std::string data = file.substr(8 + n);
  data.erase(begin, end - begin);
  return out + text + data;
}

// What a test bundle is made of. The tiny checkpoint's codec runs at 1600 Hz, below what a load
// accepts; at 8000 Hz and 500 frames a second its ratios [4, 2] keep the resampling stride of 2
// that its weights were made for.
struct BundleSpec {
  std::uint32_t sample_rate = 8000;
  double frame_rate = 500.0;
  // Far below any logit: speech ends at the first frame (then its 3-frame tail). Far above: a
  // segment runs its whole frame budget, over a thousand frames. The budget of a chunk,
  // 500 x (tokens / 3 + 2) frames, must stay within 4096: a segment holds at most 18 tokens.
  float eos_threshold = -1e30f;
  bool baked_voices = false;  // keep the checkpoint's own voice
  std::string quantization = "f32";
  std::string tokenizer;  // replaces the tokenizer file's content when set
};

constexpr float kNeverEnds = 1e30f;

// A bundle of the tiny checkpoint with the voices "alba" and "bram", in a fresh temporary
// directory removed at the end of the test.
class TestBundle {
 public:
  explicit TestBundle(const BundleSpec& spec = {}) {
    std::string tmpl = (fs::temp_directory_path() / "cantrel_engine_XXXXXX").string();
    dir_ = fs::canonical(::mkdtemp(tmpl.data()));
    auto config = nlohmann::ordered_json::parse(ReadFile(kModel / "tiny_config.json"));
    config["mimi"]["sample_rate"] = spec.sample_rate;
    config["mimi"]["frame_rate"] = spec.frame_rate;
    config["eos_threshold"] = spec.eos_threshold;
    std::string weights = ReadFile(kModel / "tiny.safetensors");
    if (!spec.baked_voices) {
      config["voices"] = nlohmann::ordered_json::array();
      weights = WithoutTensor(weights, "voices.alice");
    }
    WriteFile(dir_ / "config.json", config.dump(1));
    WriteFile(dir_ / "model.safetensors", weights);
    WriteFile(dir_ / "tokenizer.json",
              spec.tokenizer.empty() ? ReadFile(kModel / "tiny.tokenizer.json") : spec.tokenizer);
    const std::string voice = ReadFile(kModel / "voice_emb.safetensors");
    WriteFile(dir_ / "voices/alba.safetensors", voice);
    WriteFile(dir_ / "voices/bram.safetensors", voice);
    WriteFile(dir_ / "manifest.json", R"({
  "schemaVersion": 1,
  "checkpointId": "tiny-1",
  "config": "config.json",
  "weights": "model.safetensors",
  "tokenizer": "tokenizer.json",
  "defaultVoice": "bram",
  "voices": [
    {"id": "alba", "name": "Alba", "path": "voices/alba.safetensors", "format": "embedding"},
    {"id": "bram", "name": "Bram", "path": "voices/bram.safetensors", "format": "embedding"}
  ],
  "supportedDevices": ["cpu", "metal"],
  "temperature": 0.7,
  "cfgCoef": 1.0,
  "cpuQuantization": ")" + spec.quantization +
                                          R"("
})");
  }
  ~TestBundle() { fs::remove_all(dir_); }
  TestBundle(const TestBundle&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path manifest() const { return dir_ / "manifest.json"; }

 private:
  fs::path dir_;
};

template <typename T>
std::string Outcome(const base::Expected<T, Failure>& r) {
  return r ? "ok" : failure(r.error()).message;
}

// begin_load, load and end_busy, as the binding runs them.
base::Expected<LoadResult, Failure> Load(EngineState& engine, const fs::path& manifest,
                                         const std::string& device = "cpu",
                                         std::uint32_t threads = 2) {
  if (auto r = engine.begin_load(); !r) return base::Unexpected(std::move(r).error());
  auto result = engine.load(manifest, device, threads);
  engine.end_busy();
  return result;
}

StartSegmentOpts Opts(std::string text, std::string voice = "alba") {
  return StartSegmentOpts{std::move(text), std::move(voice), 7, std::nullopt};
}

base::Expected<bool, Failure> Start(EngineState& engine, StartSegmentOpts opts) {
  if (auto r = engine.begin_start_segment(); !r) return base::Unexpected(std::move(r).error());
  auto result = engine.start_segment(std::move(opts));
  engine.end_busy();
  return result;
}

// One read as the binding runs it: taken, read, released.
base::Expected<std::optional<Pcm>, Failure> Read(EngineState& engine) {
  auto generation = engine.begin_read();
  if (!generation) return base::Unexpected(std::move(generation).error());
  auto chunk = EngineState::read_next_audio(**generation);
  EngineState::end_read(**generation);
  return chunk;
}

// Reads to the end of the segment, adding up the samples read: "ok", or the failure's text.
std::string ReadAll(EngineState& engine, std::uint64_t* samples) {
  for (;;) {
    auto chunk = Read(engine);
    if (!chunk) return Outcome(chunk);
    if (!*chunk) return "ok";
    *samples += (*chunk)->size();
  }
}

base::Expected<Completion, Failure> Wait(EngineState& engine) {
  auto generation = engine.current_generation();
  if (!generation) return base::Unexpected(std::move(generation).error());
  return EngineState::wait_for_completion(**generation);
}

// Starts a segment and reads it to its end, so that the next one may start.
std::string Speak(EngineState& engine, StartSegmentOpts opts) {
  auto started = Start(engine, std::move(opts));
  if (!started) return Outcome(started);
  std::uint64_t samples = 0;
  return ReadAll(engine, &samples);
}

// One engine loaded with a bundle.
struct Loaded {
  explicit Loaded(const BundleSpec& spec = {}) : bundle(spec) {
    auto r = Load(engine, bundle.manifest());
    EXPECT_TRUE(r.has_value()) << Outcome(r);
  }
  TestBundle bundle;
  EngineState engine;
};

// A segment whose threads the test plays: it queues the chunks it is given, fails when told,
// and is finished by the test (or, when asked, as soon as it is cancelled).
class FakeSegment {
 public:
  explicit FakeSegment(bool finish_when_cancelled = false) {
    auto [tx, rx] = talvo::channel::bounded<Pcm>(4);
    sender_.emplace(std::move(tx), control_);
    generation_ = std::make_shared<Generation>(SpeechStream(std::move(rx), control_, 8000));
    if (finish_when_cancelled) {
      finisher_ = std::thread([this] {
        while (!control_->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Finish();
      });
    }
  }
  ~FakeSegment() {
    if (finisher_.joinable()) {
      control_->cancel();
      finisher_.join();
    }
    Finish();
  }

  void Send(std::size_t samples) { (void)sender_->send_pcm(Pcm(samples, 0.25f)); }
  void Fail(std::string text) { control_->fail(std::move(text)); }
  // The segment's threads end.
  void Finish() { control_->finish(); }

  const std::shared_ptr<Generation>& generation() const { return generation_; }
  StreamControl& control() { return *control_; }

 private:
  std::shared_ptr<StreamControl> control_ = std::make_shared<StreamControl>();
  std::optional<talvo::stream_control::PcmSender> sender_;
  std::shared_ptr<Generation> generation_;
  std::thread finisher_;
};

void SleepUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(EngineLoad, LoadsABundleAndDescribesIt) {
  TestBundle bundle;
  EngineState engine;
  auto r = Load(engine, bundle.manifest(), "cpu", 3);
  ASSERT_TRUE(r.has_value()) << Outcome(r);
  EXPECT_EQ(r->sample_rate, 8000u);
  EXPECT_EQ(r->channels, 1u);
  EXPECT_EQ(r->checkpoint_id, "tiny-1");
  EXPECT_EQ(r->default_voice, "bram");
  ASSERT_EQ(r->voices.size(), 2u);
  EXPECT_EQ(r->voices[0].id, "alba");
  EXPECT_EQ(r->voices[0].name, "Alba");
  EXPECT_EQ(r->voices[1].id, "bram");
  EXPECT_EQ(tensor::num_threads(), 3u);
  EXPECT_EQ(EngineTestPeer::Quant(engine), std::nullopt);
}

TEST(EngineSegment, ReadsEveryChunkThenReportsTheirSamples) {
  Loaded l;
  ASSERT_EQ(Outcome(Start(l.engine, Opts("Two cats sat on the mat. The cat sat."))), "ok");
  std::uint64_t read = 0;
  ASSERT_EQ(ReadAll(l.engine, &read), "ok");
  EXPECT_GT(read, 0u);
  auto done = Wait(l.engine);
  ASSERT_TRUE(done.has_value()) << Outcome(done);
  EXPECT_FALSE(done->cancelled);
  EXPECT_EQ(done->produced_samples, read);

  // A finished segment stays current: reads give its end, waits its outcome at once.
  auto after = Read(l.engine);
  ASSERT_TRUE(after.has_value()) << Outcome(after);
  EXPECT_EQ(*after, std::nullopt);
  EXPECT_EQ(Wait(l.engine)->produced_samples, read);

  // The next segment replaces it.
  auto first = l.engine.current_generation();
  ASSERT_EQ(Outcome(Start(l.engine, Opts("The mat.", "bram"))), "ok");
  EXPECT_NE(*l.engine.current_generation(), *first);
  std::uint64_t again = 0;
  EXPECT_EQ(ReadAll(l.engine, &again), "ok");
  EXPECT_EQ(Wait(l.engine)->produced_samples, again);
}

TEST(EngineSegment, ABlankTextStartsNothingAndKeepsTheCurrentSegment) {
  Loaded l;
  ASSERT_EQ(Speak(l.engine, Opts("Two cats sat.")), "ok");
  auto current = l.engine.current_generation();
  ASSERT_TRUE(current.has_value());
  for (const char* blank : {"", " \t\n", "\u3000\u2003"}) {
    auto r = Start(l.engine, Opts(blank));
    ASSERT_TRUE(r.has_value()) << Outcome(r);
    EXPECT_FALSE(*r) << "'" << blank << "'";
    EXPECT_EQ(*l.engine.current_generation(), *current);
  }
  // Blank only once normalised: the closing quote is trimmed.
  auto english = Start(l.engine, {"\u201D", "alba", 1, talvo::preprocess::Lang::En});
  ASSERT_TRUE(english.has_value()) << Outcome(english);
  EXPECT_FALSE(*english);
  EXPECT_EQ(*l.engine.current_generation(), *current);
  // Without a language it reaches the synthesiser as given, whose planner refuses it.
  EXPECT_EQ(Outcome(Start(l.engine, Opts("\u201D"))), "nothing to synthesize: the text is empty");
  EXPECT_EQ(*l.engine.current_generation(), *current);
}

TEST(EngineSegment, RefusesWhatCannotBeStarted) {
  EngineState fresh;
  EXPECT_EQ(Outcome(Start(fresh, Opts("Two cats sat."))), "Model is not loaded");
  EXPECT_EQ(Outcome(Read(fresh)), "No generation is active");
  EXPECT_EQ(Outcome(Wait(fresh)), "No generation is active");

  Loaded l;
  ASSERT_EQ(Speak(l.engine, Opts("Two cats sat.")), "ok");
  auto current = l.engine.current_generation();
  EXPECT_EQ(Outcome(Start(l.engine, Opts("The mat.", "zed"))),
            "no voice 'zed' is registered; this model has alba, bram");
  EXPECT_EQ(*l.engine.current_generation(), *current);
}

TEST(EngineLoad, RefusesASecondLoadAndOneWhileBusyOrDisposed) {
  Loaded l;
  EXPECT_EQ(Outcome(Load(l.engine, l.bundle.manifest())), "Model already loaded");

  EngineState engine;
  ASSERT_EQ(Outcome(engine.begin_load()), "ok");
  EXPECT_EQ(Outcome(engine.begin_load()), "Engine is busy");
  EXPECT_EQ(Outcome(engine.begin_start_segment()), "Engine is busy");
  engine.end_busy();

  engine.begin_dispose();
  EXPECT_EQ(Outcome(engine.begin_load()), "Engine is disposed");
  EXPECT_EQ(Outcome(engine.load(l.bundle.manifest(), "cpu", 1)), "Engine is disposed");
  EXPECT_EQ(Outcome(engine.begin_start_segment()), "Engine is disposed");
  EXPECT_EQ(Outcome(engine.start_segment(Opts("Two cats sat."))), "Engine is disposed");
  EXPECT_EQ(Outcome(engine.dispose()), "ok");
  EXPECT_EQ(Outcome(engine.dispose()), "ok");
}

// The cancel is asked for before the load's body runs, so it is seen after the whole build.
TEST(EngineLoad, ACancelDuringALoadFailsItAndTheEngineStaysFresh) {
  TestBundle bundle;
  EngineState engine;
  ASSERT_EQ(Outcome(engine.begin_load()), "ok");
  engine.cancel();
  EXPECT_EQ(Outcome(engine.load(bundle.manifest(), "cpu", 1)), "Load cancelled");
  engine.end_busy();
  EXPECT_EQ(Outcome(Start(engine, Opts("Two cats sat."))), "Model is not loaded");
  // The next load clears the request.
  EXPECT_EQ(Outcome(Load(engine, bundle.manifest())), "ok");
  EXPECT_EQ(Speak(engine, Opts("Two cats sat.")), "ok");
}

TEST(EngineLoad, ReportsTheFailuresOfBuildingTheSynthesiser) {
  struct Case {
    std::string name;
    BundleSpec spec;
    std::string device;
    std::string expected;
  };
  const auto rate = [](std::uint32_t hz) {
    BundleSpec s;
    s.sample_rate = hz;
    s.frame_rate = hz / 16.0;  // the resampling stride stays 2
    return s;
  };
  BundleSpec baked;
  baked.baked_voices = true;
  BundleSpec q8;
  q8.quantization = "q8_0";
  const std::string no_metal =
      "Metal is not available in this build (asked for device 0); use the CPU";
  const std::vector<Case> cases = {
      {"8000 Hz", rate(8000), "cpu", "ok"},
      {"96000 Hz", rate(96000), "cpu", "ok"},
      {"7999 Hz", rate(7999), "cpu", "Unsupported output sample rate"},
      {"96001 Hz", rate(96001), "cpu", "Unsupported output sample rate"},
      {"baked-in voices", baked, "cpu",
       "this checkpoint has baked-in voices and supports no other voice"},
      {"metal", {}, "metal", no_metal},
      // Had q8_0 reached the builder, it would refuse the pair with its quantization message.
      {"q8_0 on metal", q8, "metal", no_metal},
  };
  for (const Case& c : cases) {
    TestBundle bundle(c.spec);
    EngineState engine;
    EXPECT_EQ(Outcome(Load(engine, bundle.manifest(), c.device)), c.expected) << c.name;
  }
}

TEST(EngineLoad, QuantizesOnlyOnTheCpu) {
  BundleSpec q8;
  q8.quantization = "q8_0";
  Loaded l(q8);
  EXPECT_EQ(EngineTestPeer::Quant(l.engine), talvo::synth::Quant::kQ8_0);
  EXPECT_EQ(Speak(l.engine, Opts("Two cats sat.")), "ok");
}

TEST(EngineLoad, ABrokenTokenizerNamesItsFileAndALaterLoadSucceeds) {
  BundleSpec spec;
  spec.tokenizer = "{\"model\": 1}";
  TestBundle bundle(spec);
  EngineState engine;
  const std::string failed = Outcome(Load(engine, bundle.manifest()));
  EXPECT_NE(failed.find((bundle.dir() / "tokenizer.json").string()), std::string::npos) << failed;
  WriteFile(bundle.dir() / "tokenizer.json", ReadFile(kModel / "tiny.tokenizer.json"));
  EXPECT_EQ(Outcome(Load(engine, bundle.manifest())), "ok");
}

TEST(EngineSegment, AStartWaitsForTheCurrentSegmentToFinish) {
  BundleSpec spec;
  spec.eos_threshold = kNeverEnds;
  Loaded l(spec);
  ASSERT_EQ(Outcome(Start(l.engine, Opts("Two cats sat."))), "ok");
  EXPECT_EQ(Outcome(Start(l.engine, Opts("The mat."))), "Generation already active");
  l.engine.cancel();
  auto done = Wait(l.engine);
  ASSERT_TRUE(done.has_value()) << Outcome(done);
  EXPECT_TRUE(done->cancelled);
  EXPECT_EQ(Outcome(Start(l.engine, Opts("The mat."))), "ok");
  // Dropped with the engine, still running: cancelled and waited for.
}

// The cancel comes between the start's front and its body.
TEST(EngineSegment, ACancelDuringAStartPublishesTheSegmentCancelled) {
  BundleSpec spec;
  spec.eos_threshold = kNeverEnds;
  Loaded l(spec);
  ASSERT_EQ(Outcome(l.engine.begin_start_segment()), "ok");
  l.engine.cancel();
  auto started = l.engine.start_segment(Opts("Two cats sat."));
  l.engine.end_busy();
  ASSERT_TRUE(started.has_value()) << Outcome(started);
  EXPECT_TRUE(*started);
  auto done = Wait(l.engine);
  ASSERT_TRUE(done.has_value()) << Outcome(done);
  EXPECT_TRUE(done->cancelled);
  // A cancel while idle does not outlive the next start.
  l.engine.cancel();
  ASSERT_EQ(Outcome(Start(l.engine, Opts("The mat."))), "ok");
  EXPECT_FALSE((*l.engine.current_generation())->control->is_cancelled());
}

TEST(EngineSegment, ACancelEndsAReadThatWaits) {
  talvo::testing::Watchdog watchdog(std::chrono::seconds(60));
  EngineState engine;
  FakeSegment segment(/*finish_when_cancelled=*/true);
  EngineTestPeer::Publish(engine, segment.generation());
  segment.Send(5);
  auto first = Read(engine);
  ASSERT_TRUE(first.has_value() && *first) << Outcome(first);

  std::string second = "unset";
  std::thread reader([&] {
    auto r = Read(engine);
    second = !r ? Outcome(r) : *r ? "chunk" : "end";
  });
  SleepUntil([&] { return segment.generation()->read_pending.load(); });
  EXPECT_EQ(Outcome(engine.begin_read()), "Only one audio read may be pending");
  engine.cancel();
  reader.join();
  EXPECT_EQ(second, "end");
  auto done = Wait(engine);
  ASSERT_TRUE(done.has_value()) << Outcome(done);
  EXPECT_TRUE(done->cancelled);
  EXPECT_EQ(done->produced_samples, 5u);
  // The read was released: another may start, and gives the end.
  EXPECT_EQ(Outcome(Read(engine)), "ok");
}

TEST(EngineSegment, ASegmentFailureReachesOneReadAndEveryWait) {
  EngineState engine;
  FakeSegment segment;
  EngineTestPeer::Publish(engine, segment.generation());
  segment.Fail("the codec ran out of frames");
  auto failed = Read(engine);
  EXPECT_EQ(Outcome(failed), "the codec ran out of frames");
  auto after = Read(engine);
  ASSERT_TRUE(after.has_value()) << Outcome(after);
  EXPECT_EQ(*after, std::nullopt);
  segment.Finish();
  EXPECT_EQ(Outcome(Wait(engine)), "the codec ran out of frames");
  EXPECT_EQ(Outcome(Wait(engine)), "the codec ran out of frames");
}

// Waits take no flag: eight wait on one segment while its reads go on, and all see its end.
TEST(EngineSegment, ManyWaitsDoNotHoldUpTheReads) {
  talvo::testing::Watchdog watchdog(std::chrono::seconds(120));
  BundleSpec spec;
  spec.eos_threshold = kNeverEnds;
  Loaded l(spec);
  ASSERT_EQ(Outcome(Start(l.engine, Opts("Two cats sat."))), "ok");
  std::vector<std::future<base::Expected<Completion, Failure>>> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::async(std::launch::async, [&] { return Wait(l.engine); }));
  }
  std::uint64_t read = 0;
  for (int i = 0; i < 20; ++i) {
    auto chunk = Read(l.engine);
    ASSERT_TRUE(chunk.has_value() && *chunk) << Outcome(chunk);
    read += (*chunk)->size();
  }
  // Twenty chunks are more than the segment can queue: it ran on the reads, and still runs.
  for (auto& w : waits) {
    EXPECT_NE(w.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  l.engine.cancel();
  std::optional<std::uint64_t> produced;
  for (auto& w : waits) {
    auto done = w.get();
    ASSERT_TRUE(done.has_value()) << Outcome(done);
    EXPECT_TRUE(done->cancelled);
    EXPECT_GE(done->produced_samples, read);
    if (produced) {
      EXPECT_EQ(done->produced_samples, *produced);
    }
    produced = done->produced_samples;
  }
}

// Registered waits hold no thread: only the first of a segment's life asks for a watcher, the
// watcher tells every wait registered before the segment's end (and those registered while it
// tells), and a wait registered after the watcher returned asks for a new one.
TEST(EngineSegment, RegisteredWaitsShareOneWatcher) {
  talvo::testing::Watchdog watchdog(std::chrono::seconds(60));
  FakeSegment segment;
  Generation& generation = *segment.generation();
  segment.Send(40);
  std::mutex mu;
  std::vector<std::string> told;
  auto wait = [&](std::string name) {
    return [&, name](base::Expected<Completion, Failure> ended) {
      std::lock_guard lock(mu);
      told.push_back(name + (ended ? " " + std::to_string(ended->produced_samples) : " failed"));
    };
  };
  const std::vector<bool> first = {EngineState::add_completion_wait(generation, wait("a")),
                                   EngineState::add_completion_wait(generation, wait("b"))};
  EXPECT_EQ(first, (std::vector<bool>{true, false}));
  std::thread watcher([&] { EngineState::watch_completion(generation); });
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(EngineState::add_completion_wait(generation, [](auto) {}));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(told.empty());
  }
  segment.Finish();
  watcher.join();
  EXPECT_EQ(told, (std::vector<std::string>{"a 40", "b 40"}));
  // After the watcher has returned, the next wait starts another.
  EXPECT_TRUE(EngineState::add_completion_wait(generation, wait("c")));
  EngineState::watch_completion(generation);
  EXPECT_EQ(told.back(), "c 40");
  // Waits taken back when no watcher could be started are not told by anyone.
  EXPECT_TRUE(EngineState::add_completion_wait(generation, wait("d")));
  EXPECT_EQ(EngineState::abandon_completion_waits(generation).size(), 1u);
  EXPECT_TRUE(EngineState::add_completion_wait(generation, wait("e")));
  EngineState::watch_completion(generation);
  EXPECT_EQ(told.back(), "e 40");
  EXPECT_EQ(told.size(), 4u);
}

TEST(EngineDispose, EndsAReadThatWaitsAndReturnsOnceTheSegmentHasEnded) {
  talvo::testing::Watchdog watchdog(std::chrono::seconds(60));
  EngineState engine;
  FakeSegment segment(/*finish_when_cancelled=*/true);
  EngineTestPeer::Publish(engine, segment.generation());
  std::string read = "unset";
  std::thread reader([&] {
    auto r = Read(engine);
    read = !r ? Outcome(r) : *r ? "chunk" : "end";
  });
  SleepUntil([&] { return segment.generation()->read_pending.load(); });
  engine.begin_dispose();
  EXPECT_EQ(Outcome(engine.dispose()), "ok");
  EXPECT_TRUE(segment.control().is_finished());
  reader.join();
  EXPECT_EQ(read, "end");
  EXPECT_EQ(Outcome(Read(engine)), "No generation is active");
  EXPECT_EQ(Outcome(Wait(engine)), "No generation is active");
}

// dispose must not return before the load in progress has ended, however that ends.
TEST(EngineDispose, WaitsForALoadInProgress) {
  talvo::testing::Watchdog watchdog(std::chrono::seconds(60));
  TestBundle bundle;
  EngineState engine;
  ASSERT_EQ(Outcome(engine.begin_load()), "ok");
  std::atomic<bool> load_ended{false};
  std::string disposed = "unset";
  std::thread disposer([&] {
    engine.begin_dispose();
    disposed = Outcome(engine.dispose());
    EXPECT_TRUE(load_ended.load());
  });
  const std::string loaded = Outcome(engine.load(bundle.manifest(), "cpu", 1));
  EXPECT_TRUE(loaded == "Load cancelled" || loaded == "Engine is disposed" || loaded == "ok")
      << loaded;
  load_ended.store(true);
  engine.end_busy();
  disposer.join();
  EXPECT_EQ(disposed, "ok");
  EXPECT_EQ(Outcome(Start(engine, Opts("Two cats sat."))), "Engine is disposed");
}

// A cancel on the JavaScript thread while dispose waits for the segment's threads must return
// at once: dispose does not hold the segment's lock while it waits.
TEST(EngineDispose, ACancelMeanwhileDoesNotWaitForTheSegment) {
  talvo::testing::Watchdog watchdog(std::chrono::seconds(60));
  EngineState engine;
  FakeSegment segment;
  EngineTestPeer::Publish(engine, segment.generation());
  std::string disposed = "unset";
  std::thread disposer([&] { disposed = Outcome(engine.dispose()); });
  // dispose cancels the segment, then waits for its threads, which end only below.
  SleepUntil([&] { return segment.control().is_cancelled(); });
  std::promise<void> cancel_returned;
  std::thread canceller([&] {
    engine.cancel();
    cancel_returned.set_value();
  });
  const auto in_time = cancel_returned.get_future().wait_for(std::chrono::seconds(10));
  EXPECT_EQ(in_time, std::future_status::ready) << "cancel waited for the segment's threads";
  EXPECT_FALSE(segment.control().is_finished());
  segment.Finish();
  canceller.join();
  disposer.join();
  EXPECT_EQ(disposed, "ok");
}

// A holder that leaves by an exception releases the value as it left it, and the next holder
// takes it over.
TEST(Locked, AHolderLeavingByAnExceptionReleasesTheValue) {
  Locked<int> m(1);
  try {
    auto held = m.lock();
    *held = 2;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto again = std::async(std::launch::async, [&m] { return *m.lock(); });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(again.get(), 2);
}

// A load or a segment start that fails inside (a model out of memory) fails alone: its caller
// learns of it, and the engine stays usable. After a failed start the loaded synthesiser speaks,
// the current segment stays, and dispose ends the engine; after a failed load the engine is
// fresh and loads.
TEST(EngineState, AFailureInsideATaskLeavesTheEngineUsable) {
  Loaded l;
  ASSERT_EQ(Speak(l.engine, Opts("Two cats sat.")), "ok");
  auto current = l.engine.current_generation();
  ASSERT_EQ(Outcome(l.engine.begin_start_segment()), "ok");
  l.engine.fail_next_task_for_testing();
  EXPECT_THROW((void)l.engine.start_segment(Opts("The mat.")), std::bad_alloc);
  l.engine.end_busy();  // as the binding does after a body however it ended
  EXPECT_EQ(*l.engine.current_generation(), *current);
  EXPECT_EQ(Speak(l.engine, Opts("The mat.", "bram")), "ok");
  l.engine.begin_dispose();
  EXPECT_EQ(Outcome(l.engine.dispose()), "ok");
  EXPECT_EQ(Outcome(l.engine.current_generation()), "No generation is active");

  EngineState engine;
  ASSERT_EQ(Outcome(engine.begin_load()), "ok");
  engine.fail_next_task_for_testing();
  EXPECT_THROW((void)engine.load(l.bundle.manifest(), "cpu", 2), std::bad_alloc);
  engine.end_busy();
  EXPECT_EQ(Outcome(Start(engine, Opts("Two cats sat."))), "Model is not loaded");
  ASSERT_EQ(Outcome(Load(engine, l.bundle.manifest())), "ok");
  EXPECT_EQ(Speak(engine, Opts("Two cats sat.")), "ok");
  engine.begin_dispose();
  EXPECT_EQ(Outcome(engine.dispose()), "ok");
}

}  // namespace
}  // namespace cantrel_addon
