// SPDX-License-Identifier: Apache-2.0
#include "records/record_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/ole_datetime.h"
#include "core/results.h"
#include "record_builder.h"
#include "support/date_values.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using test::CallFields;
using test::kAckType;
using test::kNackType;
using test::SentTypes;
using test::Show;
using test::TestMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kExampleLine =
    "Primljeno je - Razgovor sa broja 101, pozvano 0038512345678, trajanje 00:03:42, početak "
    "17.05.2007. 14:32";

class CallRecordTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;

  // The line result of the answer; whether the driver refused the record is kept
  // in `refused`.
  LineResult Handle(const CallFields& fields) { return Handle(fields.Bytes()); }
  LineResult Handle(const test::ByteVector& data) {
    TestMessage message(0x01, data);
    const RecordResult result = HandleRecord(host.host(), *FindRecordKind(0x01), message.get());
    refused = result.refused;
    return result.line;
  }
  bool refused = false;
  std::size_t Entries(const char* file) const { return platform.File(file).size() / 172; }
};

TEST_F(CallRecordTest, Example_IsLoggedPostedWithTheTableArgumentsAndAcknowledged) {
  EXPECT_EQ(Handle(CallFields{}), kSent);
  EXPECT_THAT(host.logLines, ElementsAre(kExampleLine, "Poslan je ACK"));
  ASSERT_EQ(host.callRecords.size(), 1u);
  const test::CallRecordArgs& r = host.callRecords[0];
  EXPECT_EQ(r.kind, 11);
  EXPECT_EQ(Show(r.callDate), "2007-05-17 00:00:00");
  EXPECT_EQ(Show(r.start), "2007-05-17 14:32:00");
  EXPECT_EQ(r.duration.status, PBX_DATETIME_VALID);
  EXPECT_DOUBLE_EQ(r.duration.value, MakeSpan(0, 0, 3, 42).value);
  EXPECT_EQ(r.extension, "101");
  EXPECT_EQ(r.meterPulses, 300);
  EXPECT_EQ(r.zero1, 0);
  EXPECT_EQ(r.zero2, 0);
  EXPECT_EQ(r.calledNumber, "0038512345678");
  EXPECT_THAT(host.Names(), ElementsAre("Log", "PostCallRecord", "Log", "WriteBytes"));
  EXPECT_THAT(SentTypes(host), ElementsAre(kAckType));
  // Every line of the record is stamped with the time it was decoded.
  EXPECT_EQ(Show(host.logTimes[0]), "2026-12-22 12:00:00");
}

TEST_F(CallRecordTest, ExampleBytes_AsTheExchangeSendsThem) {
  test::ByteVector d(50, 0xFF);
  test::Put(d, 0, {0x11, 0x05, 0xD7, 0x07, 0x0E, 0x20, 0x00, 0x03, 0x2A, 0x10, 0x1F, 0xFF});
  test::Put(d, 35, {0x2C, 0x01});
  EXPECT_EQ(Handle(d), kSent);
  ASSERT_EQ(host.callRecords.size(), 1u);
  EXPECT_EQ(Show(host.callRecords[0].start), "2007-05-17 14:32:00");
  EXPECT_EQ(host.callRecords[0].meterPulses, 300);
  EXPECT_EQ(host.callRecords[0].calledNumber, "");  // the field begins with the nibble F
  EXPECT_EQ(host.logLines.at(0),
            "Primljeno je - Razgovor sa broja 101, pozvano , trajanje 00:03:42, početak "
            "17.05.2007. 14:32");
}

TEST_F(CallRecordTest, Fields_DecodeIntoTheHostArguments) {
  struct Case {
    const char* name;
    void (*change)(CallFields&);
    const char* extension;
    const char* called;
    int pulses;
  };
  const Case kCases[] = {
      {"pulses 2C 01", [](CallFields& f) { f.pulses = 0x012C; }, "101", "0038512345678", 300},
      {"no pulses", [](CallFields& f) { f.pulses = 0; }, "101", "0038512345678", 0},
      {"most pulses", [](CallFields& f) { f.pulses = 0xFFFF; }, "101", "0038512345678", 65535},
      {"empty called number", [](CallFields& f) { f.called.assign(13, 0xFF); }, "101", "", 300},
      {"longest called number", [](CallFields& f) { f.called.assign(13, 0x98); }, "101",
       "98989898989898989898989898", 300},
      {"six-digit extension",
       [](CallFields& f) {
         f.extension = {0x12, 0x34, 0x56};
       },
       "123456", "0038512345678", 300},
      {"empty extension",
       [](CallFields& f) {
         f.extension = {0xFF, 0xFF, 0xFF};
       },
       "", "0038512345678", 300},
  };
  for (const Case& c : kCases) {
    host.callRecords.clear();
    CallFields fields;
    c.change(fields);
    EXPECT_EQ(Handle(fields), kSent) << c.name;
    ASSERT_EQ(host.callRecords.size(), 1u) << c.name;
    EXPECT_EQ(host.callRecords[0].extension, c.extension) << c.name;
    EXPECT_EQ(host.callRecords[0].calledNumber, c.called) << c.name;
    EXPECT_EQ(host.callRecords[0].meterPulses, c.pulses) << c.name;
  }
}

TEST_F(CallRecordTest, Durations_AreTakenUncheckedAndLongCallsDumpedTwice) {
  constexpr struct {
    int hours, minutes, seconds;
    const char* shown;
    std::int64_t spanSeconds;
    std::size_t longEntries;
  } kCases[] = {
      {0, 59, 59, "00:59:59", 3599, 0},
      {1, 0, 0, "01:00:00", 3600, 1},
      {0, 75, 0, "00:75:00", 4500, 0},
      {0, 0, 0, "00:00:00", 0, 0},
      {255, 255, 255, "255:255:255", 255 * 3600 + 255 * 60 + 255, 1},
  };
  for (const auto& c : kCases) {
    platform.files.clear();
    host.callRecords.clear();
    host.logLines.clear();
    CallFields fields;
    fields.hours = c.hours;
    fields.minutes = c.minutes;
    fields.seconds = c.seconds;
    EXPECT_EQ(Handle(fields), kSent) << c.shown;
    ASSERT_EQ(host.callRecords.size(), 1u) << c.shown;
    const PbxDateTimeSpan d = host.callRecords[0].duration;
    EXPECT_EQ(WholeSeconds(kZeroDateTime, {d.value, PBX_DATETIME_VALID}), c.spanSeconds);
    EXPECT_THAT(host.logLines.at(0),
                ::testing::HasSubstr(std::string("trajanje ") + c.shown + ","));
    EXPECT_EQ(Entries("PACKET.TRC"), 1u) << c.shown;
    EXPECT_EQ(Entries("PACKET.LONG"), c.longEntries) << c.shown;
  }
}

TEST_F(CallRecordTest, BothDumps_HoldTheSameRecordBytes) {
  CallFields fields;
  fields.hours = 2;
  Handle(fields);
  const std::string trc = platform.File("PACKET.TRC");
  EXPECT_EQ(trc.size(), 172u);
  EXPECT_EQ(platform.File("PACKET.LONG"), trc);
  EXPECT_EQ(trc.substr(0, 56), "\r\n22.12.2026 12:00\r\n11 05 D7 07 0E 20 02 03 2A 10 1F FF ");
}

TEST_F(CallRecordTest, ImpossibleDateOrTime_IsLoggedNackedAndNeverPosted) {
  constexpr const char* kDate =
      "Primljeno je - Razgovor s pogrešnim datumom, sa broja 101, pozvano 0038512345678, "
      "impulsi 300";
  constexpr const char* kTime =
      "Primljeno je - Razgovor s pogrešnim vremenom, sa broja 101, pozvano 0038512345678, "
      "impulsi 300";
  constexpr struct {
    const char* name;
    int day, month, year, hour, minute;
    const char* line;
  } kCases[] = {
      {"31 April", 31, 4, 2007, 14, 32, kDate},
      {"29 February 2007", 29, 2, 2007, 14, 32, kDate},
      {"month 0", 17, 0, 2007, 14, 32, kDate},
      {"month 13", 17, 13, 2007, 14, 32, kDate},
      {"day 0", 0, 5, 2007, 14, 32, kDate},
      {"year 0", 17, 5, 0, 14, 32, kDate},
      {"hour 24", 17, 5, 2007, 24, 0, kTime},
      {"minute 60", 17, 5, 2007, 14, 60, kTime},
      {"date and time both wrong", 31, 4, 2007, 24, 60, kDate},
  };
  for (const auto& c : kCases) {
    platform.files.clear();
    host.journal.clear();
    host.logLines.clear();
    host.written.clear();
    CallFields fields;
    fields.day = c.day;
    fields.month = c.month;
    fields.year = c.year;
    fields.hour = c.hour;
    fields.minute = c.minute;
    fields.hours = 1;
    EXPECT_EQ(Handle(fields), kSent) << c.name;
    EXPECT_THAT(host.logLines, ElementsAre(c.line, "Poslan je NACK")) << c.name;
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType)) << c.name;
    EXPECT_THAT(host.callRecords, IsEmpty()) << c.name;
    // Dumped before it was checked.
    EXPECT_EQ(Entries("PACKET.TRC"), 1u) << c.name;
    EXPECT_EQ(Entries("PACKET.LONG"), 1u) << c.name;
  }
}

TEST_F(CallRecordTest, LeapDay2008_IsAccepted) {
  CallFields fields;
  fields.day = 29;
  fields.month = 2;
  fields.year = 2008;
  fields.hour = 23;
  fields.minute = 59;
  EXPECT_EQ(Handle(fields), kSent);
  ASSERT_EQ(host.callRecords.size(), 1u);
  EXPECT_EQ(Show(host.callRecords[0].callDate), "2008-02-29 00:00:00");
  EXPECT_EQ(Show(host.callRecords[0].start), "2008-02-29 23:59:00");
  EXPECT_THAT(host.logLines.at(0), ::testing::EndsWith("početak 29.02.2008. 23:59"));
}

TEST_F(CallRecordTest, Answer_FollowsTheHostsResultAndStopRequest) {
  constexpr struct {
    std::int32_t postResult;
    bool stop;
    std::int32_t writeResult;
    LineResult result;
    int sent;
  } kCases[] = {
      {0, false, PBX_IO_OK, kSent, kAckType},
      {0, true, PBX_IO_OK, kSent, kAckType},  // taken: a stop request changes nothing here
      {1, false, PBX_IO_OK, kSent, kAckType},
      {-5, false, PBX_IO_OK, kSent, kAckType},
      {1, true, PBX_IO_OK, kAborted, kNackType},
      {1, true, 7, kAborted, kNackType},  // -1 whatever the NACK gave
      {0, false, 7, kWriteFailed, kAckType},
      {0, false, PBX_IO_ABORT, kAborted, kAckType},
      {1, false, PBX_IO_ABORT, kAborted, kAckType},
  };
  for (const auto& c : kCases) {
    host.written.clear();
    host.postResult = c.postResult;
    host.stop = [&c] { return c.stop; };
    host.writeResults = {c.writeResult};
    EXPECT_EQ(Handle(CallFields{}), c.result) << c.postResult << " " << c.stop;
    EXPECT_THAT(SentTypes(host), ElementsAre(c.sent)) << c.postResult << " " << c.stop;
  }
}

TEST_F(CallRecordTest, AbortedNackOfABadDate_EndsTheRun) {
  CallFields fields;
  fields.month = 13;
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(fields), kAborted);
}

TEST_F(CallRecordTest, FailingDumpFile_StillLetsTheRecordThrough) {
  // Opens, seeks and writes come in order: PACKET.TRC, PACKET.LONG, then the
  // trace file of the ACK.
  struct Case {
    const char* name;
    test::Fault test::FakePlatform::*fault;
    int nth;
    std::size_t trc, longEntries;
  };
  const Case kCases[] = {
      {"open TRC", &test::FakePlatform::openFault, 1, 0, 1},
      {"open LONG", &test::FakePlatform::openFault, 2, 1, 0},
      {"seek TRC", &test::FakePlatform::seekFault, 1, 0, 1},
      {"seek LONG", &test::FakePlatform::seekFault, 2, 1, 0},
      {"write TRC", &test::FakePlatform::writeFault, 1, 0, 1},
      {"write LONG", &test::FakePlatform::writeFault, 2, 1, 0},
  };
  for (const Case& c : kCases) {
    test::FakePlatform::Current().files.clear();
    host.logLines.clear();
    host.callRecords.clear();
    (platform.*c.fault).FailNth(c.nth);
    CallFields fields;
    fields.hours = 1;
    EXPECT_EQ(Handle(fields), kSent) << c.name;
    EXPECT_EQ(host.callRecords.size(), 1u) << c.name;
    EXPECT_THAT(
        host.logLines,
        ElementsAre(::testing::StartsWith("Primljeno je - Razgovor sa broja"), "Poslan je ACK"))
        << c.name;
    EXPECT_EQ(Entries("PACKET.TRC"), c.trc) << c.name;
    EXPECT_EQ(Entries("PACKET.LONG"), c.longEntries) << c.name;
  }
}

TEST_F(CallRecordTest, ShortRecord_IsDumpedWithWhatItHasAndRefused) {
  constexpr std::size_t kSizes[] = {0, 7, 12, 49};
  for (const std::size_t size : kSizes) {
    platform.files.clear();
    host.journal.clear();
    host.logLines.clear();
    host.written.clear();
    test::ByteVector d = CallFields{}.Bytes();
    d[6] = 1;  // an hour long, had it been whole
    d.resize(size);
    EXPECT_EQ(Handle(d), kSent) << size;
    EXPECT_THAT(host.logLines, ElementsAre("Primljen je prekratak paket (cmd=01): " +
                                               std::to_string(size) + " bajtova, potrebno 50",
                                           "Poslan je NACK"))
        << size;
    EXPECT_THAT(host.Names(), ElementsAre("Log", "Log", "WriteBytes")) << size;
    EXPECT_THAT(SentTypes(host), ElementsAre(kNackType)) << size;
    EXPECT_EQ(platform.File("PACKET.TRC").size(), 22 + 3 * size) << size;
    EXPECT_EQ(platform.files.count("PACKET.LONG"), 0u) << size;
  }
}

TEST_F(CallRecordTest, ShortRecordWithAbortedNack_EndsTheRun) {
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(Handle(test::ByteVector(20, 0x11)), kAborted);
  EXPECT_THAT(host.callRecords, IsEmpty());
}

}  // namespace
}  // namespace pbx
