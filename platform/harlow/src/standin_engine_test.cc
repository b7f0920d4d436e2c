// The engine's threads against calls from other threads: predictions stopped by request id,
// by StopGenerating and by Unload, tokenising and retrieving meanwhile, and an upload stopped
// midway. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "harlow/engines.h"

namespace harlow {
namespace {

std::string WriteModel(const std::string& name, const std::string& json) {
  const auto path = std::filesystem::temp_directory_path() / ("harlow_engine_test_" + name);
  std::ofstream(path) << json;
  return path.string();
}

const std::string& MainModel() {
  static const std::string path = WriteModel(
      "main.json", R"({"harlow_standin_model": 1, "kind": "main", "reply": "abcdefghijklmnop"})");
  return path;
}

struct Prediction {
  std::future<std::pair<Result, PredictionStats>> done;
  std::atomic<int> outputs{0};
};

// Starts a prediction with `request_id` on another thread; the first output is counted before
// the call returns to the caller's wait.
void Start(LLM& engine, Prediction& prediction, const std::string& request_id) {
  prediction.done = std::async(std::launch::async, [&engine, &prediction, request_id] {
    PredictionConfig config;
    config.request_id = request_id;
    return engine.Predict(
        {"", {}}, config, [&](const SamplingOutput&) { prediction.outputs++; },
        [](EventType, const EventPayload&) {});
  });
  while (prediction.outputs.load() == 0) std::this_thread::yield();
}

TEST(StandInEngine, StopsPredictionsByRequestIdAllAtOnceAndOnUnload) {
  LlamaV4 engine(false);
  ASSERT_EQ(engine.LoadModel(MainModel()).code, 0);
  engine.Throttle(100);  // 1.6 s for the whole reply: stops always land midway
  Prediction mine, theirs;
  Start(engine, mine, "mine");
  Start(engine, theirs, "theirs");
  engine.Tokenize("while predicting", true);
  engine.QueryModelMetadata("standin.last.prediction_config");
  engine.stopGenerating("mine");
  auto [mine_result, mine_stats] = mine.done.get();
  EXPECT_EQ(mine_result.message, "Generation stopped");
  EXPECT_LT(mine_stats.tokenCount, 16);
  engine.StopGenerating();
  EXPECT_EQ(theirs.done.get().first.message, "Generation stopped");

  Prediction unloaded;
  Start(engine, unloaded, "");
  EXPECT_EQ(engine.Unload().code, 0);
  EXPECT_EQ(unloaded.done.get().first.message, "Generation stopped");
}

TEST(StandInEngine, StopsAnUploadMidwayWhileRetrieving) {
  LlamaV4 engine(false);
  const std::string embedder =
      WriteModel("embedding.json", R"({"harlow_standin_model": 1, "kind": "embedding", "dim": 8})");
  orlix::rag::EmbModelLoadParams params;
  params.model_path = embedder;
  ASSERT_EQ(engine.LoadEmbeddingModel(params, nullptr).code, 0);
  const auto dir = std::filesystem::temp_directory_path() / "harlow_engine_test_sessions";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(engine.NewRetrievalSession(dir.string(), "s").first.code, 0);
  ASSERT_EQ(engine.UploadDoc({"small", "one two"}, nullptr, {}).first.code, 0);
  engine.Throttle(100);
  std::atomic<int> chunks{0};
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  auto upload = std::async(std::launch::async, [&] {
    orlix::rag::DocUploadParams by_word{orlix::rag::NUM_WORDS, 1, std::nullopt};
    return engine.UploadDoc(
        {"long", words}, [&](const std::string&, float) { chunks++; }, by_word);
  });
  while (chunks.load() == 0) std::this_thread::yield();
  engine.Retrieve("two", {});
  engine.StopDocUpload();
  EXPECT_EQ(upload.get().first.message, "Upload stopped");
  EXPECT_FALSE(engine.HasDoc("long").second);
  EXPECT_TRUE(engine.HasDoc("small").second);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace harlow
