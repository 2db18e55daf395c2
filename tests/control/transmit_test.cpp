// SPDX-License-Identifier: Apache-2.0
#include "control/transmit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "control_fixture.h"
#include "core/ole_datetime.h"

namespace pbx {
namespace {

using test::Fill;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class TransmitTest : public test::ControlTest {
 protected:
  // A host request in the slot that was sent `secondsAgo` and waits.
  void Waiting(const std::string& code, int secondsAgo, bool internal = false) {
    HostCommand(slot, code, "101");
    slot.internalRequest = internal ? 1 : 0;
    slot.lastActivity = Now();
    platform.Advance(std::int64_t{secondsAgo} * 1000);
  }
  StepResult Transmit() { return TransmitStep(host.host(), slot, poll); }
  void Retry() { RetryRequest(host.host(), slot); }
};

// --- The request table -----------------------------------------------------

struct RequestCase {
  const char* name;
  const char* code;
  bool internal;  // the driver's own request, not yet sent; otherwise the host delivers it
  const char* extension;
  const char* classValue;
  int wakeHour;
  int wakeMinute;
  const char* password;  // PBX_HOST_PASSWORD; null: not set
  const char* packet;    // "type: data"
  const char* line;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr RequestCase kRequests[] = {
    {"SetWakeup", "64", false, "101", "", 6, 30, nullptr, "2A: 10 1F FF 06 1E",
     "Poslano je: Buđenje za 101 u 06:30"},
    {"SetClass", "63", false, "234", "3", 0, 0, nullptr, "25: 23 4F FF 03",
     "Poslano je: Klasa 3 za 234, "},
    {"ClosePhone", "74", false, "101", "", 0, 0, nullptr, "27: 10 1F FF",
     "Poslano je: Zatvaranje telefona 101"},
    {"ClearMeter", "75", false, "4567", "", 0, 0, nullptr, "24: 45 67 FF",
     "Poslano je: Brisanje impulsa za 4567"},
    {"CancelWakeup", "65", false, "101", "", 0, 0, nullptr, "2B: 10 1F FF",
     "Poslano je: Poništavanje buđenja za 101"},
    {"SetClock", "IMPORADATA", true, "", "", 0, 0, nullptr, "31: 13 0C 07 EA 05 30",
     "Poslano je: IMPORADATA"},
    {"LoginFourCharacters", "STARTHOST", true, "", "", 0, 0, "abcd",
     "FD: 61 62 63 64 20 20 20 20 20 20", "Poslano je: STARTHOST"},
    {"LoginTenCharacters", "STARTHOST", true, "", "", 0, 0, "0123456789",
     "FD: 30 31 32 33 34 35 36 37 38 39", "Poslano je: STARTHOST"},
    {"LoginPasswordNotSet", "STARTHOST", true, "", "", 0, 0, nullptr,
     "FD: 20 20 20 20 20 20 20 20 20 20", "Poslano je: STARTHOST"},
    {"Collect", "L_TOT_REC", true, "", "", 0, 0, nullptr,
     "21:", "Poslan je zahtjev za prikupljanjem nepročitanih zapisa"},
};

class RequestTableTest : public TransmitTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTableTest, Request_FromTheTable_IsAnnouncedThenSentAsItsPacket) {
  const RequestCase& c = GetParam();
  platform.SetNow(2026, 12, 19, 5, 48, 0);
  if (c.password != nullptr) platform.environment["PBX_HOST_PASSWORD"] = c.password;
  auto fill = [&c](HostRequest& s) {
    HostCommand(s, c.code, c.extension);
    Fill(s.classValue, c.classValue);
    s.wakeupTime = MakeDateTime(2026, 12, 20, c.wakeHour, c.wakeMinute, 0);
  };
  if (c.internal) {
    fill(slot);
    Internal(c.code);
  } else {
    host.Deliver(fill);
  }

  EXPECT_EQ(Transmit(), kGoOn);

  EXPECT_THAT(Packets(), ElementsAre(c.packet));
  EXPECT_THAT(host.logLines, ElementsAre(c.line));
  std::vector<std::string> expected = {"Log", "WriteBytes"};
  if (!c.internal) expected.insert(expected.begin(), "GetNextRequest");
  EXPECT_EQ(host.Names(), expected);
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.internalRequest, c.internal ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, RequestTableTest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Requests that are refused ---------------------------------------------

TEST_F(TransmitTest, UnknownCode_IsRefusedWith0003AndNothingIsSent) {
  host.Deliver([](HostRequest& s) { HostCommand(s, "99", "101"); });
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Nije poslano: Nepoznata komanda 9 za 101"));
  EXPECT_THAT(RequestCalls(), ElementsAre("GetNextRequest", "RequestFailed 0003", "RequestDone"));
  EXPECT_THAT(host.written, IsEmpty());
  EXPECT_EQ(slot.awaitingReply, 0);
}

TEST_F(TransmitTest, UnknownCode_StopAfterTheRefusal_EndsTheRunWithTheSlotAsItWas) {
  host.Deliver([](HostRequest& s) { HostCommand(s, "99", "101"); });
  host.stop = [this] { return host.stopCalls >= 2; };  // the first is asked after delivery
  EXPECT_EQ(Transmit(), kEndRun);
  EXPECT_THAT(RequestCalls(), ElementsAre("GetNextRequest", "RequestFailed 0003", "RequestDone"));
  EXPECT_EQ(slot.awaitingReply, 1);
}

TEST_F(TransmitTest, WakeupWithInvalidTime_SendsNothingAndIsRefusedWith0003) {
  host.Deliver([](HostRequest& s) {
    HostCommand(s, "64", "101");
    s.wakeupTime = kInvalidDateTime;
  });
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Nije poslano: Neispravno vrijeme buđenja za 101"));
  EXPECT_THAT(RequestCalls(), ElementsAre("GetNextRequest", "RequestFailed 0003", "RequestDone"));
  EXPECT_THAT(host.written, IsEmpty());
  EXPECT_EQ(slot.awaitingReply, 0);
}

// --- The host-login password -----------------------------------------------

struct PasswordCase {
  const char* password;
  bool reported;
  const char* data;
};

TEST_F(TransmitTest, LoginPassword_OutOfBounds_IsReportedAndItsFirstTenCharactersSent) {
  constexpr PasswordCase kCases[] = {
      {"", false, "20 20 20 20 20 20 20 20 20 20"},
      {"Tajna 12~!", false, "54 61 6A 6E 61 20 31 32 7E 21"},
      {"Tajna12345X", true, "54 61 6A 6E 61 31 32 33 34 35"},
      {"Tajna1234567890", true, "54 61 6A 6E 61 31 32 33 34 35"},
      {"Ta\tjna", true, "54 61 09 6A 6E 61 20 20 20 20"},
      {"Taj\x7F", true, "54 61 6A 7F 20 20 20 20 20 20"},
      {"Taj\xC3\xA9", true, "54 61 6A C3 A9 20 20 20 20 20"},
  };
  for (const PasswordCase& c : kCases) {
    SCOPED_TRACE(test::Hex({c.password, c.password + std::strlen(c.password)}));
    Forget();
    platform.environment["PBX_HOST_PASSWORD"] = c.password;
    Internal("STARTHOST");
    EXPECT_EQ(Transmit(), kGoOn);
    EXPECT_THAT(Packets(), ElementsAre(std::string("FD: ") + c.data));
    std::vector<std::string> lines;
    if (c.reported) {
      lines.push_back(
          "Lozinka za STARTHOST ima više od 10 znakova ili nedozvoljene znakove: šalje se prvih "
          "10 znakova");
    }
    lines.push_back("Poslano je: STARTHOST");
    EXPECT_EQ(host.logLines, lines);
    for (const std::string& line : host.rawLogLines)
      EXPECT_THAT(line, Not(HasSubstr("Taj")));
  }
}

TEST_F(TransmitTest, LoginPassword_Changed_IsReadAgainForEachLogin) {
  platform.environment["PBX_HOST_PASSWORD"] = "first";
  Internal("STARTHOST");
  Transmit();
  platform.environment["PBX_HOST_PASSWORD"] = "second";
  Internal("STARTHOST");
  Transmit();
  platform.environment.erase("PBX_HOST_PASSWORD");
  Internal("STARTHOST");
  Transmit();
  EXPECT_THAT(Packets(),
              ElementsAre("FD: 66 69 72 73 74 20 20 20 20 20", "FD: 73 65 63 6F 6E 64 20 20 20 20",
                          "FD: 20 20 20 20 20 20 20 20 20 20"));
}

TEST_F(TransmitTest, LoginPassword_InTheTrace_IsMasked) {
  platform.environment["PBX_HOST_PASSWORD"] = "Tajna12345XYZ";
  Internal("STARTHOST");
  Transmit();
  const std::string trace = platform.File("/opt/hotel/20261222-COM1.trace");
  EXPECT_THAT(trace, HasSubstr("FD 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A"));
  EXPECT_THAT(trace, Not(HasSubstr("Taj")));
  EXPECT_THAT(trace, Not(HasSubstr("54 61 6A")));
}

// --- Texts of the slot ------------------------------------------------------

TEST_F(TransmitTest, UnterminatedTexts_InTheSlot_AreReadWithinTheirFields) {
  // Each text fills its whole field with no terminator, and the field after it
  // holds a canary that must never be read.
  const std::string ones(PBX_TEXT_SIZE, '1');
  const std::string fives(PBX_TEXT_SIZE, '5');
  const std::string canary(PBX_TEXT_SIZE - 1, '#');
  host.Deliver([&](HostRequest& s) {
    HostCommand(s, "74", "");
    std::memcpy(s.extension, ones.data(), PBX_TEXT_SIZE);
    Fill(s.spareText1, canary);
  });
  host.Deliver([&](HostRequest& s) {
    HostCommand(s, "63", "234");
    std::memcpy(s.classValue, fives.data(), PBX_TEXT_SIZE);
    Fill(s.spareText2, canary);
  });
  host.Deliver([](HostRequest& s) {
    HostCommand(s, "", "101");
    std::memset(s.code, 'X', PBX_TEXT_SIZE);
  });
  // A known code followed by more characters is another code: compared whole.
  host.Deliver([](HostRequest& s) {
    HostCommand(s, "", "102");
    std::memset(s.code, '4', PBX_TEXT_SIZE);
    s.code[0] = '7';
  });
  for (int i = 0; i < 4; ++i) {
    slot.awaitingReply = 0;
    EXPECT_EQ(Transmit(), kGoOn);
  }
  EXPECT_THAT(Packets(), ElementsAre("27: 11 11 11", "25: 23 4F FF 05"));
  EXPECT_THAT(host.logLines, ElementsAre("Poslano je: Zatvaranje telefona " + ones,
                                         "Poslano je: Klasa " + fives + " za 234, ",
                                         "Nije poslano: Nepoznata komanda X za 101",
                                         "Nije poslano: Nepoznata komanda 7 za 102"));
  for (const auto& line : host.logLines)
    EXPECT_THAT(line, Not(HasSubstr("#")));
}

// --- Waiting and repeating --------------------------------------------------

TEST_F(TransmitTest, ResponseTimeout_FourSecondsWait_FiveSecondsRepeatInTheSamePass) {
  host.block.responseTimeout = 5;
  Waiting("L_TOT_REC", 4, /*internal=*/true);
  const PbxDateTime sent = slot.lastActivity;

  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_EQ(host.journal.size(), 1u);
  EXPECT_EQ(host.journal.at(0).name, "StopRequested");
  EXPECT_EQ(slot.retryCount, 0);
  EXPECT_EQ(slot.lastActivity.value, sent.value);

  platform.Advance(1000);
  const PbxDateTime now = Now();
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_EQ(slot.retryCount, 1);
  EXPECT_THAT(host.Names(), ElementsAre("Log", "WriteBytes"));
  EXPECT_THAT(Packets(), ElementsAre("21:"));
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.lastActivity.value, now.value);
}

TEST_F(TransmitTest, ResponseTimeout_HostRequest_IsCountedAndTheHostAskedToHandItBack) {
  Waiting("74", 5);
  host.Deliver([](HostRequest& s) { HostCommand(s, "74", "101"); });
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(RequestCalls(), ElementsAre("RequestRetried", "GetNextRequest"));
  EXPECT_THAT(Packets(), ElementsAre("27: 10 1F FF"));
}

TEST_F(TransmitTest, HostRequest_Delivered_KeepsItsRepeatCountAndLosesItsInternalMark) {
  host.Deliver([](HostRequest& s) {
    HostCommand(s, "74", "101");
    s.retryCount = 2;
    s.internalRequest = 5;
  });
  Transmit();
  EXPECT_EQ(slot.retryCount, 2);
  EXPECT_EQ(slot.internalRequest, 0);
}

TEST_F(TransmitTest, RepeatsExhausted_HostRequest_FailsWith0001ThenStartsTheLinkAgain) {
  host.block.maxRetries = 3;
  HostCommand(slot, "74", "101");
  for (int call = 1; call <= 3; ++call) {
    Forget();
    Retry();
    EXPECT_THAT(host.Names(), ElementsAre("RequestRetried"));
    EXPECT_EQ(host.journal.at(0).args, std::to_string(call));
  }
  Forget();
  platform.Advance(2000);
  Retry();
  EXPECT_THAT(host.Names(),
              ElementsAre("RequestFailed", "RequestDone", "Log", "ClosePort", "OpenPort", "Log"));
  EXPECT_THAT(RequestCalls(), ElementsAre("RequestFailed 0001", "RequestDone"));
  EXPECT_THAT(host.logLines, ElementsAre("Provjera komunikacijskog porta...",
                                         "Komunikacijski port je ispravan !"));
  EXPECT_STREQ(slot.code, "INICOLL");
  EXPECT_EQ(slot.retryCount, 4);
  EXPECT_EQ(slot.awaitingReply, 0);
  EXPECT_EQ(slot.internalRequest, 1);
  EXPECT_EQ(slot.lastActivity.value, Now().value);

  // The next pass starts the link: link end first, link start last.
  Forget();
  EXPECT_EQ(Transmit(), kGoOn);
  const auto packets = Packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front(), "D7:");
  EXPECT_EQ(packets.back(), "D6:");
  EXPECT_THAT(host.logLines, ElementsAre("Poslan je INICOLL"));
  EXPECT_EQ(slot.awaitingReply, 1);
}

TEST_F(TransmitTest, RepeatsExhausted_FirstLinkStart_HasOneRepeatMore) {
  host.block.maxRetries = 3;
  Internal("INICOLL", -1);
  slot.awaitingReply = 1;
  for (int call = 1; call <= 4; ++call)
    Retry();
  EXPECT_THAT(host.journal, IsEmpty());  // counted silently
  EXPECT_EQ(slot.retryCount, 3);
  Retry();
  EXPECT_THAT(host.Names(), ElementsAre("Log", "ClosePort", "OpenPort", "Log"));
  EXPECT_EQ(slot.retryCount, 4);
  EXPECT_EQ(slot.awaitingReply, 0);
}

TEST_F(TransmitTest, RepeatsExhausted_QueuedLinkStart_ChecksThePortOnItsFirstRepeat) {
  host.block.maxRetries = 3;
  Internal("INICOLL", 4);
  slot.awaitingReply = 1;
  Retry();
  EXPECT_THAT(host.Names(), ElementsAre("Log", "ClosePort", "OpenPort", "Log"));
  EXPECT_EQ(slot.retryCount, 4);
}

TEST_F(TransmitTest, PortCannotBeOpened_SlotIsKeptAndTheNextRepeatChecksAgain) {
  host.block.maxRetries = 3;
  host.openPortResults = {-1, 0};
  HostCommand(slot, "74", "101");
  slot.retryCount = 3;
  slot.lastActivity = Now();
  const PbxDateTime sent = slot.lastActivity;
  platform.Advance(7000);

  Retry();
  EXPECT_THAT(RequestCalls(), ElementsAre("RequestFailed 0001", "RequestDone"));
  EXPECT_THAT(host.logLines, ElementsAre("Provjera komunikacijskog porta...",
                                         "Nije uspjela inicijalizacija komunikacijskog porta !"));
  EXPECT_STREQ(slot.code, "74");
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.internalRequest, 0);
  EXPECT_EQ(slot.lastActivity.value, sent.value);

  Forget();
  Retry();
  EXPECT_THAT(host.Names(),
              ElementsAre("RequestFailed", "RequestDone", "Log", "ClosePort", "OpenPort", "Log"));
  EXPECT_THAT(RequestCalls(), ElementsAre("RequestFailed 0001", "RequestDone"));
  EXPECT_THAT(host.logLines.back(), "Komunikacijski port je ispravan !");
  EXPECT_STREQ(slot.code, "INICOLL");
  EXPECT_EQ(slot.retryCount, 4);
}

// --- The host's answer and the idle poll ------------------------------------

TEST_F(TransmitTest, GetNextRequest_Positive_EndsTheRunWithoutSending) {
  host.deliveries.push_back({1, nullptr});
  EXPECT_EQ(Transmit(), kEndRun);
  EXPECT_THAT(host.written, IsEmpty());
  EXPECT_EQ(slot.lastActivity.value, Now().value);
}

TEST_F(TransmitTest, IdlePoll_UnderOneSecond_WaitsThenSendsAtOneSecond) {
  const PbxDateTime collected = poll.lastCollectTime;
  platform.Advance(999);
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(host.written, IsEmpty());
  EXPECT_EQ(poll.lastCollectTime.value, collected.value);
  EXPECT_EQ(slot.awaitingReply, 0);

  platform.Advance(1);
  const PbxDateTime now = Now();
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(Packets(), ElementsAre("21:"));
  EXPECT_EQ(poll.lastCollectTime.value, now.value);
  EXPECT_STREQ(slot.code, "L_TOT_REC");
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.internalRequest, 1);
  EXPECT_EQ(slot.retryCount, 0);
  EXPECT_EQ(slot.lastActivity.value, now.value);
}

TEST_F(TransmitTest, IdlePoll_LineBusy_WaitsWhateverTheTime) {
  // A record came in the pass before: the exchange is streaming, and a poll would
  // cross the next record. The host is still asked.
  poll.lineBusy = true;
  platform.Advance(5000);
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(host.written, IsEmpty());
  EXPECT_THAT(RequestCalls(), ElementsAre("GetNextRequest"));
  EXPECT_EQ(slot.awaitingReply, 0);

  poll.lineBusy = false;
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(Packets(), ElementsAre("21:"));
}

TEST_F(TransmitTest, ClockSetBack_TimersThatCountFromThePastAreDueAtOnce) {
  // The stored time lies ahead of now: an hour, or two seconds.
  for (const std::int64_t backMs : {3'600'000, 2'000}) {
    Forget();
    poll.lastCollectTime = Now();
    slot = HostRequest{};
    platform.Advance(-backMs);
    EXPECT_EQ(Transmit(), kGoOn) << backMs;
    EXPECT_THAT(Packets(), ElementsAre("21:")) << backMs;

    // The poll waits for its answer from a lastActivity that the clock then
    // leaves behind too: the response timeout is due at once.
    platform.Advance(-backMs);
    EXPECT_EQ(Transmit(), kGoOn) << backMs;
    EXPECT_EQ(slot.retryCount, 1) << backMs;
    EXPECT_EQ(host.written.size(), 2u) << backMs;
  }
}

TEST_F(TransmitTest, HostRequests_Disabled_HostIsNeverAsked) {
  host.block.hostRequestsEnabled = 0;
  host.Deliver([](HostRequest& s) { HostCommand(s, "74", "101"); });
  for (int i = 0; i < 3; ++i) {
    platform.Advance(6000);
    EXPECT_EQ(Transmit(), kGoOn);
  }
  EXPECT_THAT(Packets(), ElementsAre("21:", "21:", "21:"));
  EXPECT_THAT(RequestCalls(), IsEmpty());
  EXPECT_EQ(host.deliveries.size(), 1u);
}

TEST_F(TransmitTest, Write_Fails_RequestStaysWaitingAndIsRepeatedAfterTheTimeout) {
  platform.Advance(1000);
  host.writeResults = {3};
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Poslan je zahtjev za prikupljanjem nepročitanih zapisa",
                                         "Neuspjelo slanje paketa (cmd=21): 3"));
  EXPECT_STREQ(slot.code, "L_TOT_REC");
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.internalRequest, 1);

  platform.Advance(5000);
  EXPECT_EQ(Transmit(), kGoOn);
  EXPECT_EQ(host.written.size(), 2u);
  EXPECT_EQ(slot.retryCount, 1);
}

TEST_F(TransmitTest, Write_Aborted_EndsTheRun) {
  platform.Advance(1000);
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Transmit(), kEndRun);
}

TEST_F(TransmitTest, StopRequested_AtEachPoint_EndsTheStep) {
  host.stop = [] { return true; };

  Waiting("L_TOT_REC", 1, /*internal=*/true);  // not yet overdue
  EXPECT_EQ(Transmit(), kEndRun);
  EXPECT_EQ(slot.retryCount, 0);

  platform.Advance(5000);  // overdue: the repeat is counted first
  EXPECT_EQ(Transmit(), kEndRun);
  EXPECT_EQ(slot.retryCount, 1);

  HostRequest empty{};
  slot = empty;  // nothing pending: the host is asked, then the stop is seen
  EXPECT_EQ(Transmit(), kEndRun);
  EXPECT_THAT(RequestCalls(), ElementsAre("GetNextRequest"));
  EXPECT_EQ(slot.lastActivity.value, 0.0);

  EXPECT_THAT(host.written, IsEmpty());
}

TEST_F(TransmitTest, LinkStart_StopDuringTheLineControlWaits_EndsTheRun) {
  Internal("INICOLL", -1);
  host.stop = [this] { return host.stopCalls >= 2; };
  EXPECT_EQ(Transmit(), kEndRun);
  EXPECT_THAT(Packets(), ElementsAre("D7:"));
}

// --- The clock ---------------------------------------------------------------

TEST_F(TransmitTest, ClockSync_AnyWriteResult_SendsDateAndTimeAndReturnsIt) {
  struct Case {
    std::int32_t write;
    LineResult result;
  };
  constexpr Case kCases[] = {{PBX_IO_OK, kSent}, {3, kWriteFailed}, {PBX_IO_ABORT, kAborted}};
  platform.SetNow(2026, 12, 19, 5, 48, 0);
  for (const Case& c : kCases) {
    Forget();
    host.writeResults = {c.write};
    EXPECT_EQ(SendClockSync(host.host()), c.result);
    EXPECT_THAT(Packets(), ElementsAre("31: 13 0C 07 EA 05 30"));
    EXPECT_EQ(host.logLines.at(0), "Poslano je: IMPORADATA");
  }
}

}  // namespace
}  // namespace pbx
