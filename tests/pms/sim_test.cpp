// SPDX-License-Identifier: Apache-2.0
// pbxpmssim's PMS against the library's Session in virtual time: its script
// reaches the engine, its answers reach the postings, its ledger counts them.
#include <gtest/gtest.h>

#include "link_pair.h"
#include "pms/memory_store.h"
#include "pms/session.h"
#include "pmssim/pms_side.h"

namespace pbx::pmssim {
namespace {

TEST(Script, ReadsStepsInTimeOrderAndNamesABadLine) {
  std::string error;
  const auto steps = ParseScript("# a stay\n5 GO 101 1\n0 GI 101 1 Ana HR\n\n", error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].action, "GI");
  EXPECT_FALSE(ParseScript("0 GI 101 1\nx GO\n", error));
  EXPECT_EQ(error, "line 2: expected seconds and an action");
  EXPECT_FALSE(ParseScript("0 GX 101\n", error));
}

struct SimCase {
  const char* name;
  bool pmsStarts;
  bool ackNak;
};
void PrintTo(const SimCase& c, std::ostream* out) {
  *out << c.name;
}
class SimAgainstSession : public testing::TestWithParam<SimCase> {};

TEST_P(SimAgainstSession, PlaysTheStayAndAnswersEveryPosting) {
  pms::LinkSettings interface;
  interface.weStart = !GetParam().pmsStarts;
  interface.ackNak = interface.checksum = GetParam().ackNak;
  interface.layouts = pms::InterfaceLayouts();
  PmsOptions options;
  options.link.role = pms::LinkRole::kPms;
  options.link.weStart = GetParam().pmsStarts;
  options.link.ackNak = options.link.checksum = GetParam().ackNak;
  std::string error;
  options.steps = *ParseScript("0 GI 101 7 Ana HR\n1 WR 101 0630\n5 GO 101 7\n", error);
  std::vector<std::string> printed;
  PmsSide pms(options, [&](const std::string& line) { printed.push_back(line); });
  pms::MemoryStore store;
  pms::MemoryCommands commands;
  pms::Session session(interface, {}, store, commands);
  pms::Wire wire;
  session.Connected(wire.now);
  pms.Connected(wire.now);
  wire.Settle(session, pms);
  ASSERT_TRUE(session.link().alive());
  wire.Tick(session, pms, 1000);  // the swap of a fresh store, then the GI
  ASSERT_TRUE(store.Guest("101"));
  session.engine().Call({"101", wire.now.local, 30, "0038512", 1, 99}, wire.now);
  session.engine().Call({"101", wire.now.local, 40, "0038513", 1, 120}, wire.now);
  for (int i = 0; i < 6; ++i)
    wire.Tick(session, pms, 1000);
  EXPECT_FALSE(store.Guest("101"));
  ASSERT_EQ(pms.ledger().size(), 2u);
  EXPECT_EQ(pms.ledger()[0].number, "1");
  EXPECT_EQ(pms.ledger()[1].amount, "120");
  for (const pms::Posting& posting : store.Postings())
    EXPECT_EQ(posting.state, pms::PostingState::kPosted);
  EXPECT_EQ(pms.Summary().back(), "postings: 2, refused: 0, repeated P#: 0, link starts: 1");
}

INSTANTIATE_TEST_SUITE_P(Orders, SimAgainstSession,
                         testing::Values(SimCase{"PmsStarts", true, false},
                                         SimCase{"InterfaceStarts", false, false},
                                         SimCase{"PmsStartsWithAcks", true, true},
                                         SimCase{"InterfaceStartsWithAcks", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::pmssim
