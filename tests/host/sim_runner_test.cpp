// SPDX-License-Identifier: Apache-2.0
#include "sim/runner/sim_runner.h"

#include <gtest/gtest.h>

#include "sim/runner/byte_line.h"
#include "sim/runner/profiles.h"

namespace pbx::simapp {
namespace {

// What the exchange has stored when it starts, before its thread runs.
std::size_t Backlog(SimOptions options) {
  std::string error;
  std::unique_ptr<ByteLine> line = OpenPseudoTerminal(error);
  EXPECT_TRUE(line) << error;
  options.liveTraffic = false;
  return SimRunner(std::move(line), std::move(options)).scheduled();
}

TEST(SimRunner, Backlog_ACountOfRecords_IsThatManyAlreadyOver) {
  for (const std::int64_t count : {0, 1, 5, 500}) {
    SimOptions options;
    options.traffic = *FindTrafficProfile("hotel");
    options.backlogRecords = count;
    EXPECT_EQ(Backlog(options), static_cast<std::size_t>(count)) << count;
  }
}

TEST(SimRunner, Backlog_NoLiveTraffic_KeepsTheProfilesOwnRates) {
  SimOptions options;
  options.traffic = Scaled(*FindTrafficProfile("hotel"), 0.0);
  options.backlogHours = 0.5;
  EXPECT_EQ(Backlog(options), 0u);  // the scaled rates alone: nothing
  options.backlogTraffic = *FindTrafficProfile("hotel");
  EXPECT_GT(Backlog(options), 0u);
}

}  // namespace
}  // namespace pbx::simapp
