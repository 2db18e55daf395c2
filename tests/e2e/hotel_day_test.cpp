// SPDX-License-Identifier: Apache-2.0
// A simulated hotel day: every record the exchange came to hold reaches the host
// exactly once and is deleted from the exchange after its ACK.
#include <gtest/gtest.h>

#include <map>

#include "sim/lib/traffic.h"
#include "sim_run.h"

namespace pbx::test {
namespace {

// Both lines: one whose bytes leave the exchange as the driver reads them, and
// one where they are on it at once, as over a pseudo-terminal, so that a poll or
// the clock setting's answer can cross a record.
class HotelDay : public ::testing::TestWithParam<bool> {};

TEST_P(HotelDay, EveryRecord_IsPostedOnceAndAcknowledged) {
  SimRun run;
  run.line.eager = GetParam();
  run.journalLimit = 5000;
  pbxsim::TrafficProfile profile;
  profile.callsPerHour = 120;
  profile.roomStatusPerHour = 20;
  profile.alarmsPerHour = 4;
  profile.classReportsPerHour = 4;
  const std::int64_t start = run.platform.nowMs;
  const std::int64_t day = 24LL * 3600 * 1000;
  for (auto& r : pbxsim::GenerateTraffic(20261222, start, start + day, profile)) {
    run.traffic.push_back(std::move(r));
  }
  const std::size_t generated = run.traffic.size();
  ASSERT_GT(generated, 2000u);

  // Every post callback counts the record it carries, by the exchange's id order.
  std::size_t posted = 0;
  run.host.postResultFor = [&](const std::string&) {
    ++posted;
    return 0;
  };
  // A long call that began late in the day is stored when it ends, after the day.
  const std::int64_t lastRecord = run.traffic.back().timeMs - start;
  run.RunUntil([&] { return run.traffic.empty() && run.exchange.held().empty(); },
               lastRecord + 3600 * 1000);

  const auto& stats = run.exchange.stats();
  EXPECT_TRUE(run.traffic.empty());
  EXPECT_TRUE(run.exchange.held().empty());
  EXPECT_EQ(stats.recordsAcked, generated);
  EXPECT_EQ(stats.duplicateSends, 0u);
  std::map<std::uint64_t, int> acks;
  for (const auto id : stats.ackedIds)
    ++acks[id];
  EXPECT_EQ(acks.size(), generated);
  // Wake-up results the exchange made itself are records too; none were set here.
  EXPECT_EQ(posted, generated);
  EXPECT_EQ(run.platform.liveBlocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, HotelDay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "eager" : "lazy"; });

}  // namespace
}  // namespace pbx::test
