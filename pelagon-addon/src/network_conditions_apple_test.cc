/*
 * Checks path classification, the blocking snapshot and the change listener against a simulated
 * network. A test sets the simulated path, and the listener's callback records states into a
 * collector that the test thread waits on. Where nothing should arrive, the test pauses briefly
 * and compares what the collector holds. The listener is process-wide, so the fixture resets the
 * network before a test and stops the listener after it.
 */
#include "network_conditions_apple.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "apple/sim/network.h"

namespace orlix {
namespace {

namespace net = apple::sim::network;
using apple::nw::Path;
using apple::nw::PathStatus;

// The fields are status, expensive and constrained, in that order.
constexpr Path kOpen{PathStatus::kSatisfied, false, false};
constexpr Path kExpensive{PathStatus::kSatisfied, true, false};
constexpr Path kConstrained{PathStatus::kSatisfied, false, true};

// What a listener's callback received, waited for from the test thread.
class Received {
 public:
  // Called on the listener's queue while the test thread may be waiting, hence the lock.
  void Add(NetworkCostState state) {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
  }

  // The states once there are `count` of them (or after five seconds).
  std::vector<NetworkCostState> Wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so states that came earlier count. After a timeout
    // the caller gets what there is, and its comparison fails instead of the test hanging.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return states_.size() >= count; });
    return states_;
  }

  // Gives queued updates a moment to arrive, to show that none does.
  std::vector<NetworkCostState> Settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NetworkCostState> states_;
};

using States = std::vector<NetworkCostState>;

class NetworkCost : public ::testing::Test {
 protected:
  void SetUp() override { net::Reset(); }
  void TearDown() override { (void)network_conditions_stop_cost_state_listener(); }

  OperationResult Start(Received& received) {
    return network_conditions_start_cost_state_listener(
        [&received](NetworkCostState state) { received.Add(state); });
  }
};

TEST(NetworkCostClassification, ConstrainedComesBeforeExpensive) {
  struct Case {
    Path path;
    NetworkCostState state;
  };
  // The first row sets both flags on an unsatisfied path to show that the status is judged before
  // them; the fourth sets both on a satisfied one, where constrained wins.
  for (const Case& c :
       std::vector<Case>{{{PathStatus::kUnsatisfied, true, true}, kNetworkUnknown},
                         {{PathStatus::kSatisfiable, false, false}, kNetworkUnknown},
                         {{PathStatus::kInvalid, false, false}, kNetworkUnknown},
                         {{PathStatus::kSatisfied, true, true}, kNetworkConstrained},
                         {kConstrained, kNetworkConstrained},
                         {kExpensive, kNetworkMetered},
                         {kOpen, kNetworkUnrestricted}}) {
    EXPECT_EQ(ClassifyNetworkPath(c.path), c.state)
        << static_cast<int>(c.path.status) << c.path.expensive << c.path.constrained;
  }
}

TEST_F(NetworkCost, SnapshotAnswersFromTheMonitorOrUnknownAfter500Ms) {
  net::Reset({kExpensive});
  EXPECT_EQ(network_conditions_get_cost_state(), kNetworkMetered);
  // The one cancel shows that the snapshot took down its own monitor.
  EXPECT_EQ(net::MonitorsCancelled(), 1);
  EXPECT_EQ(net::QueueLabels(),
            std::vector<std::string>{"com.orlix.pelagon.network-conditions.snapshot"});

  // Here the monitor does answer, and unknown comes from classifying the path, not from the
  // timeout.
  net::Reset({{PathStatus::kUnsatisfied, false, false}});
  EXPECT_EQ(network_conditions_get_cost_state(), kNetworkUnknown);

  // Without an answer the wait runs its full 500 ms. The upper bound is loose so that a slow
  // machine does not fail the test.
  net::Reset({kOpen, /*answers=*/false});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(network_conditions_get_cost_state(), kNetworkUnknown);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST_F(NetworkCost, ListenerDeliversTheFirstStateAndThenOnlyChanges) {
  Received received;
  ASSERT_TRUE(Start(received).ok);
  EXPECT_EQ(received.Wait(1), States{kNetworkUnrestricted});
  // Four paths are set but two states follow: the open path equals the first state delivered, and
  // the second expensive one equals the state before it.
  net::SetPath(kOpen);
  net::SetPath(kExpensive);
  net::SetPath(kExpensive);
  net::SetPath(kConstrained);
  EXPECT_EQ(received.Wait(3), (States{kNetworkUnrestricted, kNetworkMetered, kNetworkConstrained}));

  // A restart reports the current state again even though it has not changed.
  Received again;
  ASSERT_TRUE(Start(again).ok);
  EXPECT_EQ(again.Wait(1), States{kNetworkConstrained});
  // Still three, since the restart's report went to the new callback alone.
  EXPECT_EQ(received.Settle().size(), 3u);
  EXPECT_EQ(net::QueueLabels().back(), "com.orlix.pelagon.network-conditions.listener");
}

TEST_F(NetworkCost, AReplacedMonitorsHandlerDeliversNothing) {
  Received first;
  ASSERT_TRUE(Start(first).ok);
  ASSERT_EQ(first.Wait(1).size(), 1u);
  net::HoldUpdates();
  net::SetPath(kExpensive);  // held for the first monitor
  Received second;
  ASSERT_TRUE(Start(second).ok);  // its own first update is held too
  net::ReleaseHeldUpdates();
  // Both held updates carry the expensive path. The first monitor is no longer the stored one, so
  // its update is dropped, and `first` keeps its single state.
  EXPECT_EQ(second.Wait(1), States{kNetworkMetered});
  EXPECT_EQ(first.Settle(), States{kNetworkUnrestricted});
  EXPECT_EQ(second.Settle(), States{kNetworkMetered});
}

TEST_F(NetworkCost, StartFailuresAndStop) {
  Received received;
  ASSERT_TRUE(Start(received).ok);
  ASSERT_EQ(received.Wait(1).size(), 1u);
  // A missing callback is refused before the old listener is taken down, which is why the next
  // path still reaches `received`.
  EXPECT_EQ(network_conditions_start_cost_state_listener(nullptr).message,
            "Network cost state callback is missing.");
  net::SetPath(kConstrained);
  EXPECT_EQ(received.Wait(2), (States{kNetworkUnrestricted, kNetworkConstrained}));

  // Each failed start stops the listener that ran before it; the running monitor stays known
  // to the simulated network, so one left running would receive the next path.
  struct Row {
    const char* name;
    bool monitor_fails;
    bool queue_fails;
    const char* message;
  };
  const Row rows[] = {
      {"monitor", true, false, "Failed to create network cost state monitor."},
      {"queue", false, true, "Failed to create network cost state monitor queue."},
  };
  for (const Row& row : rows) {
    // Creation has to work again for the listener that the failing start is to replace.
    net::SetCreationFailures(false, false);
    Received running;
    ASSERT_TRUE(Start(running).ok) << row.name;
    ASSERT_EQ(running.Wait(1).size(), 1u) << row.name;
    const int cancelled = net::MonitorsCancelled();
    net::SetCreationFailures(row.monitor_fails, row.queue_fails);
    EXPECT_EQ(Start(running).message, row.message) << row.name;
    // One cancel in both rows: in the queue row a new monitor was created too, but it was never
    // started or stored and is simply dropped.
    EXPECT_EQ(net::MonitorsCancelled(), cancelled + 1) << row.name;
    // The path must differ from the state last delivered, or the duplicate check would hide a
    // listener that still ran. The first row goes from constrained to expensive; the second starts
    // at expensive and goes to open.
    net::SetPath(row.monitor_fails ? kExpensive : kOpen);
    EXPECT_EQ(running.Settle().size(), 1u) << row.name << ": the failed start stopped the old one";
  }

  // The last failed start already left no listener, so both stops find nothing to cancel and still
  // succeed.
  EXPECT_TRUE(network_conditions_stop_cost_state_listener().ok);
  EXPECT_TRUE(network_conditions_stop_cost_state_listener().ok);
}

TEST_F(NetworkCost, ACallbackMayStopOrRestartTheListener) {
  Received received;
  std::mutex mutex;
  int calls = 0;
  ASSERT_TRUE(network_conditions_start_cost_state_listener([&](NetworkCostState state) {
                received.Add(state);
                // Guards `calls`. It stays locked during the restart below, which is harmless
                // because the inner callback does not take it.
                std::lock_guard lock(mutex);
                if (++calls == 1) {
                  // Restart from inside: the new listener's first update arrives too.
                  (void)network_conditions_start_cost_state_listener([&](NetworkCostState s) {
                    // The inner callback stops its own listener after recording once, so the path
                    // set at the end of the test reaches nobody.
                    received.Add(s);
                    (void)network_conditions_stop_cost_state_listener();
                  });
                }
              }).ok);
  EXPECT_EQ(received.Wait(2), (States{kNetworkUnrestricted, kNetworkUnrestricted}));
  net::SetPath(kExpensive);
  EXPECT_EQ(received.Settle().size(), 2u);
}

}  // namespace
}  // namespace orlix
