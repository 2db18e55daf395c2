// SPDX-License-Identifier: Apache-2.0
// The roads of a run, end to end against the simulated exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/ole_datetime.h"
#include "sim/lib/records.h"
#include "sim_run.h"

namespace pbx::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kMinute = 60'000;

std::vector<std::string> LogsContaining(const FakeHost& host, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : host.logLines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(Run, StartChain_LinksLogsInAndSetsTheClock) {
  SimRun run;
  EXPECT_EQ(run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute), PBX_RUN_ENDED);
  EXPECT_LT(run.Elapsed(), kMinute);
  ASSERT_TRUE(run.exchange.clockSet().has_value());
  EXPECT_EQ(run.exchange.clockSet()->hour, 12);
  EXPECT_EQ(run.exchange.stats().linkStarts, 1u);
  const auto& logs = run.host.logLines;
  const auto at = [&](const std::string& line) {
    return std::find(logs.begin(), logs.end(), line) - logs.begin();
  };
  EXPECT_LT(at("Poslan je INICOLL"), at("Poslano je: STARTHOST"));
  EXPECT_LT(at("Poslano je: STARTHOST"), at("Poslano je: IMPORADATA"));
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Primljen je ACK"), 3);
  // The end of the run: the link-end frame, then the line control at 1.
  EXPECT_EQ(run.host.lineControl.back(), 1);
  EXPECT_FALSE(run.exchange.linkUp());
  // The password never reaches the operator log or the trace.
  for (const auto& l : logs)
    EXPECT_THAT(l, Not(HasSubstr(kPassword)));
  for (const auto& [name, content] : run.platform.files) {
    EXPECT_EQ(content.find(kPassword), std::string::npos) << name;
  }
}

TEST(Run, IdleLink_PollsOnceASecondAndReportsNothing) {
  SimRun run;
  run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
  const std::uint64_t before = run.exchange.stats().noRecordAnswers;
  run.host.journal.clear();
  run.RunUntil([] { return false; }, kMinute);
  const std::uint64_t polls = run.exchange.stats().noRecordAnswers - before;
  EXPECT_GE(polls, 40u);
  EXPECT_LE(polls, 61u);
  // Answers after silent passes say the link works (LinkState 0); nothing reports
  // it failing.
  EXPECT_THAT(run.host.linkStates, Not(Contains(1)));
  EXPECT_THAT(run.host.logLines, Contains("Nema novih zapisa"));
}

TEST(Run, WakeupCommand_IsSetInTheExchangeAndConfirmed) {
  SimRun run;
  run.host.Deliver([](HostRequest& slot) {
    std::strcpy(slot.code, "64");
    std::strcpy(slot.extension, "101");
    slot.wakeupTime = MakeDateTime(2026, 12, 23, 6, 30, 0);
    slot.wakeupDate = MakeDateTime(2026, 12, 23, 0, 0, 0);
    slot.awaitingReply = 1;
    slot.retryCount = 0;
  });
  run.RunUntil([&] { return run.Count("RequestDone") > 0; }, 2 * kMinute);
  ASSERT_EQ(run.exchange.wakeups().count("101"), 1u);
  EXPECT_EQ(run.exchange.wakeups().at("101").hour, 6);
  EXPECT_EQ(run.exchange.wakeups().at("101").minute, 30);
  EXPECT_THAT(run.host.logLines, Contains("Poslano je: Buđenje za 101 u 06:30"));
  std::vector<std::string> wakeups;
  for (const auto& c : run.host.journal) {
    if (c.name == "PostWakeup") wakeups.push_back(c.args);
  }
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_THAT(wakeups[0], HasSubstr("14 "));
  EXPECT_THAT(wakeups[0], HasSubstr("2026-12-23 00:00:00 101 2026-12-23 00:00:00 "));
}

TEST(Run, CallRecords_ArePostedOnceAndDeletedFromTheExchange) {
  SimRun run;
  const std::int64_t now = run.platform.nowMs;
  run.exchange.Hold(CallAt("101", "0914567890", 3, now - 10 * kMinute));
  run.exchange.Hold(CallAt("234", "385221", 65, now - 5 * kMinute));
  run.RunUntil([&] { return run.exchange.held().empty(); }, 2 * kMinute);
  ASSERT_EQ(run.host.callRecords.size(), 2u);
  EXPECT_EQ(run.host.callRecords[0].extension, "101");
  EXPECT_EQ(run.host.callRecords[0].calledNumber, "0914567890");
  EXPECT_EQ(run.host.callRecords[0].meterPulses, 9);
  EXPECT_EQ(run.host.callRecords[1].extension, "234");
  EXPECT_EQ(run.exchange.stats().recordsAcked, 2u);
  EXPECT_EQ(run.exchange.stats().duplicateSends, 0u);
  // Every call in PACKET.TRC, the hour-long one in PACKET.LONG too.
  EXPECT_EQ(run.platform.File("PACKET.TRC").size(), 2u * 172);
  EXPECT_EQ(run.platform.File("PACKET.LONG").size(), 172u);
}

TEST(Run, RefusedRecordWithoutStop_IsAcknowledgedAndTheRunGoesOn) {
  SimRun run;
  run.host.postResult = 1;
  run.exchange.Hold(CallAt("101", "385221", 1, run.platform.nowMs - kMinute));
  run.RunUntil([&] { return run.exchange.held().empty(); }, 2 * kMinute);
  EXPECT_EQ(run.host.callRecords.size(), 1u);
  EXPECT_EQ(run.exchange.stats().recordsAcked, 1u);
}

TEST(Run, RefusedRecordWithStop_IsNackedAndEndsTheRun) {
  SimRun run;
  run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
  run.host.postResult = 1;
  run.exchange.Hold(CallAt("101", "385221", 1, run.platform.nowMs - kMinute));
  // StopRequested is nonzero once the host has refused the record.
  EXPECT_EQ(run.RunUntil([&] { return !run.host.callRecords.empty(); }, 2 * kMinute),
            PBX_RUN_ENDED);
  EXPECT_EQ(run.exchange.stats().nacksReceived, 1u);
  EXPECT_EQ(run.exchange.held().size(), 1u);  // kept for a later run
}

TEST(Run, UnansweredCommand_FailsAfterTheRepeatsAndTheLinkStartsAgain) {
  SimRun run;
  run.exchange.SetAnswer(0x27, pbxsim::Answer::kSilent);
  run.host.Deliver([](HostRequest& slot) {
    std::strcpy(slot.code, "74");
    std::strcpy(slot.extension, "305");
    slot.awaitingReply = 1;
    slot.retryCount = 0;
  });
  run.RunUntil([&] { return run.exchange.stats().linkStarts >= 2 && run.LinkReady(); },
               5 * kMinute);
  EXPECT_EQ(run.exchange.stats().linkStarts, 2u);
  const auto names = run.host.Names();
  const auto failed = std::find(names.begin(), names.end(), "RequestFailed");
  ASSERT_NE(failed, names.end());
  EXPECT_EQ(*(failed + 1), "RequestDone");
  EXPECT_EQ(run.Count("RequestRetried"), 5);  // maxRetries
  EXPECT_THAT(run.host.logLines, Contains("Provjera komunikacijskog porta..."));
  EXPECT_THAT(run.host.logLines, Contains("Komunikacijski port je ispravan !"));
  EXPECT_EQ(run.Count("ClosePort"), 1);
  EXPECT_EQ(run.Count("OpenPort"), 1);
}

TEST(Run, BadPacket_IsAnsweredErrAndEndsTheRun) {
  SimRun run;
  run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
  for (const auto b : Bytes("ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E6")) {
    run.injected.push_back(b);
  }
  run.host.written.clear();
  EXPECT_EQ(run.RunUntil([] { return false; }, 2 * kMinute), PBX_RUN_ENDED);
  EXPECT_LT(run.Elapsed(), 4 * kMinute);  // it ended early, not at the deadline
  EXPECT_THAT(run.host.logLines, Contains("Primljen je neispravan paket (CRC)"));
  const auto& w = run.host.written;
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(Hex(w[w.size() - 2]), "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 EB EB");
  EXPECT_EQ(Hex(w.back()), "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D7 D7");
}

TEST(Run, StopBeforeTheFirstPass_EndsTheLinkAtOnce) {
  SimRun run;
  EXPECT_EQ(run.RunUntil([] { return true; }, kMinute), PBX_RUN_ENDED);
  EXPECT_THAT(run.host.Names(), ElementsAre("WriteBytes", "SetLineControl"));
  EXPECT_EQ(Hex(run.host.written.at(0)), "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D7 D7");
  EXPECT_EQ(run.platform.sleptMs, 200);  // the start pause, the pause after the packet
}

TEST(Run, PositiveGetNextRequest_EndsTheRunWithoutSending) {
  SimRun run;
  run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
  run.host.deliveries.push_back({1, nullptr});
  run.host.written.clear();
  EXPECT_EQ(run.RunUntil([] { return false; }, 2 * kMinute), PBX_RUN_ENDED);
  EXPECT_LT(run.Elapsed(), 4 * kMinute);
}

TEST(Run, SilentExchange_IsReportedOnEverySeventhSilentPass) {
  SimRun run;
  run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
  run.host.journal.clear();
  run.host.logLines.clear();
  run.exchange.Silence(3 * kMinute);
  run.RunUntil([] { return false; }, kMinute);
  const auto reports = LogsContaining(run.host, "Telefonska Centrala se ne odaziva");
  EXPECT_GE(reports.size(), 2u);
  EXPECT_EQ(run.Count("LinkState"), static_cast<int>(reports.size()));
  for (const int s : run.host.linkStates)
    EXPECT_EQ(s, 1);
}

TEST(Run, ClockTimer_SetsTheClockAfter31WholeMinutesOfTheRun) {
  SimRun run;
  run.journalLimit = 2000;
  // The chain's clock setting does not restart the timer, which counts from the
  // start of the run: the next setting comes once 31 whole minutes have passed.
  std::uint64_t settingsAt30 = 0;
  std::int64_t secondSettingAt = -1;
  run.RunUntil(
      [&] {
        const std::uint64_t n = run.exchange.stats().framesReceived[0x31];
        if (run.Elapsed() < 30 * kMinute + 59'000) settingsAt30 = n;
        if (n < 2) return false;
        secondSettingAt = run.Elapsed();
        return true;
      },
      40 * kMinute);
  EXPECT_EQ(settingsAt30, 1u);
  EXPECT_GE(secondSettingAt, 31 * kMinute);
  EXPECT_LT(secondSettingAt, 31 * kMinute + 5'000);
}

TEST(Run, ClockTimer_OverSeventyMinutes_SetsTheClockThreeTimes) {
  // The chain's setting, then one each 31 minutes: the timer renews its time.
  SimRun run;
  run.journalLimit = 2000;
  run.RunUntil([] { return false; }, 70 * kMinute);
  EXPECT_EQ(run.exchange.stats().framesReceived[0x31], 3u);
}

// A host that leaves awaitingReply negative: the transmit step sends the request
// once and does not wait for it, but the receive step and the main loop still
// treat it as waiting.
TEST(Run, NegativeAwaitingReply_IsStillAnsweredAndRepeated) {
  struct Case {
    const char* name;
    bool exchangeAnswers;
    const char* callback;  // what the driver then calls for the request
  };
  for (const Case c :
       {Case{"answered", true, "RequestDone"}, Case{"silent", false, "RequestRetried"}}) {
    SimRun run;
    run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
    if (!c.exchangeAnswers) run.exchange.SetAnswer(0x27, pbxsim::Answer::kSilent);
    run.host.Deliver([](HostRequest& slot) {
      std::strcpy(slot.code, "74");
      std::strcpy(slot.extension, "305");
      slot.awaitingReply = -1;
      slot.retryCount = 0;
    });
    run.host.journal.clear();
    run.RunUntil([&] { return run.Count(c.callback) > 0; }, kMinute);
    EXPECT_EQ(run.Count(c.callback), 1) << c.name;
  }
}

TEST(Run, AbortedClockWrite_ReturnsMinusOneWithoutTheLinkEnd) {
  SimRun run;
  run.journalLimit = 2000;
  int clockWrites = 0;
  run.host.writeBytes = [&](const std::uint8_t* bytes, std::int32_t count) {
    // The chain's "IMPORADATA" goes through; the timer's is aborted.
    if (count > 14 && bytes[14] == 0x31 && ++clockWrites == 2) return PBX_IO_ABORT;
    run.exchange.OnWrite(std::span(bytes, static_cast<std::size_t>(count)));
    return PBX_IO_OK;
  };
  EXPECT_EQ(run.RunUntil([] { return false; }, 40 * kMinute), PBX_RUN_CLOCK_ABORTED);
  EXPECT_EQ(clockWrites, 2);
  EXPECT_EQ(run.host.written.back().at(14), 0x31);  // nothing after it, no link end
  EXPECT_EQ(run.host.lineControl.back(), 0);        // as the link start left it
}

}  // namespace
}  // namespace pbx::test
