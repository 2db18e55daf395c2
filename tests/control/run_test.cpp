// SPDX-License-Identifier: Apache-2.0
// The main loop, pass by pass, against a scripted line: each FeedResult(1) is one
// silent pass, each frame one message; the run stops when the script is used up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "control_fixture.h"
#include "module/guarded_run.h"

namespace pbx::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kSilentReport = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

class RunTest : public ControlTest {
 protected:
  RunTest() {
    // The link start stays unanswered: every pass waits on it, and neither the
    // timeout nor the repeat limit interferes.
    host.Settings(/*maxRetries=*/100000, /*responseTimeout=*/100000, 1, 1);
    host.stop = [this] { return host.input.empty(); };
  }
  void Silent(int passes) {
    for (int i = 0; i < passes; ++i)
      host.FeedResult(1);
  }
  std::int32_t RunScript() {
    Silent(1);  // a last silent pass, so the message before it is dispatched whole
    return GuardedRun(&host.block);
  }
  int Lines(const std::string& line) const {
    return static_cast<int>(std::count(host.logLines.begin(), host.logLines.end(), line));
  }
};

TEST_F(RunTest, SilentPasses_AreReportedOnEverySeventh) {
  struct Case {
    int silent;
    int reports;
  };
  for (const Case c : {Case{5, 0}, Case{6, 1}, Case{12, 1}, Case{13, 2}}) {
    Forget();
    host.linkStates.clear();
    Silent(c.silent);  // RunScript adds one
    EXPECT_EQ(RunScript(), PBX_RUN_ENDED);
    EXPECT_EQ(Lines(kSilentReport), c.reports) << c.silent + 1 << " silent passes";
    EXPECT_EQ(host.linkStates, std::vector<int>(static_cast<std::size_t>(c.reports), 1));
  }
}

TEST_F(RunTest, MessageAfterSilence_ReportsTheLinkWorksUnlessJustReported) {
  Silent(3);
  Answer(0x69, "41");
  Silent(1);
  Answer(0x49, "42");
  RunScript();
  EXPECT_THAT(host.linkStates, ElementsAre(0, 0));

  Forget();
  host.linkStates.clear();
  Silent(7);  // the seventh reports and sets the count back to 0
  Answer(0x69, "43");
  RunScript();
  EXPECT_THAT(host.linkStates, ElementsAre(1));
}

TEST_F(RunTest, RepeatOfTheKeptLetterMessage_IsOnlyAcknowledged) {
  const std::string notHandled = "Primljena je komanda (69)koja se ne obrađuje";
  Answer(0x69, "41 42");  // dispatched: not handled, ACK
  Silent(1);
  Answer(0x69, "41 42");  // two passes later: the same data, only an ACK
  Answer(0x07, "41 42");  // another type with that data: only an ACK too
  Answer(0x69, "");       // without data it never equals the copy
  Answer(0x69, "");
  Answer(0x49, "51 52");  // 0x49 is kept as well
  Silent(1);
  Answer(0x49, "51 52");
  RunScript();
  EXPECT_EQ(Lines(notHandled), 3);
  EXPECT_EQ(Lines("Primljena je komanda (49)koja se ne obrađuje"), 1);
  EXPECT_EQ(Lines("Primljen je ACK"), 0);
  EXPECT_EQ(Lines("Poslan je ACK"), 7);
  EXPECT_EQ(Lines("Primljen je dupli paket"), 0);
}

TEST_F(RunTest, PreviousMessage_IsThatOfThePassJustBefore) {
  const std::string notHandled = "Primljena je komanda (ff)koja se ne obrađuje";
  struct Case {
    const char* name;
    bool silenceBetween;
    int handled;
    int duplicates;
  };
  for (const Case c :
       {Case{"record, record", false, 1, 1}, Case{"record, silence, record", true, 2, 0}}) {
    Forget();
    Answer(0xFF, "01 02");
    if (c.silenceBetween) Silent(1);
    Answer(0xFF, "01 02");
    RunScript();
    EXPECT_EQ(Lines(notHandled), c.handled) << c.name;
    EXPECT_EQ(Lines("Primljen je dupli paket"), c.duplicates) << c.name;
  }
}

TEST_F(RunTest, LinkWorksAgain_IsReportedAfterTheMessageIsDispatched) {
  Silent(2);
  Answer(0xFF, "01");
  RunScript();
  const auto names = host.Names();
  const auto log = std::find(names.begin(), names.end(), "Log");  // the not-handled line
  const auto link = std::find(names.begin(), names.end(), "LinkState");
  ASSERT_NE(link, names.end());
  EXPECT_LT(log, link);
  EXPECT_EQ(*(link - 1), "WriteBytes");  // the ACK of the message
}

TEST_F(RunTest, EveryPass_BeginsWithItsPause) {
  platform.recordSleeps = true;
  Silent(4);  // RunScript adds one: five passes
  RunScript();
  // The link start's waits are 20 ms and 100 ms; only the passes pause 10 ms.
  EXPECT_EQ(std::count(platform.sleeps.begin(), platform.sleeps.end(), 10u), 5);
}

TEST_F(RunTest, FirstLinkStart_HasOneRepeatMoreThanTheLimit) {
  // Every silent pass counts a repeat of the unanswered link start; it starts at
  // -1, so with three repeats allowed the fifth silent pass checks the port.
  host.Settings(/*maxRetries=*/3, /*responseTimeout=*/100000, 1, 1);
  for (const auto& [passes, checks] : {std::pair{4, 0}, std::pair{5, 1}}) {
    Forget();
    Silent(passes - 1);
    RunScript();
    EXPECT_EQ(Lines("Provjera komunikacijskog porta..."), checks) << passes << " silent passes";
  }
}

TEST_F(RunTest, WaitingRequest_NeverRunsTheClockTimer) {
  int reads = 0;
  host.readByte = [&](std::uint8_t*) {  // each silent pass takes a minute
    ++reads;
    platform.Advance(60'000);
    return 1;
  };
  host.stop = [&] { return reads == 45; };
  GuardedRun(&host.block);
  EXPECT_THAT(Packets(), Not(Contains(::testing::StartsWith("31:"))));
  EXPECT_GE(platform.nowMs - LocalMs(2026, 12, 22, 12), 45 * 60'000);
}

TEST_F(RunTest, StopDuringTheFirstLinkStart_EndsThroughTheLinkEnd) {
  host.stop = [this] { return host.stopCalls == 20; };
  EXPECT_EQ(GuardedRun(&host.block), PBX_RUN_ENDED);
  EXPECT_THAT(Packets(), ElementsAre("D7:", "D7:"));
  EXPECT_EQ(host.lineControl.back(), 1);
  EXPECT_EQ(platform.liveBlocks, 0);
}

TEST_F(RunTest, ExceptionInsideTheRun_IsCaughtLoggedAndEndsTheLink) {
  Silent(2);
  int reads = 0;
  host.readByte = [&](std::uint8_t*) -> std::int32_t {
    if (++reads == 2) throw std::runtime_error("host failure");
    return 1;
  };
  EXPECT_EQ(GuardedRun(&host.block), PBX_RUN_ENDED);
  EXPECT_THAT(host.logLines,
              Contains("Neočekivana greška u upravljačkom programu: veza se prekida"));
  EXPECT_EQ(Packets().back(), "D7:");
  EXPECT_EQ(host.lineControl.back(), 1);
  EXPECT_EQ(platform.liveBlocks, 0);
}

// The timer is raised before the first sleep and given back once the run is over,
// on every way out of it: the end through the link end, and an exception.
TEST_F(RunTest, TimerResolution_IsRaisedForTheWholeRunAndRestored) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "an exception ends the run" : "the script ends the run");
    Forget();
    platform.timerRaises = 0;
    platform.sleepsAtTheDefaultTick = 0;
    platform.sleptMs = 0;
    Silent(3);
    int reads = 0;
    if (throws) {
      host.readByte = [&reads](std::uint8_t*) -> std::int32_t {
        if (++reads == 2) throw std::runtime_error("host failure");
        return 1;
      };
    }
    RunScript();
    EXPECT_EQ(platform.timerRaises, 1);
    EXPECT_EQ(platform.timerRaised, 0);
    EXPECT_GT(platform.sleptMs, 0);
    EXPECT_EQ(platform.sleepsAtTheDefaultTick, 0);
  }
}

TEST_F(RunTest, NullBlock_EndsAtOnce) {
  EXPECT_EQ(GuardedRun(nullptr), PBX_RUN_ENDED);
}

TEST_F(RunTest, StartOfTheRun_Waits100msBeforeThePass) {
  host.stop = [] { return true; };
  GuardedRun(&host.block);
  EXPECT_EQ(host.journal.front().name, "StopRequested");
  EXPECT_EQ(host.journal.front().atMs - LocalMs(2026, 12, 22, 12), 100);
}

}  // namespace
}  // namespace pbx::test
