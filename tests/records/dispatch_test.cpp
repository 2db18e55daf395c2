// SPDX-License-Identifier: Apache-2.0
#include "records/dispatch.h"
#include "core/ole_datetime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/results.h"
#include "record_builder.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using test::ByteVector;
using test::CallFields;
using test::CallsOf;
using test::kAckType;
using test::kNackType;
using test::RoomFields;
using test::SentTypes;
using test::Show;
using test::TestMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HandleMessageTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;
  RecordMemory memory;

  StepResult Handle(const PbxMessage* previous, PbxMessage* current) {
    return HandleMessage(host.host(), memory, previous, current);
  }
  void Clear() {
    host.journal.clear();
    host.logLines.clear();
    host.written.clear();
    host.callRecords.clear();
  }
};

TEST_F(HandleMessageTest, NoMessage_DoesNothing) {
  TestMessage previous(0x01, CallFields{}.Bytes());
  EXPECT_EQ(Handle(previous.ptr(), nullptr), kGoOn);
  EXPECT_THAT(host.journal, IsEmpty());
}

TEST_F(HandleMessageTest, AnswerTypes_AreNeverLoggedAnsweredOrDecoded) {
  constexpr std::uint8_t kTypes[] = {0x00, 0xD9, 0xE5, 0xEB};
  for (const std::uint8_t type : kTypes) {
    // Whatever their data, and also as an exact repeat of the message before.
    TestMessage previous(type, CallFields{}.Bytes());
    TestMessage current(type, CallFields{}.Bytes());
    TestMessage empty(type, {});
    EXPECT_EQ(Handle(previous.ptr(), current.ptr()), kGoOn) << int{type};
    EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn) << int{type};
    EXPECT_EQ(Handle(nullptr, empty.ptr()), kGoOn) << int{type};
  }
  EXPECT_THAT(host.journal, IsEmpty());
  EXPECT_THAT(platform.files, IsEmpty());
}

TEST_F(HandleMessageTest, RecordTypes_GoToTheirDecoders) {
  struct Case {
    std::uint8_t type;
    ByteVector data;
    const char* post;
  };
  const Case kCases[] = {
      {0x01, CallFields{}.Bytes(), "PostCallRecord"},
      {0x04, test::ClassBytes(5), "PostClass"},
      {0x06, RoomFields{}.Bytes({1}), "PostAlarm"},
      {0x07, RoomFields{}.Bytes({0x12, 0x34, 0x56}), "PostRoomStatus"},
      {0x07, RoomFields{}.Bytes({0x00, 0x00, 0x00}), "PostAlarmAck"},
      {0x0A, RoomFields{}.Bytes({3}), "PostWakeup"},
      {0x0D, RoomFields{}.Bytes({1}), "PostAlarm"},
  };
  for (const Case& c : kCases) {
    Clear();
    TestMessage current(c.type, c.data);
    EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn) << c.post;
    EXPECT_THAT(CallsOf(host, c.post), ::testing::SizeIs(1)) << c.post;
    EXPECT_THAT(SentTypes(host), ElementsAre(kAckType)) << c.post;
  }
}

TEST_F(HandleMessageTest, DecoderResult_EndsTheRunOnlyWhenAborted) {
  TestMessage current(0x06, RoomFields{}.Bytes({1}));
  host.writeResults = {9};  // a failed ACK write goes on
  EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn);
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(nullptr, current.ptr()), kEndRun);
  host.postResult = 1;  // refused, and the host asks to stop
  host.stop = [] { return true; };
  EXPECT_EQ(Handle(nullptr, current.ptr()), kEndRun);
  EXPECT_THAT(SentTypes(host), ElementsAre(kAckType, kAckType, kNackType));
}

TEST_F(HandleMessageTest, ImmediateRepeat_IsAcknowledgedButNeitherDecodedNorDumped) {
  TestMessage first(0x01, CallFields{}.Bytes());
  TestMessage repeat(0x01, CallFields{}.Bytes());
  EXPECT_EQ(Handle(nullptr, first.ptr()), kGoOn);
  const std::string dumped = platform.File("PACKET.TRC");
  Clear();
  EXPECT_EQ(Handle(first.ptr(), repeat.ptr()), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Primljen je dupli paket", "Poslan je ACK"));
  EXPECT_THAT(host.Names(), ElementsAre("Log", "Log", "WriteBytes"));
  EXPECT_THAT(SentTypes(host), ElementsAre(kAckType));
  EXPECT_EQ(platform.File("PACKET.TRC"), dumped);
}

TEST_F(HandleMessageTest, RepeatAfterASilentPass_IsDecodedAgain) {
  TestMessage record(0x01, CallFields{}.Bytes());
  Handle(nullptr, record.ptr());
  Handle(nullptr, record.ptr());  // the pass between read nothing: no previous message
  EXPECT_EQ(host.callRecords.size(), 2u);
  EXPECT_EQ(platform.File("PACKET.TRC").size(), 2 * 172u);
}

TEST_F(HandleMessageTest, DuplicateFilter_ComparesDataOnly) {
  const ByteVector data = RoomFields{}.Bytes({1});
  struct Case {
    const char* name;
    std::uint8_t previousType;
    ByteVector previousData;
    std::uint8_t type;
    ByteVector data;
    bool duplicate;
  };
  ByteVector otherByte = data;
  otherByte[10] = 2;
  ByteVector longer = data;
  longer.push_back(0);
  const Case kCases[] = {
      {"same type and data", 0x06, data, 0x06, data, true},
      {"different types, same data", 0x07, data, 0x06, data, true},
      {"an answer type before, same data", 0xE5, data, 0x06, data, true},
      {"one byte differs", 0x06, otherByte, 0x06, data, false},
      {"one byte longer", 0x06, longer, 0x06, data, false},
      {"no data twice", 0x69, {}, 0x69, {}, false},
      {"no data before", 0x06, {}, 0x06, data, false},
  };
  for (const Case& c : kCases) {
    Clear();
    TestMessage previous(c.previousType, c.previousData);
    TestMessage current(c.type, c.data);
    EXPECT_EQ(Handle(previous.ptr(), current.ptr()), kGoOn) << c.name;
    const bool logged = !host.logLines.empty() && host.logLines[0] == "Primljen je dupli paket";
    EXPECT_EQ(logged, c.duplicate) << c.name;
    EXPECT_THAT(SentTypes(host), ElementsAre(kAckType)) << c.name;
  }
}

TEST_F(HandleMessageTest, Duplicate_WithAbortedAck_EndsTheRun) {
  TestMessage previous(0x04, test::ClassBytes(5));
  TestMessage current(0x04, test::ClassBytes(5));
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(previous.ptr(), current.ptr()), kEndRun);
  host.writeResults = {9};
  EXPECT_EQ(Handle(previous.ptr(), current.ptr()), kGoOn);
}

TEST_F(HandleMessageTest, SecondFormAlarm_IsAlarmZeroAndKeepsTheClearedByte) {
  TestMessage first(0x0D, RoomFields{}.Bytes({5}));
  EXPECT_EQ(Handle(nullptr, first.ptr()), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Primljen je - Alarm 0 za 234 u 05:48", "Poslan je ACK"));
  EXPECT_THAT(CallsOf(host, "PostAlarm"), ElementsAre(::testing::EndsWith(" 234 A0")));
  EXPECT_THAT(CallsOf(host, "AlarmEvent"), IsEmpty());
  EXPECT_EQ(first.get().data[10], 0);

  // The cleared message is the next pass's previous one: the same record with its
  // own byte 10 differs from it and is handled again ...
  Clear();
  TestMessage repeat(0x0D, RoomFields{}.Bytes({5}));
  EXPECT_EQ(Handle(first.ptr(), repeat.ptr()), kGoOn);
  EXPECT_THAT(CallsOf(host, "PostAlarm"), ::testing::SizeIs(1));
  // ... while one whose byte 10 is already 0 is a duplicate.
  Clear();
  TestMessage zero(0x0D, RoomFields{}.Bytes({0}));
  EXPECT_EQ(Handle(repeat.ptr(), zero.ptr()), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Primljen je dupli paket", "Poslan je ACK"));
}

TEST_F(HandleMessageTest, ShortSecondFormAlarm_IsLeftUntouchedAndRefused) {
  ByteVector data = RoomFields{}.Bytes({});
  data.push_back(0x77);  // ten bytes: byte 10 missing
  data.resize(10);
  TestMessage current(0x0D, data);
  EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn);
  EXPECT_THAT(host.logLines,
              ElementsAre("Primljen je prekratak paket (cmd=0d): 10 bajtova, potrebno 11",
                          "Poslan je NACK"));
  EXPECT_EQ(current.get().size, 10);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), current.get().data));
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(nullptr, current.ptr()), kEndRun);
}

TEST_F(HandleMessageTest, ShortRecords_OfEveryTypeAreRefusedAndTheRunGoesOn) {
  constexpr std::uint8_t kTypes[] = {0x01, 0x04, 0x06, 0x07, 0x0A, 0x0D};
  for (const std::uint8_t type : kTypes) {
    Clear();
    TestMessage current(type, ByteVector(4, 0x11));
    EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn) << int{type};
    EXPECT_THAT(host.Names(), ElementsAre("Log", "Log", "WriteBytes")) << int{type};
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType)) << int{type};
  }
}

// A record the driver refused comes again: the second time it is acknowledged,
// kept in PACKET.BAD and never handled, whatever came in between.
TEST_F(HandleMessageTest, RefusedRecord_SentAgain_IsAcknowledgedIntoPacketBad) {
  CallFields badDate;
  badDate.month = 13;
  const ByteVector shortAlarm(5, 0x11);
  struct Case {
    const char* name;
    std::uint8_t type;
    ByteVector data;
    bool passBetween;  // another record between the refusal and the copy
  };
  const Case kCases[] = {
      {"bad date, next pass", 0x01, badDate.Bytes(), false},
      {"bad date, later pass", 0x01, badDate.Bytes(), true},
      {"short alarm, next pass", 0x06, shortAlarm, false},
      {"short alarm, later pass", 0x06, shortAlarm, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    memory.refused.reset();
    platform.files.clear();
    Clear();
    TestMessage first(c.type, c.data);
    EXPECT_EQ(Handle(nullptr, first.ptr()), kGoOn);
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType));
    const PbxMessage* before = first.ptr();
    TestMessage other(0x04, test::ByteVector(18, 0x21));
    if (c.passBetween) {
      EXPECT_EQ(Handle(nullptr, other.ptr()), kGoOn);
      before = other.ptr();
    }
    Clear();
    TestMessage copy(c.type, c.data);
    EXPECT_EQ(Handle(before, copy.ptr()), kGoOn);
    EXPECT_THAT(host.Names(), ElementsAre("Log", "Log", "WriteBytes"));
    EXPECT_EQ(host.logLines.at(0),
              "Ponovno primljen odbijeni paket (cmd=" + std::string(c.type == 0x01 ? "01" : "06") +
                  "): potvrđen bez obrade i spremljen u PACKET.BAD");
    EXPECT_THAT(SentTypes(host), ElementsAre(kAckType));
    const std::string entry = platform.File("PACKET.BAD");
    EXPECT_EQ(entry.substr(0, 2), "\r\n");
    EXPECT_EQ(entry.substr(20), test::Hex(c.data) + " \r\n");

    // Taken once: a third copy is a new refusal.
    Clear();
    TestMessage third(c.type, c.data);
    EXPECT_EQ(Handle(nullptr, third.ptr()), kGoOn);
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType));
  }
}

TEST_F(HandleMessageTest, RefusedRecord_OnlyTheSameTypeAndDataIsTaken) {
  const ByteVector data(5, 0x11);
  TestMessage refused(0x06, data);
  Handle(nullptr, refused.ptr());
  struct Case {
    const char* name;
    std::uint8_t type;
    ByteVector data;
  };
  const Case kCases[] = {
      {"other type, same data", 0x0A, data},
      {"same type, other data", 0x06, ByteVector(5, 0x12)},
      {"same type, longer data", 0x06, ByteVector(6, 0x11)},
  };
  for (const Case& c : kCases) {
    Clear();
    TestMessage current(c.type, c.data);
    EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn) << c.name;
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType)) << c.name;  // refused again
    EXPECT_EQ(platform.File("PACKET.BAD"), "") << c.name;
  }
}

TEST_F(HandleMessageTest, RecordTheHostRefusedWithAStop_IsNotKept) {
  host.postResult = 1;
  host.stop = [] { return true; };
  TestMessage first(0x01, CallFields{}.Bytes());
  EXPECT_EQ(Handle(nullptr, first.ptr()), kEndRun);
  EXPECT_EQ(memory.refused, nullptr);
}

TEST_F(HandleMessageTest, CollectionRequest_SendsOneCollectPacketAndMovesTheCollectTime) {
  const PbxDateTime earlier = MakeDateTime(2026, 12, 22, 11, 0, 0);
  memory.poll.lastCollectTime = earlier;
  platform.Advance(950);  // the 100 ms pause after the packet takes the clock to 12:00:01
  TestMessage previous(0xFE, {});
  TestMessage current(0xFE, {});
  EXPECT_EQ(Handle(previous.ptr(), current.ptr()), kGoOn);
  EXPECT_THAT(host.logLines, ElementsAre("Poslan je zahtjev za prikupljanjem nepročitanih zapisa"));
  ASSERT_EQ(host.written.size(), 1u);
  EXPECT_EQ(test::Hex(host.written[0]), "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 21 21");
  // Read after the send.
  EXPECT_EQ(Show(memory.poll.lastCollectTime), "2026-12-22 12:00:01");
}

TEST_F(HandleMessageTest, CollectionRequest_FailedWriteMovesTheTimeAbortedOneDoesNot) {
  constexpr struct {
    std::int32_t writeResult;
    bool moved;
  } kCases[] = {{9, true}, {PBX_IO_ABORT, false}};
  for (const auto& c : kCases) {
    const PbxDateTime earlier = MakeDateTime(2026, 12, 22, 11, 0, 0);
    memory.poll.lastCollectTime = earlier;
    host.writeResults = {c.writeResult};
    TestMessage current(0xFE, {0x01});
    EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn) << c.writeResult;
    EXPECT_EQ(Show(memory.poll.lastCollectTime),
              c.moved ? "2026-12-22 12:00:00" : "2026-12-22 11:00:00");
  }
  EXPECT_THAT(SentTypes(host), ElementsAre(0x21, 0x21));  // never an ACK
}

TEST_F(HandleMessageTest, OtherTypes_AreReportedAsNotHandledAndAcknowledged) {
  constexpr struct {
    std::uint8_t type;
    const char* line;
  } kCases[] = {
      {0x69, "Primljena je komanda (69)koja se ne obrađuje"},
      {0x49, "Primljena je komanda (49)koja se ne obrađuje"},
      {0xFF, "Primljena je komanda (ff)koja se ne obrađuje"},
      {0x02, "Primljena je komanda (02)koja se ne obrađuje"},
      {0x21, "Primljena je komanda (21)koja se ne obrađuje"},
  };
  for (const auto& c : kCases) {
    Clear();
    TestMessage current(c.type, {0x10, 0x20});
    EXPECT_EQ(Handle(nullptr, current.ptr()), kGoOn) << c.line;
    EXPECT_THAT(host.logLines, ElementsAre(c.line, "Poslan je ACK"));
    EXPECT_THAT(SentTypes(host), ElementsAre(kAckType));
  }
  TestMessage current(0x69, {});
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(nullptr, current.ptr()), kEndRun);
}

}  // namespace
}  // namespace pbx
