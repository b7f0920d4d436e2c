#pragma once

#include <gtest/gtest.h>

#include "apple/sim/machine.h"

namespace orlix::testing {

// Runs each test on a freshly reset simulated machine, and checks afterwards that every host
// port and registry reference the code took was given back.
class SimMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { apple::sim::Reset(); }
  void TearDown() override {
    const auto& machine = apple::sim::Current();
    EXPECT_EQ(machine.host_ports_taken, machine.host_ports_released) << "host port leaked";
    EXPECT_EQ(machine.host_ports_released_unknown, 0) << "released a port never taken";
    EXPECT_EQ(machine.io_objects_taken, machine.io_objects_released) << "registry entry leaked";
    EXPECT_EQ(machine.io_objects_released_unknown, 0) << "released an entry never taken";
  }
  apple::sim::Machine& machine() { return apple::sim::Current(); }
};

}  // namespace orlix::testing
