// The stop signals, where the system has them.
#include <gtest/gtest.h>

#include <csignal>

#include "tools/kiv-sim/sim_test_support.h"

namespace {

// SIGINT and SIGTERM end kiv-sim as a requested stop does: status 0.
TEST(SimStopTest, StopSignalsEndItWithStatusZero) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    simtest::RunningSim sim;
    ASSERT_TRUE(sim.ready());
    const kivtest::ProcessResult end = sim.process().stop(sig, std::chrono::seconds(60));
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
  }
}

}  // namespace
