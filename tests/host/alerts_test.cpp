// SPDX-License-Identifier: Apache-2.0
#include "host/service/alerts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pbx::host {
namespace {

struct Step {
  std::int64_t atMs;
  LinkPhase phase;
  std::vector<std::string> raised;  // kinds
};

TEST(LinkAlerts, Phases_RaiseEachEventOnceAndLinkDownOnlyAfterItsTime) {
  using P = LinkPhase;
  const Step kSteps[] = {
      {0, P::kStarting, {}},
      {4000, P::kUp, {}},
      {10000, P::kFailing, {}},  // a failing line is reported on every silent stretch
      {10500, P::kUp, {}},
      {11000, P::kFailing, {}},
      {70500, P::kFailing, {}},
      {71000, P::kFailing, {"link-down"}},  // 60 s without the link up
      {72000, P::kRestarting, {}},
      {73000, P::kPortClosed, {"port-closed"}},
      {80000, P::kPortClosed, {}},
      {81000, P::kStarting, {}},
      {82000, P::kLoginRefused, {"login-refused"}},
      {83000, P::kStarting, {}},
      {84000, P::kUp, {"link-up"}},
      {85000, P::kStoreFailed, {"store-failed"}},
      {86000, P::kUp, {}},  // a link-down needs its 60 s again
      {87000, P::kPortClosed, {"port-closed"}},
      {88000, P::kStopped, {}},
  };
  LinkAlerts alerts(60000);
  for (const Step& s : kSteps) {
    std::vector<std::string> kinds;
    for (const AlertEvent& e : alerts.Tick(s.atMs, s.phase, "2024-03-10T12:00:00"))
      kinds.push_back(e.kind);
    EXPECT_EQ(kinds, s.raised) << "at " << s.atMs << " ms, " << PhaseName(s.phase);
  }
}

TEST(LinkAlerts, NeverUp_LinkDownAfterItsTimeFromTheStart) {
  LinkAlerts alerts(5000);
  EXPECT_TRUE(alerts.Tick(0, LinkPhase::kStarting, "t").empty());
  const std::vector<AlertEvent> down = alerts.Tick(5000, LinkPhase::kStarting, "t");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].kind, "link-down");
  EXPECT_EQ(down[0].text, "the link has not been up for 5 s (starting)");
  EXPECT_TRUE(alerts.Tick(99000, LinkPhase::kStarting, "t").empty());
}

}  // namespace
}  // namespace pbx::host
