/*
 * Eight threads resolve the same small Voxtral bundle 20 times over, and every result must carry
 * the right model type. The three artifact files hold one byte, enough for a resolver that is
 * given paths and loads no model here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "model_bundle.h"

namespace vocarin {
namespace {

namespace fs = std::filesystem;

// The schemas are parsed on first use; threads reaching that point together must each see the
// one parsed copy.
TEST(ModelBundleThreads, ConcurrentFirstResolutionsAgree) {
  const fs::path root =
      fs::temp_directory_path() / ("vocarin_bundle_threads_" + std::to_string(::getpid()));
  fs::create_directories(root);
  for (const char* name : {"model.pte", "pre.pte", "tekken.json"})
    std::ofstream(root / name) << "x";
  std::ofstream(root / "et_model_config.json")
      << R"({"model_type":"voxtral_realtime","model_manifest":{"artifacts":{)"
         R"("model_pte":"model.pte","preprocessor_pte":"pre.pte","tokenizer":"tekken.json"}}})";

  constexpr int kThreads = 8;
  // Threads write to separate int elements, so the counters need no lock; vector<bool> packs its
  // bits and would make neighbours race. They are read after join.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const auto bundle = resolveExecuTorchBundleFromDirectory(root);
        ok[i] += bundle.model_type == ExecuTorchModelType::VoxtralRealtime;
      }
    });
  }
  for (auto& t : threads) t.join();
  fs::remove_all(root);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 20) << "thread " << i;
}

}  // namespace
}  // namespace vocarin
