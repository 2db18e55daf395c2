// SPDX-License-Identifier: Apache-2.0
#include "control/receive_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "control_fixture.h"
#include "core/ole_datetime.h"

namespace pbx {
namespace {

using test::Fill;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ReceiveStepTest : public test::ControlTest {
 protected:
  ReceiveStatus status = ReceiveStatus::kNothing;

  // A request in the slot that waits since ten seconds ago.
  void Pending(const std::string& code, int internal, int awaiting = 1, int retryCount = 1) {
    Fill(slot.code, code);
    Fill(slot.extension, "101");
    Fill(slot.classValue, "3");
    slot.wakeupDate = MakeDateTime(2026, 12, 24, 0, 0, 0);
    slot.wakeupTime = MakeDateTime(2026, 12, 24, 6, 30, 0);
    slot.internalRequest = internal;
    slot.awaitingReply = awaiting;
    slot.retryCount = retryCount;
    slot.auxValue = 7;
    slot.lastActivity = Now();
    platform.Advance(10000);
  }
  MessagePtr Receive() { return ReceiveStep(host.host(), slot, status); }
};

// --- The answers to a request, state by state --------------------------------

struct AnswerCase {
  const char* name;
  // The request in the slot (extension 101, class 3, retry count `retry`).
  const char* code;
  int internal;
  int awaiting;
  int retry;
  std::uint8_t answer;
  // What the answer leaves.
  int awaitingAfter;
  const char* codeAfter;
  int internalAfter;
  int retryAfter;
  bool activityRenewed;
  const char* line;     // the one log line, or ""
  const char* calls;    // host calls but StopRequested, in order
  const char* packets;  // what was written
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr AnswerCase kAnswers[] = {
    // Not waiting: nothing at all happens.
    {"NotWaiting_Ack", "74", 0, 0, 1, 0xE5, 0, "74", 0, 1, false, "", "", ""},
    {"NotWaiting_CallRecord", "74", 0, 0, 1, 0x01, 0, "74", 0, 1, false, "", "", ""},
    // Host commands acknowledged.
    {"SetClass_Ack", "63", 0, 1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK",
     "Log WriteBytes RequestDone", "22: 10 1F FF"},
    {"SetWakeup_Ack", "64", 0, 1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK",
     "Log PostWakeup RequestDone", ""},
    {"CancelWakeup_Ack", "65", 0, 1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK",
     "Log PostWakeup RequestDone", ""},
    {"ClosePhone_Ack", "74", 0, 1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK",
     "Log RequestDone", ""},
    {"ClearMeter_Ack", "75", 0, 1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK",
     "Log RequestDone", ""},
    {"ClosePhoneNegativeWait_Ack", "74", 0, -1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK",
     "Log RequestDone", ""},
    // ERR and NACK.
    {"HostRequest_Err", "74", 0, 1, 1, 0xEB, 0, "", 0, 1, false, "Primljen je ERR",
     "Log RequestFailed RequestDone", ""},
    {"HostRequest_Nack", "74", 0, 1, 1, 0xD9, 1, "74", 0, 2, true, "Primljen je NACK",
     "Log RequestRetried", ""},
    {"HostRequestLastRepeat_Nack", "74", 0, 1, 3, 0xD9, 0, "INICOLL", 1, 4, true,
     "Primljen je NACK", "Log RequestFailed RequestDone Log ClosePort OpenPort Log", ""},
    {"DriverRequest_Nack", "STARTHOST", 1, 1, 1, 0xD9, 1, "STARTHOST", 1, 2, true,
     "Primljen je NACK", "Log", ""},
    {"DriverRequest_Err", "STARTHOST", 1, 1, 1, 0xEB, 1, "STARTHOST", 1, 2, true, "Primljen je ERR",
     "Log", ""},
    // The link start chain.
    {"LinkStart_Ack", "INICOLL", 1, 1, 1, 0xE5, 0, "STARTHOST", 1, 0, true, "Primljen je ACK",
     "Log", ""},
    {"HostLogin_Ack", "STARTHOST", 1, 1, 1, 0xE5, 0, "IMPORADATA", 1, 0, true, "Primljen je ACK",
     "Log", ""},
    {"SetClock_Ack", "IMPORADATA", 1, 1, 1, 0xE5, 0, "", 0, 1, false, "Primljen je ACK", "Log", ""},
    // The collect request.
    {"DriverCollect_Ack", "L_TOT_REC", 1, 1, 1, 0xE5, 0, "L_TOT_REC", 1, 1, false,
     "Primljen je ACK", "Log", ""},
    {"HostCollect_Ack", "L_TOT_REC", 0, 1, 1, 0xE5, 0, "L_TOT_REC", 0, 1, false, "Primljen je ACK",
     "Log RequestDone", ""},
    {"DriverCollect_NoNewRecords", "L_TOT_REC", 1, 1, 1, 0x00, 0, "", 0, 1, false,
     "Nema novih zapisa", "Log", ""},
    {"HostCollect_NoNewRecords", "L_TOT_REC", 0, 1, 1, 0x00, 0, "", 0, 1, false,
     "Nema novih zapisa", "Log RequestDone", ""},
    {"DriverCollect_CallRecord", "L_TOT_REC", 1, 1, 1, 0x01, 0, "", 0, 1, true, "", "", ""},
    {"DriverCollect_ClassReport", "L_TOT_REC", 1, 1, 1, 0x04, 0, "", 0, 1, true, "", "", ""},
    {"DriverCollect_Alarm", "L_TOT_REC", 1, 1, 1, 0x06, 0, "", 0, 1, true, "", "", ""},
    {"DriverCollect_RoomStatus", "L_TOT_REC", 1, 1, 1, 0x07, 0, "", 0, 1, true, "", "", ""},
    {"DriverCollect_WakeupStatus", "L_TOT_REC", 1, 1, 1, 0x0A, 0, "", 0, 1, true, "", "", ""},
    {"HostCollect_CallRecord", "L_TOT_REC", 0, 1, 1, 0x01, 0, "", 0, 1, true, "", "", ""},
    {"DriverCollect_SecondAlarmForm", "L_TOT_REC", 1, 1, 1, 0x0D, 1, "L_TOT_REC", 1, 1, false, "",
     "", ""},
    {"DriverCollect_CollectRequest", "L_TOT_REC", 1, 1, 1, 0xFE, 1, "L_TOT_REC", 1, 1, false, "",
     "", ""},
    // Other requests are not answered by records or the no-new-records packet.
    {"SetWakeup_NoNewRecords", "64", 0, 1, 1, 0x00, 1, "64", 0, 1, false, "Nema novih zapisa",
     "Log", ""},
    {"LinkStart_CallRecord", "INICOLL", 1, 1, 1, 0x01, 1, "INICOLL", 1, 1, false, "", "", ""},
    {"ClosePhone_LetterI", "74", 0, 1, 1, 0x69, 1, "74", 0, 1, false, "", "", ""},
};

class AnswerTableTest : public ReceiveStepTest, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  static std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items)
      out += (out.empty() ? "" : " ") + s;
    return out;
  }
};

TEST_P(AnswerTableTest, Answer_InEachState_MovesTheSlotToItsNextState) {
  const AnswerCase& c = GetParam();
  host.block.maxRetries = 3;
  Pending(c.code, c.internal, c.awaiting, c.retry);
  const PbxDateTime before = slot.lastActivity;
  const PbxDateTime now = Now();
  Answer(c.answer, c.answer <= 0x0A ? "10 1F FF" : "");

  const MessagePtr message = Receive();

  EXPECT_EQ(status, ReceiveStatus::kMessage);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->type, c.answer);
  EXPECT_EQ(slot.awaitingReply, c.awaitingAfter);
  EXPECT_STREQ(slot.code, c.codeAfter);
  EXPECT_EQ(slot.internalRequest, c.internalAfter);
  EXPECT_EQ(slot.retryCount, c.retryAfter);
  EXPECT_EQ(slot.lastActivity.value, c.activityRenewed ? now.value : before.value);
  EXPECT_EQ(Joined(host.logLines.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{host.logLines.front()}),
            c.line);
  EXPECT_EQ(Joined(host.Names()), c.calls);
  EXPECT_EQ(Joined(Packets()), c.packets);
  EXPECT_EQ(host.stopCalls, c.awaiting != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(States, AnswerTableTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The acknowledgements in detail ---------------------------------------------

TEST_F(ReceiveStepTest, WakeupAck_AnyWakeupDate_ConfirmsWithThatDateAtMidnight) {
  struct Case {
    const char* code;
    PbxDateTime wakeupDate;
    const char* confirmation;
  };
  const Case kCases[] = {
      {"64", MakeDateTime(2026, 12, 24, 17, 45, 0),
       "14 2026-12-22 12:00:10 2026-12-24 00:00:00 101 2026-12-24 00:00:00 "},
      {"65", MakeDateTime(2027, 1, 2, 0, 0, 0),
       "15 2026-12-22 12:00:10 2027-01-02 00:00:00 101 2027-01-02 00:00:00 "},
      {"64", kInvalidDateTime, "14 2026-12-22 12:00:10 invalid 101 invalid "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.confirmation);
    Forget();
    platform.SetNow(2026, 12, 22, 12, 0, 0);
    Pending(c.code, 0);
    slot.wakeupDate = c.wakeupDate;
    Answer(0xE5);
    Receive();
    ASSERT_THAT(host.Names(), ElementsAre("Log", "PostWakeup", "RequestDone"));
    EXPECT_EQ(host.journal.at(1).args, c.confirmation);
    const PbxDateTime midnight = host.slotsSeen.at(0).wakeupTime;
    EXPECT_EQ(test::Show(midnight), test::Show(slot.wakeupTime));
    EXPECT_EQ(IsValid(slot.wakeupTime), IsValid(c.wakeupDate));
  }
}

TEST_F(ReceiveStepTest, WakeupAck_RefusedConfirmation_StillCompletesTheRequest) {
  host.postResult = 1;
  Pending("64", 0);
  Answer(0xE5);
  Receive();
  EXPECT_THAT(host.Names(), ElementsAre("Log", "PostWakeup", "RequestDone"));
  EXPECT_EQ(slot.awaitingReply, 0);
}

TEST_F(ReceiveStepTest, ClassAck_FollowUpAborted_IsNotActedOn) {
  host.writeResults = {PBX_IO_ABORT};
  Pending("63", 0);
  Answer(0xE5);
  const MessagePtr message = Receive();
  EXPECT_EQ(status, ReceiveStatus::kMessage);
  EXPECT_THAT(host.Names(), ElementsAre("Log", "WriteBytes", "RequestDone"));
  EXPECT_STREQ(slot.code, "");
}

TEST_F(ReceiveStepTest, LinkStartAck_ThirdRepeat_StartsTheLoginAfresh) {
  Pending("INICOLL", 1, 1, 3);
  Answer(0xE5);
  Receive();
  EXPECT_STREQ(slot.code, "STARTHOST");
  EXPECT_EQ(slot.retryCount, 0);
  EXPECT_EQ(slot.auxValue, 0);
  EXPECT_EQ(slot.awaitingReply, 0);
  EXPECT_EQ(slot.internalRequest, 1);
  EXPECT_EQ(slot.lastActivity.value, Now().value);
}

TEST_F(ReceiveStepTest, SetClockAck_AfterRepeats_KeepsRepeatCountAndLastActivity) {
  Pending("IMPORADATA", 1, 1, 2);
  const PbxDateTime before = slot.lastActivity;
  Answer(0xE5);
  Receive();
  EXPECT_EQ(slot.retryCount, 2);
  EXPECT_EQ(slot.auxValue, 7);
  EXPECT_EQ(slot.lastActivity.value, before.value);
}

TEST_F(ReceiveStepTest, UnterminatedExtension_WakeupAck_IsConfirmedWithinItsField) {
  const std::string ones(PBX_TEXT_SIZE, '1');
  Pending("64", 0);
  std::memcpy(slot.extension, ones.data(), PBX_TEXT_SIZE);
  Answer(0xE5);
  Receive();
  ASSERT_THAT(host.Names(), ElementsAre("Log", "PostWakeup", "RequestDone"));
  EXPECT_EQ(host.journal.at(1).args,
            "14 2026-12-22 12:00:10 2026-12-24 00:00:00 " + ones + " 2026-12-24 00:00:00 ");
}

TEST_F(ReceiveStepTest, UnterminatedExtension_ClassAck_FollowUpPacksItsFirstSixDigits) {
  Pending("63", 0);
  std::memset(slot.extension, '1', PBX_TEXT_SIZE);
  Answer(0xE5);
  Receive();
  EXPECT_THAT(Packets(), ElementsAre("22: 11 11 11"));
}

// --- Status and stop -------------------------------------------------------------

TEST_F(ReceiveStepTest, StopRequested_AfterAnAnswer_StatusIsAbortAndMessageReturned) {
  host.stop = [] { return true; };
  Pending("74", 0);
  Answer(0xE5);
  const MessagePtr message = Receive();
  EXPECT_EQ(status, ReceiveStatus::kAbort);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->type, 0xE5);
  EXPECT_THAT(host.Names(), ElementsAre("Log", "RequestDone"));
}

TEST_F(ReceiveStepTest, NothingRead_WhileWaiting_GivesNullWithoutAskingToStop) {
  host.stop = [] { return true; };
  Pending("74", 0);
  const MessagePtr message = Receive();
  EXPECT_EQ(status, ReceiveStatus::kNothing);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(host.stopCalls, 0);
  EXPECT_EQ(slot.retryCount, 1);
}

TEST_F(ReceiveStepTest, BadPacketOrAbort_WhileWaiting_LeavesTheSlotAndAsksToStop) {
  struct Case {
    bool stop;
    bool abortRead;
    ReceiveStatus expected;
  };
  constexpr Case kCases[] = {
      {false, false, ReceiveStatus::kBadPacket},
      {true, false, ReceiveStatus::kAbort},
      {false, true, ReceiveStatus::kAbort},
  };
  for (const Case& c : kCases) {
    Forget();
    host.stopCalls = 0;
    host.stop = [&c] { return c.stop; };
    Pending("74", 0);
    if (c.abortRead) {
      host.FeedResult(PBX_IO_ABORT);
    } else {
      host.FeedHex("ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 00");  // checksum wrong
    }
    const MessagePtr message = Receive();
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(host.stopCalls, 1);
    EXPECT_STREQ(slot.code, "74");
    EXPECT_EQ(slot.awaitingReply, 1);
    EXPECT_THAT(RequestCalls(), IsEmpty());
  }
}

}  // namespace
}  // namespace pbx
