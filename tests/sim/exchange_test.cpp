// SPDX-License-Identifier: Apache-2.0
#include "sim/lib/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "exchange_fixture.h"
#include "sim/lib/random.h"
#include "sim/lib/traffic.h"

namespace pbxsim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

class SimExchange : public ::testing::Test, public Bench {};

// ---- link start and login ----

TEST_F(SimExchange, LinkStart_FullSequence_AckedOnlyAfterLinkStartFrame) {
  Write(type::kLinkEnd);
  Pbx().OnLineControl(1);
  Pbx().OnLineControl(0);
  WriteStartBytes();
  EXPECT_FALSE(Pbx().HasOutput());
  EXPECT_FALSE(Pbx().linkUp());

  Write(type::kLinkStart);
  Bytes line;
  while (std::optional<uint8_t> byte = Pbx().ReadByte())
    line.push_back(*byte);
  EXPECT_THAT(line, ElementsAreArray<uint8_t>({0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x12, 0x04,
                                               0x00, 0xFB, 0xFF, 0x01, 0x01, 0xE5, 0xE5}));
  EXPECT_TRUE(Pbx().linkUp());
  EXPECT_FALSE(Pbx().loggedIn());
  EXPECT_EQ(Pbx().stats().linkStarts, 1u);
  EXPECT_EQ(Pbx().stats().lineControlChanges, 2u);
}

TEST_F(SimExchange, LinkStart_IncompleteSequence_NoAnswerAndLinkDown) {
  const std::function<void(Bench&)> cases[] = {
      [](Bench& t) { t.Write(type::kLinkStart); },
      [](Bench& t) {
        for (int i = 0; i < 6; ++i)
          t.Pbx().OnWrite(Bytes{0xEE});
        t.Pbx().OnWrite(Bytes{0x11});
        t.Write(type::kLinkStart);
      },
      [](Bench& t) {
        t.WriteStartBytes();
        t.Write(type::kCollect);
        t.Write(type::kLinkStart);
      },
      [](Bench& t) {
        t.WriteStartBytes();
        Bytes broken = BuildFrame(type::kLinkStart, {});
        broken.back() ^= 0x01;
        t.Pbx().OnWrite(broken);
        t.Write(type::kLinkStart);
      },
  };
  for (const auto& play : cases) {
    Bench fresh;
    play(fresh);
    EXPECT_THAT(fresh.ReadTypes(), IsEmpty());
    EXPECT_FALSE(fresh.Pbx().linkUp());
  }
}

TEST_F(SimExchange, LinkEnd_WhileUp_TakesLinkDownWithoutAnswer) {
  Connect();
  Write(type::kLinkEnd);
  EXPECT_FALSE(Pbx().linkUp());
  EXPECT_FALSE(Pbx().loggedIn());
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  EXPECT_EQ(Pbx().stats().ignoredFrames, 1u);
}

TEST_F(SimExchange, Login_RightPasswordPadded_AckedAndLoggedIn) {
  StartLink();
  ReadFrames();
  Write(type::kLogin, Password(kPassword));
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kAck));
  EXPECT_TRUE(Pbx().loggedIn());
}

TEST_F(SimExchange, Login_WrongPassword_ConfiguredRefusalAndNotLoggedIn) {
  struct Case {
    Answer refusal;
    std::vector<uint8_t> seen;
  };
  const Case cases[] = {
      {Answer::kNack, {type::kNack}}, {Answer::kErr, {type::kErr}}, {Answer::kSilent, {}}};
  for (const Case& c : cases) {
    Bench bench;
    bench.config.wrongPassword = c.refusal;
    bench.StartLink();
    bench.ReadFrames();
    bench.Write(type::kLogin, Password("hotel"));  // case matters
    EXPECT_THAT(bench.ReadTypes(), ElementsAreArray(c.seen));
    EXPECT_FALSE(bench.Pbx().loggedIn());
    EXPECT_EQ(bench.Pbx().stats().failedLogins, 1u);
  }
}

TEST_F(SimExchange, Login_PasswordNotPaddedToTenBytes_ErrAndNotLoggedIn) {
  StartLink();
  ReadFrames();
  Write(type::kLogin, Bytes(kPassword, kPassword + 5));
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kErr));
  EXPECT_FALSE(Pbx().loggedIn());
  EXPECT_EQ(Pbx().stats().malformedRequests, 1u);
}

TEST_F(SimExchange, Request_BeforeLogin_RefusedWithNack) {
  StartLink();
  ReadFrames();
  Write(type::kCollect);
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kNack, type::kNack));
  EXPECT_THAT(Pbx().closedPhones(), IsEmpty());
}

TEST_F(SimExchange, Clock_ValidPayload_AckedAndRemembered) {
  Connect();
  Write(type::kSetClock, {0x13, 0x0C, 0x07, 0xE8, 0x05, 0x30});
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kAck));
  ASSERT_TRUE(Pbx().clockSet().has_value());
  EXPECT_EQ(*Pbx().clockSet(), (DateTime{2024, 12, 19, 5, 48, 0}));
}

TEST_F(SimExchange, Clock_InvalidPayload_ErrAndNotRemembered) {
  const Bytes cases[] = {{0x13, 0x0D, 0x07, 0xE8, 0x05, 0x30},
                         {0x1E, 0x02, 0x07, 0xE8, 0x05, 0x30},
                         {0x13, 0x0C, 0x07, 0xE8, 0x18, 0x00},
                         {0x13, 0x0C, 0x07, 0xE8, 0x05}};
  Connect();
  for (const Bytes& payload : cases) {
    Write(type::kSetClock, payload);
    EXPECT_THAT(ReadTypes(), ElementsAre(type::kErr));
  }
  EXPECT_FALSE(Pbx().clockSet().has_value());
  EXPECT_EQ(Pbx().stats().malformedRequests, 4u);
}

// ---- collecting records ----

TEST_F(SimExchange, Collect_NothingHeld_SendsNoRecordsFrame) {
  Connect();
  Write(type::kCollect);
  const std::vector<Frame> frames = ReadFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, type::kNoRecords);
  EXPECT_THAT(frames[0].data, IsEmpty());
}

TEST_F(SimExchange, Collect_RecordHeld_SendsItAndAckDeletesIt) {
  Connect();
  const Record call = SomeCall(10);
  const uint64_t id = Pbx().Hold(call);
  Write(type::kCollect);
  const std::vector<Frame> frames = ReadFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, type::kCallRecord);
  EXPECT_THAT(frames[0].data, ElementsAreArray(call.data));

  Write(type::kAck);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  EXPECT_THAT(Pbx().held(), IsEmpty());
  EXPECT_THAT(Pbx().stats().ackedIds, ElementsAre(id));
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kNoRecords));
}

TEST_F(SimExchange, Backlog_DrainAfterAck_OneRecordPerAck) {
  Connect();
  const uint64_t first = Pbx().Hold(SomeCall(1));
  const uint64_t second = Pbx().Hold(ToRecord(Alarm{{2024, 3, 10, 11, 2, 0}, "102", 1, false}));
  const uint64_t third = Pbx().Hold(SomeCall(3));
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  Write(type::kAck);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kAlarm));
  Write(type::kAck);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  Write(type::kAck);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  EXPECT_THAT(Pbx().stats().ackedIds, ElementsAre(first, second, third));
  EXPECT_EQ(Pbx().stats().duplicateSends, 0u);
}

TEST_F(SimExchange, Backlog_WithoutDrainAfterAck_NextRecordWaitsForCollect) {
  config.drainAfterAck = false;
  Connect();
  Pbx().Hold(SomeCall(1));
  Pbx().Hold(SomeCall(2));
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  Write(type::kAck);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  EXPECT_EQ(Pbx().held().size(), 1u);
}

TEST_F(SimExchange, Record_RefusedWithNackOrErr_SentAgainAfterRetryDelay) {
  for (const uint8_t refusal : {type::kNack, type::kErr}) {
    Bench bench;
    bench.Connect();
    const uint64_t id = bench.Pbx().Hold(SomeCall(1));
    bench.Write(type::kCollect);
    bench.ReadFrames();
    bench.Write(refusal);
    bench.Advance(999);
    EXPECT_THAT(bench.ReadTypes(), IsEmpty());
    bench.Advance(1);
    EXPECT_THAT(bench.ReadTypes(), ElementsAre(type::kCallRecord));
    bench.Write(type::kAck);
    EXPECT_THAT(bench.Pbx().stats().ackedIds, ElementsAre(id));
    EXPECT_EQ(bench.Pbx().stats().duplicateSends, 1u);
  }
}

TEST_F(SimExchange, Record_NoAnswer_SentAgainAfterAnswerTimeout) {
  Connect();
  Pbx().Hold(SomeCall(1));
  Write(type::kCollect);
  ReadFrames();
  Advance(4999);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  Advance(1);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  EXPECT_EQ(Pbx().stats().answerTimeouts, 1u);
  EXPECT_EQ(Pbx().stats().recordsSent, 2u);
}

TEST_F(SimExchange, Record_CollectAgainWhileAwaitingAnswer_SameRecordOnceMore) {
  Connect();
  Pbx().Hold(SomeCall(1));
  Pbx().Hold(SomeCall(2));
  Write(type::kCollect);
  const std::vector<Frame> first = ReadFrames();
  Write(type::kCollect);
  const std::vector<Frame> again = ReadFrames();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, first[0].data);
  EXPECT_EQ(Pbx().stats().duplicateSends, 1u);
}

TEST_F(SimExchange, Answer_NoRecordAwaitingIt_CountedAsStrayAndIgnored) {
  Connect();
  Write(type::kAck);  // nothing sent
  Pbx().Hold(SomeCall(1));
  Write(type::kCollect);
  Write(type::kAck);  // the record is still on the line, unread
  EXPECT_EQ(Pbx().stats().strayAnswers, 2u);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  EXPECT_EQ(Pbx().held().size(), 1u);
  EXPECT_THAT(Pbx().stats().ackedIds, IsEmpty());
}

// ---- commands ----

TEST_F(SimExchange, Commands_ValidPayloads_AckedAndStateKeptFollowUpUnanswered) {
  Connect();
  Write(type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x06, 0x1E});
  Write(type::kSetWakeup, {0x10, 0x2F, 0xFF, 0x07, 0x00});
  Write(type::kCancelWakeup, {0x10, 0x2F, 0xFF});
  Write(type::kSetClass, {0x23, 0x4F, 0xFF, 0x03});
  Write(type::kClassFollowUp, {0x23, 0x4F, 0xFF});
  Write(type::kClosePhone, {0x31, 0x2F, 0xFF});
  Write(type::kClearMeter, {0x41, 0x5F, 0xFF});
  EXPECT_THAT(ReadTypes(), ElementsAreArray(std::vector<uint8_t>(6, type::kAck)));

  ASSERT_EQ(Pbx().wakeups().size(), 1u);
  const WakeupSetting& wakeup = Pbx().wakeups().at("101");
  EXPECT_EQ(wakeup.hour, 6);
  EXPECT_EQ(wakeup.minute, 30);
  EXPECT_EQ(wakeup.dueMs, MsFromDateTime({2024, 3, 11, 6, 30, 0}));  // 06:30 has passed today
  EXPECT_EQ(Pbx().classes().at("234"), 3);
  EXPECT_THAT(Pbx().classFollowUps(), ElementsAre("234"));
  EXPECT_THAT(Pbx().closedPhones(), ElementsAre("312"));
  EXPECT_THAT(Pbx().meterClears(), ElementsAre("415"));
  EXPECT_EQ(Pbx().stats().commandsApplied, 6u);  // the follow-up is part of the class change
}

TEST_F(SimExchange, Commands_MalformedPayload_ErrAndNothingChanged) {
  const std::pair<uint8_t, Bytes> cases[] = {
      {type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x18, 0x00}},  // hour 24
      {type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x06, 0x3C}},  // minute 60
      {type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x06}},
      {type::kClosePhone, {0xFF, 0xFF, 0xFF}},  // no digits
      {type::kClosePhone, {0x1A, 0xFF, 0xFF}},  // not a digit
      {type::kSetClass, {0x10, 0x1F, 0xFF}},
      {type::kClearMeter, {0x10, 0x1F, 0xFF, 0x00}},
  };
  Connect();
  for (const auto& [packetType, payload] : cases) {
    Write(packetType, payload);
    EXPECT_THAT(ReadTypes(), ElementsAre(type::kErr)) << int{packetType};
  }
  EXPECT_THAT(Pbx().wakeups(), IsEmpty());
  EXPECT_THAT(Pbx().closedPhones(), IsEmpty());
  EXPECT_THAT(Pbx().classes(), IsEmpty());
  EXPECT_THAT(Pbx().meterClears(), IsEmpty());
  EXPECT_EQ(Pbx().stats().commandsApplied, 0u);
}

TEST_F(SimExchange, AnswerOverride_PerType_HoldsUntilCleared) {
  Connect();
  Pbx().SetAnswer(type::kClosePhone, Answer::kNack);
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  Write(type::kClearMeter, {0x10, 0x1F, 0xFF});
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kNack, type::kAck, type::kNack));
  EXPECT_THAT(Pbx().closedPhones(), IsEmpty());

  Pbx().ClearAnswer(type::kClosePhone);
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kAck));
  EXPECT_THAT(Pbx().closedPhones(), ElementsAre("101"));
}

TEST_F(SimExchange, AnswerOverride_NextCommands_CountsDownOverCommandsOnly) {
  Connect();
  Pbx().SetAnswer(type::kSetClass, Answer::kNack);
  Pbx().AnswerNextCommands(2, Answer::kErr);
  Write(type::kSetClass, {0x10, 0x1F, 0xFF, 0x02});
  Write(type::kCollect);  // not a command: answered as usual
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  Write(type::kSetClass, {0x10, 0x1F, 0xFF, 0x02});
  EXPECT_THAT(ReadTypes(),
              ElementsAre(type::kErr, type::kNoRecords, type::kErr, type::kAck, type::kNack));
  EXPECT_THAT(Pbx().closedPhones(), ElementsAre("101"));
  EXPECT_THAT(Pbx().classes(), IsEmpty());
}

TEST_F(SimExchange, AnswerOverride_SilentCollect_SendsNothing) {
  Connect();
  Pbx().Hold(SomeCall(1));
  Pbx().SetAnswer(type::kCollect, Answer::kSilent);
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  EXPECT_EQ(Pbx().stats().recordsSent, 0u);
}

// ---- wake-up calls ----

TEST_F(SimExchange, Wakeup_Due_HoldsStatusRecordAndAnnouncesIt) {
  Connect();
  Write(type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x0C, 0x05});  // 12:05 today
  ReadFrames();
  Advance(5 * kMsPerMinute - 1);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  EXPECT_THAT(Pbx().held(), IsEmpty());

  Advance(1);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCollectPlease));
  EXPECT_THAT(Pbx().wakeups(), IsEmpty());
  Write(type::kCollect);
  const std::vector<Frame> frames = ReadFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, type::kWakeupStatus);
  EXPECT_THAT(frames[0].data, ElementsAreArray<uint8_t>({0x0A, 0x03, 0xE8, 0x07, 0x0C, 0x05, 0x10,
                                                         0x1F, 0xFF, 0x00, 0x03}));
}

TEST_F(SimExchange, Wakeup_ConfiguredStatusNoAnnouncement_HeldQuietly) {
  config.wakeupStatus = 0;
  config.announceWithFE = false;
  Connect();
  Write(type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x0C, 0x00});  // now: due at once
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kAck));
  Advance(0);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  ASSERT_EQ(Pbx().held().size(), 1u);
  EXPECT_EQ(Pbx().held().front().record.data[10], 0);
  EXPECT_EQ(Pbx().stats().wakeupsDue, 1u);
}

TEST_F(SimExchange, Wakeup_CancelledBeforeDue_NoRecord) {
  Connect();
  Write(type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x0C, 0x05});
  Write(type::kCancelWakeup, {0x10, 0x1F, 0xFF});
  Advance(kMsPerDay);
  EXPECT_THAT(Pbx().held(), IsEmpty());
}

// ---- faults on demand ----

TEST_F(SimExchange, Restart_RecordUnderWay_KeptAndDeliveredOnceAfterNewLink) {
  Connect();
  const uint64_t id = Pbx().Hold(SomeCall(1));
  Write(type::kCollect);
  ReadFrames();
  Pbx().Restart();
  EXPECT_FALSE(Pbx().linkUp());
  EXPECT_FALSE(Pbx().loggedIn());
  Write(type::kAck);  // too late: the exchange has forgotten the send
  EXPECT_EQ(Pbx().held().size(), 1u);

  Connect();
  Write(type::kCollect);
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kCallRecord));
  Write(type::kAck);
  EXPECT_THAT(Pbx().stats().ackedIds, ElementsAre(id));
  EXPECT_EQ(Pbx().stats().duplicateSends, 1u);
  EXPECT_EQ(Pbx().stats().restarts, 1u);
}

TEST_F(SimExchange, Silence_ForDuration_NeitherSendsNorAnswers) {
  Connect();
  Write(type::kCollect);  // its answer is on the line when the silence begins
  Pbx().Silence(3000);
  EXPECT_FALSE(Pbx().HasOutput());
  Write(type::kClosePhone, {0x10, 0x1F, 0xFF});
  EXPECT_THAT(ReadTypes(), IsEmpty());
  Advance(3000);
  EXPECT_TRUE(Pbx().HasOutput());
  EXPECT_THAT(ReadTypes(), ElementsAre(type::kNoRecords));
  EXPECT_THAT(Pbx().closedPhones(), IsEmpty());
  EXPECT_EQ(Pbx().stats().ignoredFrames, 1u);
}

// A runner that sleeps until NextEventMs must miss nothing: for each pending
// event, the time given is the first at which the exchange puts something on the line.
TEST_F(SimExchange, NextEvent_EachPendingEvent_IsWhenTheExchangeFirstActs) {
  const auto SendOneRecord = [](Bench& b) {
    b.Pbx().Hold(SomeCall(1));
    b.Write(type::kCollect);
    b.ReadFrames();
  };
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    int64_t afterMs;  // from the arrangement's end
  };
  const Case cases[] = {
      {"record unanswered", [&](Bench& b) { SendOneRecord(b); }, 5000},
      {"record refused",
       [&](Bench& b) {
         SendOneRecord(b);
         b.Write(type::kNack);
       },
       1000},
      {"wake-up call",
       [](Bench& b) {
         b.Write(type::kSetWakeup, {0x10, 0x1F, 0xFF, 0x0C, 0x05});
         b.ReadFrames();
       },
       5 * kMsPerMinute},
      {"answer held back by a silence",
       [](Bench& b) {
         b.Write(type::kCollect);
         b.Pbx().Silence(3000);
       },
       3000},
      {"record unanswered, then a longer silence",
       [&](Bench& b) {
         SendOneRecord(b);
         b.Pbx().Silence(8000);
       },
       8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.Connect();
    EXPECT_EQ(bench.Pbx().NextEventMs(), std::nullopt);
    c.arrange(bench);
    ASSERT_EQ(bench.Pbx().NextEventMs(), bench.now + c.afterMs);
    bench.Advance(c.afterMs - 1);
    EXPECT_THAT(bench.ReadTypes(), IsEmpty());
    bench.Advance(1);
    EXPECT_THAT(bench.ReadTypes(), Not(IsEmpty()));
  }
}

TEST_F(SimExchange, InvalidFrame_Received_CountedAndRecorded) {
  Connect();
  Bytes broken = BuildFrame(type::kCollect, {});
  broken.back() ^= 0xFF;
  Pbx().OnWrite(Bytes{0x00, 0x01});
  Pbx().OnWrite(broken);
  EXPECT_THAT(ReadTypes(), IsEmpty());
  EXPECT_EQ(Pbx().stats().invalidFrames, 1u);
  ASSERT_EQ(Pbx().stats().invalidLog.size(), 1u);
  EXPECT_EQ(Pbx().stats().invalidLog[0].error, FrameError::kChecksum);
  EXPECT_EQ(Pbx().stats().invalidLog[0].bytes, broken);
  EXPECT_EQ(Pbx().stats().garbageBytes, 2u);
}

TEST_F(SimExchange, SendNow_AnyFrame_PutOnTheLineAsIs) {
  Pbx().SendNow(type::kLetterLowerI, Bytes{0x41, 0x42});
  const std::vector<Frame> frames = ReadFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, type::kLetterLowerI);
  EXPECT_THAT(frames[0].data, ElementsAre(0x41, 0x42));
}

// A driver that answers at random: ACK, NACK, nothing, or a second collect, with
// restarts in between. Every held record must still be acknowledged exactly once.
TEST_F(SimExchange, Soak_RandomAnswers_EveryRecordAckedExactlyOnce) {
  Connect();
  std::set<uint64_t> ids;
  const int64_t start = now;
  for (Record& record : GenerateTraffic(7, start, start + 6 * kMsPerHour, TrafficProfile{})) {
    ids.insert(Pbx().Hold(std::move(record)));
  }
  ASSERT_GT(ids.size(), 100u);
  Rng rng(11);
  for (int step = 0; step < 20000 && !Pbx().held().empty(); ++step) {
    const uint32_t pick = rng.Below(100);
    if (pick < 2) {
      Pbx().Restart();
      Connect();
    } else if (pick < 20) {
      Write(type::kCollect);
    } else if (pick < 70) {
      Write(type::kAck);
    } else if (pick < 80) {
      Write(type::kNack);
    }
    ReadFrames();
    Advance(100 * rng.Between(1, 20));
  }
  EXPECT_THAT(Pbx().held(), IsEmpty());
  const std::vector<uint64_t>& acked = Pbx().stats().ackedIds;
  EXPECT_EQ(acked.size(), ids.size());
  EXPECT_EQ(std::set<uint64_t>(acked.begin(), acked.end()), ids);
  EXPECT_GT(Pbx().stats().duplicateSends, 0u);
}

}  // namespace
}  // namespace pbxsim
