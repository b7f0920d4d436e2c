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
#include <limits>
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
// itself, and breaks locks.
class EngineTestPeer {
 public:
  static void Publish(EngineState& engine, std::shared_ptr<Generation> generation) {
    auto current = engine.generation_.lock();
    ASSERT_TRUE(current.has_value());
    ***current = std::move(generation);
  }
  static PoisonableMutex<std::shared_ptr<Generation>>& GenerationLock(EngineState& engine) {
    return engine.generation_;
  }
  static std::optional<talvo::synth::Quant> Quant(EngineState& engine) {
    auto synth = engine.synth_.lock();
    return synth && ***synth ? (***synth)->quant() : std::nullopt;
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

// A safetensors file without the tensor `name` (its bytes stay, unreferenced).
std::string WithoutTensor(const std::string& file, const std::string& name) {
  std::uint64_t n = 0;
  std::memcpy(&n, file.data(), 8);
  auto header = nlohmann::ordered_json::parse(file.substr(8, n));
  header.erase(name);
  const std::string text = header.dump();
  const std::uint64_t m = text.size();
  std::string out(8, '\0');
  std::memcpy(out.data(), &m, 8);
  return out + text + file.substr(8 + n);
}

// What a test bundle is made of. The tiny checkpoint's codec runs at 1600 Hz, below what a load
// accepts; at 8000 Hz and 500 frames a second its ratios [4, 2] keep the resampling stride of 2
// that its weights were made for.
struct BundleSpec {
  std::uint32_t sample_rate = 8000;
  double frame_rate = 500.0;
  // Far below any logit: each sentence ends at its first frame (then its 3-frame tail). Far
  // above: a segment runs its whole frame budget, hundreds of chunks.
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

// Reads to the end of the segment; the sample count read, or the first failure's text.
std::string ReadAll(EngineState& engine, std::uint64_t* samples, std::size_t* chunks = nullptr) {
  for (;;) {
    auto chunk = Read(engine);
    if (!chunk) return Outcome(chunk);
    if (!*chunk) return "ok";
    *samples += (*chunk)->size();
    if (chunks) ++*chunks;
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
  std::size_t chunks = 0;
  ASSERT_EQ(ReadAll(l.engine, &read, &chunks), "ok");
  EXPECT_GT(chunks, 1u);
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
  auto english = Start(l.engine, {" \t", "alba", 1, talvo::preprocess::Lang::En});
  ASSERT_TRUE(english.has_value()) << Outcome(english);
  EXPECT_FALSE(*english);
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

}  // namespace
}  // namespace cantrel_addon
