// Modules on different threads share the process-wide records, registry and log sink.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "etref/inspect.h"
#include "etref/log_capture.h"
#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "test_program_dir.h"

namespace {

using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::runtime::Error;

// Each thread runs its own Module on the same file and fills its input with its id, so an output
// other than 2 * id would reveal mixed-up buffers. Thread 3, for example, must read 6.0.
TEST(ModuleThreads, ModulesOnSeveralThreadsKeepTheirOwnOutputsAndShareTheCounts) {
  etref::testing::ProgramDir files;
  const std::string path = files.WriteProgram(R"({"kind": "echo", "params": {"scale": 2},
      "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [64]}]}}})");
  etref::reset_records();
  etref::LogCapture log;
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // Threads only count mismatches; the single check follows after join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    // id is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, id] {
      Module module(path, Module::LoadMode::Mmap);
      std::vector<float> samples(64, static_cast<float>(id));
      for (int call = 0; call < kCalls; ++call) {
        auto out = module.execute("forward", {from_blob(samples.data(), {64})});
        if (!out.ok() || out->at(0).toTensor().const_data_ptr<float>()[63] != 2.0f * id) ++wrong;
        // True for calls 0, 50, 100 and 150, so each thread makes four failing lookups.
        if (call % 50 == 0 && module.execute("missing").error() != Error::InvalidArgument) ++wrong;
        (void)etref::call_count(path, "forward");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 * 200 = 800; a lost update would make it smaller.
  EXPECT_EQ(etref::call_count(path, "forward"), kThreads * kCalls);
  EXPECT_EQ(etref::load_records().size(), static_cast<size_t>(kThreads));
  // One message per failing lookup, 800 / 50 = 16, and nothing else may be logged.
  EXPECT_EQ(log.records().size(), static_cast<size_t>(kThreads * kCalls / 50));
}

}  // namespace
