// SPDX-License-Identifier: Apache-2.0
// The record codec: every record of the link as text and back, the frame's bytes,
// dates and times, and what a bad record or frame gives.
#include <gtest/gtest.h>

#include "pms/clock.h"
#include "pms/frame.h"
#include "pms/link.h"
#include "pms/record.h"

namespace pbx::pms {
namespace {

struct RecordCase {
  const char* name;
  const char* text;
  Record record;
};
void PrintTo(const RecordCase& c, std::ostream* out) {
  *out << c.name;
}

class RecordTable : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTable, EncodesAndParsesBack) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(Encode(c.record), c.text);
  const Parsed parsed = Parse(c.text);
  ASSERT_TRUE(parsed.record) << Describe(parsed.error);
  EXPECT_EQ(*parsed.record, c.record);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRecord, RecordTable,
    testing::Values(
        RecordCase{"LS", "LS|DA240310|TI140500|", {"LS", {{"DA", "240310"}, {"TI", "140500"}}}},
        RecordCase{"LD",
                   "LD|DA240310|TI140500|V#1.0|IFPB|",
                   {"LD", {{"DA", "240310"}, {"TI", "140500"}, {"V#", "1.0"}, {"IF", "PB"}}}},
        RecordCase{"LR", "LR|RIPS|FLRNP#DATITA|", {"LR", {{"RI", "PS"}, {"FL", "RNP#DATITA"}}}},
        RecordCase{"LA", "LA|DA240310|TI140500|", {"LA", {{"DA", "240310"}, {"TI", "140500"}}}},
        RecordCase{"LE", "LE|DA240310|TI140500|", {"LE", {{"DA", "240310"}, {"TI", "140500"}}}},
        RecordCase{"GI",
                   "GI|RN101|G#4711|GNHorvat,Ana|GLHR|GSN|DA240310|TI140500|",
                   {"GI",
                    {{"RN", "101"},
                     {"G#", "4711"},
                     {"GN", "Horvat,Ana"},
                     {"GL", "HR"},
                     {"GS", "N"},
                     {"DA", "240310"},
                     {"TI", "140500"}}}},
        RecordCase{"GO", "GO|RN101|G#4711|", {"GO", {{"RN", "101"}, {"G#", "4711"}}}},
        RecordCase{
            "GC", "GC|RN102|RO101|G#4711|", {"GC", {{"RN", "102"}, {"RO", "101"}, {"G#", "4711"}}}},
        RecordCase{"WR",
                   "WR|RN101|DA240311|TI063000|",
                   {"WR", {{"RN", "101"}, {"DA", "240311"}, {"TI", "063000"}}}},
        RecordCase{"WC",
                   "WC|RN101|DA240311|TI063000|",
                   {"WC", {{"RN", "101"}, {"DA", "240311"}, {"TI", "063000"}}}},
        RecordCase{"WA",
                   "WA|RN101|DA240311|TI063000|ASNR|",
                   {"WA", {{"RN", "101"}, {"DA", "240311"}, {"TI", "063000"}, {"AS", "NR"}}}},
        RecordCase{"PS",
                   "PS|RN101|P#17|DA240310|TI140500|DU95|DD0038512345|MP3|PTC|TA125|SOTEL|CT|",
                   {"PS",
                    {{"RN", "101"},
                     {"P#", "17"},
                     {"DA", "240310"},
                     {"TI", "140500"},
                     {"DU", "95"},
                     {"DD", "0038512345"},
                     {"MP", "3"},
                     {"PT", "C"},
                     {"TA", "125"},
                     {"SO", "TEL"},
                     {"CT", ""}}}},
        RecordCase{"PA",
                   "PA|RN101|P#17|ASNG|CTguest not found|",
                   {"PA", {{"RN", "101"}, {"P#", "17"}, {"AS", "NG"}, {"CT", "guest not found"}}}},
        RecordCase{"RE", "RE|RN101|RS3|", {"RE", {{"RN", "101"}, {"RS", "3"}}}},
        RecordCase{"DR", "DR|DA240310|TI140500|", {"DR", {{"DA", "240310"}, {"TI", "140500"}}}},
        RecordCase{"DS", "DS|", {"DS", {}}}, RecordCase{"DE", "DE|", {"DE", {}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadRecord {
  const char* name;
  const char* text;
  ParseError error;
};
void PrintTo(const BadRecord& c, std::ostream* out) {
  *out << c.name;
}
class BadRecordTable : public testing::TestWithParam<BadRecord> {};

TEST_P(BadRecordTable, IsRefusedWithItsReason) {
  const Parsed parsed = Parse(GetParam().text);
  EXPECT_FALSE(parsed.record);
  EXPECT_EQ(parsed.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Errors, BadRecordTable,
                         testing::Values(BadRecord{"Empty", "", ParseError::kEmpty},
                                         BadRecord{"OneLetter", "G", ParseError::kBadType},
                                         BadRecord{"LongType", "GIX|RN1|", ParseError::kBadType},
                                         BadRecord{"ShortField", "GI|R|", ParseError::kShortField},
                                         BadRecord{"ControlByte", "GI|RN1\n|",
                                                   ParseError::kBadCharacter}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Record, UnknownFieldsAndEmptyItemsAreReadAndLeftToTheReader) {
  const Parsed parsed = Parse("GI||RN101|ZZwhatever|G#9");
  ASSERT_TRUE(parsed.record);
  EXPECT_EQ(parsed.record->Value("RN"), "101");
  EXPECT_EQ(parsed.record->Value("G#"), "9");  // no final '|'
  EXPECT_EQ(parsed.record->Value("GN"), "");   // missing: empty
  EXPECT_FALSE(parsed.record->Has("GN"));
}

TEST(LinkRecord, BothFormsGiveTheSameLayout) {
  const auto fias = ReadLinkRecord(*Parse("LR|RIPS|FLRNP#DATA|").record);
  const auto listed = ReadLinkRecord(*Parse("LR|RTPS|RN|P#|DA|TA||").record);
  ASSERT_TRUE(fias && listed);
  EXPECT_EQ(fias->type, "PS");
  EXPECT_EQ(fias->fields, (std::vector<std::string>{"RN", "P#", "DA", "TA"}));
  EXPECT_EQ(listed->fields, fias->fields);
  EXPECT_FALSE(ReadLinkRecord(*Parse("LR|FLRN|").record));  // no record id
}

TEST(Frame, EncodesWithAndWithoutChecksum) {
  EXPECT_EQ(EncodeFrame("LA|", {}), std::string("\x02LA|\x03"));
  // 'L' ^ 'A' ^ '|' ^ ETX = 0x4C ^ 0x41 ^ 0x7C ^ 0x03 = 0x72
  EXPECT_EQ(Checksum("LA|"), 0x72);
  EXPECT_EQ(EncodeFrame("LA|", {true}), std::string("\x02LA|\x03\x72"));
}

std::vector<FrameEventKind> FeedAll(FrameDecoder& decoder, std::string_view bytes,
                                    std::vector<std::string>* records = nullptr) {
  std::vector<FrameEventKind> kinds;
  for (const char c : bytes) {
    const FrameEventKind kind = decoder.Feed(static_cast<std::uint8_t>(c));
    if (kind == FrameEventKind::kNone) continue;
    kinds.push_back(kind);
    if (records && kind == FrameEventKind::kFrame) records->push_back(decoder.record());
  }
  return kinds;
}

TEST(FrameDecoder, TakesFramesAndAnswerBytesAmongNoise) {
  FrameDecoder decoder;
  std::vector<std::string> records;
  const auto kinds =
      FeedAll(decoder, std::string("xx\x02GO|RN1|\x03\x06\0\x15\x02LA|\x03", 19), &records);
  EXPECT_EQ(kinds, (std::vector<FrameEventKind>{FrameEventKind::kFrame, FrameEventKind::kAck,
                                                FrameEventKind::kNak, FrameEventKind::kFrame}));
  EXPECT_EQ(records, (std::vector<std::string>{"GO|RN1|", "LA|"}));
  EXPECT_EQ(decoder.noise(), 3u);
}

TEST(FrameDecoder, BadChecksumIsReportedAndTheNextFrameStillDecodes) {
  FrameDecoder decoder({true});
  std::vector<std::string> records;
  const auto kinds = FeedAll(decoder, std::string("\x02LA|\x03\x33\x02LA|\x03\x72"), &records);
  EXPECT_EQ(kinds,
            (std::vector<FrameEventKind>{FrameEventKind::kBadFrame, FrameEventKind::kFrame}));
  EXPECT_EQ(records, std::vector<std::string>{"LA|"});
}

TEST(FrameDecoder, TooLongFrameIsReportedWithinItsBuffer) {
  FrameDecoder decoder;
  const std::string frame = "\x02" + std::string(kMaxRecordLength + 10, 'A') + "\x03";
  EXPECT_EQ(FeedAll(decoder, frame), std::vector<FrameEventKind>{FrameEventKind::kBadFrame});
  EXPECT_EQ(decoder.error(), FrameError::kTooLong);
}

TEST(FrameDecoder, StxInsideAFrameStartsAgain) {
  FrameDecoder decoder;
  std::vector<std::string> records;
  const auto kinds = FeedAll(decoder, "\x02GI|RN\x02LA|\x03", &records);
  EXPECT_EQ(kinds,
            (std::vector<FrameEventKind>{FrameEventKind::kBadFrame, FrameEventKind::kFrame}));
  EXPECT_EQ(records, std::vector<std::string>{"LA|"});
}

TEST(Clock, DatesAndTimesAsTheLinkWritesThem) {
  const DateTime at{2024, 3, 10, 6, 5, 9};
  EXPECT_EQ(FormatDate(at), "240310");
  EXPECT_EQ(FormatTime(at), "060509");
  EXPECT_EQ(ParseDate("240229"), (DateTime{2024, 2, 29, 0, 0, 0}));
  EXPECT_FALSE(ParseDate("230229"));  // not a leap year
  EXPECT_FALSE(ParseDate("2403"));
  EXPECT_EQ(ParseTime("0630", {2024, 3, 10}), (DateTime{2024, 3, 10, 6, 30, 0}));
  EXPECT_EQ(ParseTime("063015", {2024, 3, 10}), (DateTime{2024, 3, 10, 6, 30, 15}));
  EXPECT_FALSE(ParseTime("2460", {}));
  EXPECT_EQ(FromSeconds(SecondsOf(at) + 86400), (DateTime{2024, 3, 11, 6, 5, 9}));
  EXPECT_EQ(FormatDuration(3725, DurationFormat::kHhmmss), "010205");
  EXPECT_EQ(FormatDuration(3725, DurationFormat::kSeconds), "3725");
  EXPECT_EQ(ParseIso(IsoText(at)), at);
  // The store's texts only: a T, seconds, a real date and time.
  for (const char* text : {"2024-02-29 06:00:00", "2024-02-29T06:00", "2023-02-29T06:00:00",
                           "2024-02-29T24:00:00", "2024-02-29T06:00:00Z", "2024/02/29T06:00:00"})
    EXPECT_FALSE(ParseIso(text)) << text;
  EXPECT_EQ(FromSeconds(-1), (DateTime{1999, 12, 31, 23, 59, 59}));
}

}  // namespace
}  // namespace pbx::pms
