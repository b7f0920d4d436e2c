/*
 * Checks what a thread's owner sees: the outcome `join` reports for each way a body can end, and
 * the wait in the destructor. Each test starts a watchdog, so a join that never returns aborts the
 * run.
 */
#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "test_watchdog.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

TEST(Thread, JoinReportsHowTheBodyEnded) {
  testing::Watchdog watchdog(10s);
  struct Case {
    const char* name;
    std::function<void()> body;
    bool ok;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"returns", [] {}, true, ""},
      {"throws std::exception", [] { throw std::runtime_error("decoder blew up"); }, false,
       "decoder blew up"},
      {"throws an int", [] { throw 42; }, false, "unknown exception"},
      {"throws with an empty text", [] { throw std::runtime_error(""); }, false,
       "unknown exception"},
  };
  for (const Case& c : cases) {
    auto t = Thread::spawn(c.body);
    ASSERT_TRUE(t.has_value()) << c.name;
    auto joined = t->join();
    EXPECT_EQ(joined.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(joined.error(), c.failure) << c.name;
    }
    EXPECT_TRUE(t->join().has_value()) << c.name << ": a second join has nothing to report";
  }
}

TEST(Thread, DestroyingAnUnjoinedThreadWaitsForItsBody) {
  testing::Watchdog watchdog(10s);
  std::atomic<bool> ended{false};
  {
    auto t = Thread::spawn([&] {
      // The pause makes it likely that the scope closes while the body still runs, so a set flag
      // shows that the destructor waited.
      std::this_thread::sleep_for(30ms);
      ended = true;
      // Nobody joins explicitly, so this text is dropped without ending the process.
      throw std::runtime_error("ignored");
    });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace talvo
