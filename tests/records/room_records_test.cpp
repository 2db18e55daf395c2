// SPDX-License-Identifier: Apache-2.0
#include "records/record_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/results.h"
#include "record_builder.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using test::ByteVector;
using test::CallsOf;
using test::kAckType;
using test::kNackType;
using test::RoomFields;
using test::SentTypes;
using test::TestMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fake clock reads 22 December 2026 12:00; the records say 19 December 2024 05:48.
constexpr const char* kNow = "2026-12-22 12:00:00";
constexpr const char* kWhen = "2024-12-19 05:48:00";

class RoomRecordsTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;

  // The line result of the answer; whether the driver refused the record is kept
  // in `refused`.
  // Through the table of record kinds, as the dispatcher hands it on.
  LineResult Handle(std::uint8_t type, const ByteVector& data) {
    TestMessage message(type, data);
    const RecordResult result = HandleRecord(host.host(), *FindRecordKind(type), message.get());
    refused = result.refused;
    return result.line;
  }
  bool refused = false;
  void Clear() {
    host.journal.clear();
    host.logLines.clear();
    host.written.clear();
  }
};

TEST_F(RoomRecordsTest, Alarm_IsLoggedPostedAndRaisesAnEventOnlyForNumbersOtherThan0And3) {
  constexpr struct {
    std::uint8_t number;
    bool event;
  } kCases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {4, true}, {255, true}};
  for (const auto& c : kCases) {
    Clear();
    const std::string n = std::to_string(c.number);
    EXPECT_EQ(Handle(0x06, RoomFields{}.Bytes({c.number})), kSent) << n;
    EXPECT_THAT(host.logLines,
                ElementsAre("Primljen je - Alarm " + n + " za 234 u 05:48", "Poslan je ACK"));
    EXPECT_THAT(CallsOf(host, "PostAlarm"),
                ElementsAre(std::string("22 ") + kNow + " " + kWhen + " 234 A" + n));
    if (c.event) {
      EXPECT_THAT(CallsOf(host, "AlarmEvent"), ElementsAre(std::string("234 ") + kWhen + " A" + n));
      EXPECT_THAT(host.Names(), ElementsAre("Log", "AlarmEvent", "PostAlarm", "Log", "WriteBytes"));
    } else {
      EXPECT_THAT(host.Names(), ElementsAre("Log", "PostAlarm", "Log", "WriteBytes")) << n;
    }
    EXPECT_THAT(SentTypes(host), ElementsAre(kAckType));
  }
}

TEST_F(RoomRecordsTest, WakeupStatus3_IsKind28WithoutEventOtherStatusesKind29WithEvent) {
  constexpr struct {
    std::uint8_t status;
    const char* kind;
    bool event;
  } kCases[] = {{3, "28", false}, {0, "29", true}, {1, "29", true}, {200, "29", true}};
  for (const auto& c : kCases) {
    Clear();
    const std::string n = std::to_string(c.status);
    EXPECT_EQ(Handle(0x0A, RoomFields{}.Bytes({c.status})), kSent) << n;
    EXPECT_THAT(host.logLines, ElementsAre("Primljeno je - Status buđenja " + n + " za 234 u 05:48",
                                           "Poslan je ACK"));
    // First and second date-time: now; the third: the record's.
    EXPECT_THAT(CallsOf(host, "PostWakeup"), ElementsAre(std::string(c.kind) + " " + kNow + " " +
                                                         kNow + " 234 " + kWhen + " B" + n));
    if (c.event) {
      // The event carries now, not the record's time.
      EXPECT_THAT(CallsOf(host, "WakeupEvent"), ElementsAre(std::string("234 ") + kNow + " B" + n));
      EXPECT_THAT(host.Names(),
                  ElementsAre("Log", "WakeupEvent", "PostWakeup", "Log", "WriteBytes"));
    } else {
      EXPECT_THAT(host.Names(), ElementsAre("Log", "PostWakeup", "Log", "WriteBytes")) << n;
    }
  }
}

TEST_F(RoomRecordsTest, HourAndMinute_AreLoggedAsReceivedAndAnImpossibleTimeIsPostedInvalid) {
  RoomFields fields;
  fields.hour = 25;
  fields.minute = 7;
  Handle(0x06, fields.Bytes({1}));
  Handle(0x0A, fields.Bytes({0}));
  EXPECT_THAT(host.logLines,
              ElementsAre("Primljen je - Alarm 1 za 234 u 25:07", "Poslan je ACK",
                          "Primljeno je - Status buđenja 0 za 234 u 25:07", "Poslan je ACK"));
  EXPECT_THAT(CallsOf(host, "AlarmEvent"), ElementsAre("234 invalid A1"));
  EXPECT_THAT(CallsOf(host, "PostAlarm"),
              ElementsAre(std::string("22 ") + kNow + " invalid 234 A1"));
  EXPECT_THAT(CallsOf(host, "PostWakeup"),
              ElementsAre(std::string("29 ") + kNow + " " + kNow + " 234 invalid B0"));
}

TEST_F(RoomRecordsTest, StatusDigits_SplitIntoTwoPartsAndAllZerosAcknowledgeAnAlarm) {
  constexpr const char* kAck = "Primljeno je - Potvrda alarma: za sobu 234 u 19.12.2024 05:48";
  struct Case {
    ByteVector digits;
    const char* line;
    const char* callback;
    const char* args;
  };
  const Case kCases[] = {
      {{0x00, 0x00, 0x00}, kAck, "PostAlarmAck", "23 2024-12-19 05:48:00 2024-12-19 05:48:00 234"},
      {{0x00, 0x00, 0x01},
       "Primljeno je (poruka 21) - Status sobe: 000-001 za sobu 234 u 19.12.2024 05:48",
       "PostRoomStatus",
       "21 2024-12-19 05:48:00 2024-12-19 05:48:00 234 000 001"},
      {{0x12, 0x34, 0x56},
       "Primljeno je (poruka 21) - Status sobe: 123-456 za sobu 234 u 19.12.2024 05:48",
       "PostRoomStatus",
       "21 2024-12-19 05:48:00 2024-12-19 05:48:00 234 123 456"},
      {{0x00, 0x0F, 0xFF},
       "Primljeno je (poruka 21) - Status sobe: 000- za sobu 234 u 19.12.2024 05:48",
       "PostRoomStatus",
       "21 2024-12-19 05:48:00 2024-12-19 05:48:00 234 000 "},
      {{0x12, 0x34, 0x5F},
       "Primljeno je (poruka 21) - Status sobe: 123-45 za sobu 234 u 19.12.2024 05:48",
       "PostRoomStatus",
       "21 2024-12-19 05:48:00 2024-12-19 05:48:00 234 123 45"},
      {{0x1F, 0xFF, 0xFF},
       "Primljeno je (poruka 21) - Status sobe: 1- za sobu 234 u 19.12.2024 05:48",
       "PostRoomStatus",
       "21 2024-12-19 05:48:00 2024-12-19 05:48:00 234 1 "},
      {{0xFF, 0xFF, 0xFF},
       "Primljeno je (poruka 21) - Status sobe: - za sobu 234 u 19.12.2024 05:48",
       "PostRoomStatus",
       "21 2024-12-19 05:48:00 2024-12-19 05:48:00 234  "},
  };
  for (const Case& c : kCases) {
    Clear();
    RoomFields fields;
    ByteVector data = fields.Bytes({c.digits[0], c.digits[1], c.digits[2]});
    EXPECT_EQ(Handle(0x07, data), kSent) << c.line;
    EXPECT_THAT(host.logLines, ElementsAre(c.line, "Poslan je ACK"));
    EXPECT_THAT(host.Names(), ElementsAre("Log", c.callback, "Log", "WriteBytes")) << c.line;
    EXPECT_THAT(CallsOf(host, c.callback), ElementsAre(c.args));
  }
}

TEST_F(RoomRecordsTest, ImpossibleRecordDate_ShowsTheNoDateMarkAndPostsInvalid) {
  RoomFields fields;
  fields.month = 13;
  Handle(0x07, fields.Bytes({0x00, 0x00, 0x00}));
  Handle(0x07, fields.Bytes({0x00, 0x00, 0x02}));
  EXPECT_THAT(
      host.logLines,
      ElementsAre("Primljeno je - Potvrda alarma: za sobu 234 u --.--.---- --:--", "Poslan je ACK",
                  "Primljeno je (poruka 21) - Status sobe: 000-002 za sobu 234 u "
                  "--.--.---- --:--",
                  "Poslan je ACK"));
  EXPECT_THAT(CallsOf(host, "PostAlarmAck"), ElementsAre("23 invalid invalid 234"));
  EXPECT_THAT(CallsOf(host, "PostRoomStatus"), ElementsAre("21 invalid invalid 234 000 002"));
}

TEST_F(RoomRecordsTest, ClassReport_IsLoggedAndPostedWithNow) {
  constexpr struct {
    std::uint8_t number;
    const char* text;
  } kCases[] = {{5, "5"}, {0, "0"}, {12, "12"}, {255, "255"}};
  for (const auto& c : kCases) {
    Clear();
    EXPECT_EQ(Handle(0x04, test::ClassBytes(c.number)), kSent);
    EXPECT_THAT(
        host.logLines,
        ElementsAre(std::string("Primljeno je - Klasa ") + c.text + " za 101", "Poslan je ACK"));
    EXPECT_THAT(CallsOf(host, "PostClass"),
                ElementsAre(std::string("13 ") + kNow + " 101 " + c.text));
  }
  // Bytes 3 to 16 play no part; a six-digit extension is shown whole.
  Clear();
  ByteVector d = test::ClassBytes(7, {0x65, 0x43, 0x21});
  std::fill(d.begin() + 3, d.begin() + 17, std::uint8_t{0x99});
  Handle(0x04, d);
  EXPECT_THAT(host.logLines.at(0), "Primljeno je - Klasa 7 za 654321");
}

struct DecoderCase {
  const char* name;
  std::uint8_t type;
  ByteVector data;
  const char* post;
};

std::vector<DecoderCase> Decoders() {
  return {
      {"alarm", 0x06, RoomFields{}.Bytes({1}), "PostAlarm"},
      {"alarm 0x0D", 0x0D, RoomFields{}.Bytes({0}), "PostAlarm"},
      {"wake-up", 0x0A, RoomFields{}.Bytes({0}), "PostWakeup"},
      {"room status", 0x07, RoomFields{}.Bytes({0x12, 0x34, 0x56}), "PostRoomStatus"},
      {"alarm ack", 0x07, RoomFields{}.Bytes({0, 0, 0}), "PostAlarmAck"},
      {"class", 0x04, test::ClassBytes(5), "PostClass"},
  };
}

TEST_F(RoomRecordsTest, EveryDecoder_AcksUnlessTheHostRefusesAndAsksToStop) {
  constexpr struct {
    std::int32_t postResult;
    bool stop;
    std::int32_t writeResult;
    LineResult result;
    int sent;
  } kAnswers[] = {
      {0, false, PBX_IO_OK, kSent, kAckType},
      {0, true, PBX_IO_OK, kSent, kAckType},
      {1, false, PBX_IO_OK, kSent, kAckType},
      {1, true, PBX_IO_OK, kAborted, kNackType},
      {1, true, 9, kAborted, kNackType},
      {0, false, 9, kWriteFailed, kAckType},
      {0, false, PBX_IO_ABORT, kAborted, kAckType},
  };
  for (const DecoderCase& d : Decoders()) {
    for (const auto& a : kAnswers) {
      Clear();
      host.postResultFor = [&](const std::string& callback) {
        return callback == d.post ? a.postResult : 0;
      };
      host.stop = [&a] { return a.stop; };
      host.writeResults = {a.writeResult};
      EXPECT_EQ(Handle(d.type, d.data), a.result) << d.name << " " << a.postResult << " " << a.stop;
      EXPECT_THAT(CallsOf(host, d.post), ::testing::SizeIs(1)) << d.name;
      EXPECT_THAT(SentTypes(host), ElementsAre(a.sent)) << d.name;
    }
  }
}

TEST_F(RoomRecordsTest, ShortRecords_AreRefusedWithoutReachingTheHost) {
  struct Case {
    std::uint8_t type;
    std::size_t size;
    const char* line;
  };
  const Case kCases[] = {
      {0x06, 10, "Primljen je prekratak paket (cmd=06): 10 bajtova, potrebno 11"},
      {0x0D, 0, "Primljen je prekratak paket (cmd=0d): 0 bajtova, potrebno 11"},
      {0x0A, 10, "Primljen je prekratak paket (cmd=0a): 10 bajtova, potrebno 11"},
      {0x0A, 1, "Primljen je prekratak paket (cmd=0a): 1 bajtova, potrebno 11"},
      {0x07, 12, "Primljen je prekratak paket (cmd=07): 12 bajtova, potrebno 13"},
      {0x07, 11, "Primljen je prekratak paket (cmd=07): 11 bajtova, potrebno 13"},
      {0x04, 17, "Primljen je prekratak paket (cmd=04): 17 bajtova, potrebno 18"},
      {0x04, 3, "Primljen je prekratak paket (cmd=04): 3 bajtova, potrebno 18"},
  };
  for (const Case& c : kCases) {
    Clear();
    const ByteVector whole = RoomFields{}.Bytes({0x12, 0x34, 0x56, 0, 0, 0, 0, 0});
    const ByteVector data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.size));
    EXPECT_EQ(Handle(c.type, data), kSent) << c.line;
    EXPECT_THAT(host.logLines, ElementsAre(c.line, "Poslan je NACK"));
    EXPECT_THAT(host.Names(), ElementsAre("Log", "Log", "WriteBytes")) << c.line;
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType)) << c.line;
  }
  // Only an aborted NACK ends the run.
  Clear();
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(0x04, ByteVector(5, 0)), kAborted);
  host.writeResults = {9};
  EXPECT_EQ(Handle(0x04, ByteVector(5, 0)), kWriteFailed);
}

TEST_F(RoomRecordsTest, LongerRecords_AreReadAtTheirFixedPositions) {
  ByteVector alarm = RoomFields{}.Bytes({1, 0xAA, 0xBB});
  ByteVector room = RoomFields{}.Bytes({0x12, 0x34, 0x56, 0x78});
  Handle(0x06, alarm);
  Handle(0x07, room);
  EXPECT_THAT(CallsOf(host, "PostAlarm"),
              ElementsAre(std::string("22 ") + kNow + " " + kWhen + " 234 A1"));
  EXPECT_THAT(CallsOf(host, "PostRoomStatus"),
              ElementsAre(std::string("21 ") + kWhen + " " + kWhen + " 234 123 456"));
}

}  // namespace
}  // namespace pbx
