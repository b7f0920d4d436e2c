// Text to speech on the tiny checkpoint: normalising and planning a sentence, prompting the
// model with a baked-in voice and each chunk's ids, ten generation steps per chunk and decoding
// the frames to PCM, as a session does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "plan.h"
#include "tok/tok.h"
#include "tts_model.h"

extern char** environ;

namespace talvo {
namespace {

using tensor::Tensor;
using testing::kModelData;
using testing::TinyConfig;
using testing::TinyRoot;

// The tokenizer knows the six words and the marks, nothing else: the elongated words and the
// ellipsis become known only by normalisation.
constexpr char kText[] = "Two caaats saaat on the mat\u2026 The two cats sat!";
constexpr std::size_t kMaxChunkTokens = 8;  // one sentence per chunk
constexpr std::size_t kSteps = 10;          // frames generated per chunk
constexpr float kTemperature = 0.7f;
// Set in a child process: "<seed> <path>", the PCM of that seed is written to the path.
constexpr char kChildEnv[] = "TALVO_END_TO_END_CHILD";

struct Speech {
  std::vector<plan::Chunk> chunks;
  std::vector<float> latents;  // every frame, in order
  std::vector<float> pcm;
};

// The tiny checkpoint with its tokenizer; the flow transformer's linears in `quant` (quantized
// from the stored f32 weights while loading) when given.
TTSModel LoadModel(std::optional<tensor::GgmlType> quant = std::nullopt) {
  auto tok = tok::Tok::open(kModelData + "tiny.tokenizer.json");
  EXPECT_TRUE(tok.has_value()) << tok.error().Display();
  auto m = TTSModel::load(TinyRoot(), std::make_shared<const tok::Tok>(std::move(*tok)),
                          TinyConfig(), {}, quant);
  EXPECT_TRUE(m.has_value()) << m.error().Display();
  return std::move(*m);
}

void Speak(const TTSModel& m, std::uint64_t seed, Speech& out) {
  auto chunks =
      plan::chunks(*m.tokenizer(), kText, {preprocess::Normalize::kAll, preprocess::Lang::En},
                   kMaxChunkTokens, m.mimi.frame_rate);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().to_string();
  out.chunks = std::move(*chunks);
  auto primed = m.init_flow_lm_state(1, 64);
  ASSERT_TRUE(primed.has_value()) << primed.error().Display();
  // The checkpoint's baked-in voice.
  auto voices = loader::load_config_voices(TinyRoot(), TinyConfig(), m.speaker_proj);
  ASSERT_TRUE(voices.has_value()) << voices.error().to_string();
  ASSERT_EQ(voices->size(), 1u);
  ASSERT_TRUE(m.prompt_audio(*primed, (*voices)[0].second).has_value());
  auto codec = m.mimi.init_state(1, 0);
  ASSERT_TRUE(codec.has_value()) << codec.error().Display();
  NormalRng rng(seed, 0.0f, std::sqrt(kTemperature));
  for (const plan::Chunk& chunk : out.chunks) {
    ASSERT_GE(chunk.max_frames, kSteps);
    TTSState state = *primed;
    auto prompted = m.prompt_text(state, chunk.tokens);
    ASSERT_TRUE(prompted.has_value()) << prompted.error().Display();
    std::optional<Tensor> previous;
    for (std::size_t i = 0; i < kSteps; ++i) {
      auto step = m.generate_step(state, previous, rng);
      ASSERT_TRUE(step.has_value()) << step.error().Display();
      auto audio = m.decode_latent(step->first, *codec);
      ASSERT_TRUE(audio.has_value()) << audio.error().Display();
      ASSERT_EQ(audio->dims(), (tensor::Dims{1, 1, m.mimi.samples_per_frame}));
      auto latent = step->first.to_vec();
      auto samples = audio->to_vec();
      ASSERT_TRUE(latent.has_value() && samples.has_value());
      out.latents.insert(out.latents.end(), latent->begin(), latent->end());
      out.pcm.insert(out.pcm.end(), samples->begin(), samples->end());
      previous = step->first;
    }
  }
}

std::string Bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs this test again in a fresh process of this binary for `seed`; its PCM bytes, or a
// failure with the child's output.
std::string ChildPcm(std::uint64_t seed) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string dir = ::testing::TempDir();
  const std::string stem =
      dir + "/talvo_e2e_" + std::to_string(getpid()) + "_" + std::to_string(seed);
  const std::string pcm_path = stem + ".f32", log_path = stem + ".log";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string child = std::string(kChildEnv) + "=" + std::to_string(seed) + " " + pcm_path;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(child.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  if (spawned != 0) return {};
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child for seed " << seed << " failed:\n"
      << ReadFile(log_path);
  std::string bytes = ReadFile(pcm_path);
  std::filesystem::remove(pcm_path);
  std::filesystem::remove(log_path);
  return bytes;
}

TEST(EndToEnd, SpeaksTheSameBytesForASeedInAnotherProcess) {
  const TTSModel m = LoadModel();
  if (const char* child = std::getenv(kChildEnv)) {
    char* rest = nullptr;
    const std::uint64_t seed = std::strtoull(child, &rest, 10);
    ASSERT_EQ(*rest, ' ');
    Speech s;
    Speak(m, seed, s);
    std::ofstream(rest + 1, std::ios::binary) << Bytes(s.pcm);
    return;
  }
  Speech s;
  ASSERT_NO_FATAL_FAILURE(Speak(m, 7, s));
  // Two sentences, normalised, each its own chunk of known ids (the prompt is capitalised,
  // the tokenizer lower-cases).
  ASSERT_EQ(s.chunks.size(), 2u);
  EXPECT_EQ(s.chunks[0].text, "two cats sat on the mat.");
  EXPECT_EQ(s.chunks[0].tokens, (std::vector<std::uint32_t>{5, 6, 7, 8, 9, 10, 1}));
  EXPECT_EQ(s.chunks[1].text, "the two cats sat!");
  EXPECT_EQ(s.chunks[1].tokens, (std::vector<std::uint32_t>{9, 5, 6, 7, 2}));
  // frames × hop samples, all finite and not silent.
  const std::size_t frames = s.chunks.size() * kSteps;
  ASSERT_EQ(m.mimi.samples_per_frame * m.mimi.frame_rate, static_cast<double>(m.sample_rate()));
  ASSERT_EQ(s.latents.size(), frames * m.flow_lm.ldim);
  ASSERT_EQ(s.pcm.size(), frames * m.mimi.samples_per_frame);
  double energy = 0;
  for (float v : s.pcm) {
    ASSERT_TRUE(std::isfinite(v));
    energy += double(v) * v;
  }
  EXPECT_GT(energy, 0.0);
  for (float v : s.latents) ASSERT_TRUE(std::isfinite(v));

  const std::string same = ChildPcm(7), other = ChildPcm(8);
  EXPECT_TRUE(same == Bytes(s.pcm)) << "seed 7 gave other PCM in a second process";
  EXPECT_EQ(other.size(), same.size());
  EXPECT_NE(other, same);
}

// The tiny GGUF file holds only names shorter than 64 bytes (the text table, the conditioners
// and the codec transformer are missing), so the q8_0 weights are quantized while loading the
// safetensors, through the same weight-type switch a GGUF model's linears take.
TEST(EndToEnd, Q8_0WeightsSpeakCloseToF32) {
  Speech f, q;
  ASSERT_NO_FATAL_FAILURE(Speak(LoadModel(), 7, f));
  ASSERT_NO_FATAL_FAILURE(Speak(LoadModel(tensor::GgmlType::kQ8_0), 7, q));
  ASSERT_EQ(q.pcm.size(), f.pcm.size());
  ASSERT_EQ(q.latents.size(), f.latents.size());
  // Relative RMS difference over the whole utterance.
  auto rel = [](const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
      norm += double(b[i]) * b[i];
    }
    return std::sqrt(diff / norm);
  };
  const double latents = rel(q.latents, f.latents), pcm = rel(q.pcm, f.pcm);
  RecordProperty("latents_rel_rms", std::to_string(latents));
  RecordProperty("pcm_rel_rms", std::to_string(pcm));
  std::printf("q8_0 against f32, relative RMS: latents %.3g, PCM %.3g\n", latents, pcm);
  EXPECT_LT(latents, 0.05);
  EXPECT_LT(pcm, 0.05);
  EXPECT_NE(Bytes(q.pcm), Bytes(f.pcm));  // the quantized weights were used
}

}  // namespace
}  // namespace talvo
