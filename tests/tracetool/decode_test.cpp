// SPDX-License-Identifier: Apache-2.0
// pbxtrace's reading of traces the driver wrote against the simulated exchange: every
// packet kind named with its fields, every frame error named, the odd lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "frame/frame.h"
#include "recorded_run.h"
#include "sim/lib/records.h"
#include "trace/lib/output.h"
#include "trace/lib/summary.h"

namespace pbx::test {
namespace {

using pbxtrace::Direction;
using pbxtrace::Packet;
using pbxtrace::Verdict;
using ::testing::HasSubstr;

constexpr Direction RX = Direction::kReceived;
constexpr Direction TX = Direction::kTransmitted;

std::string FieldText(const Packet& p) {
  std::string text;
  for (const auto& f : p.fields)
    text += (text.empty() ? "" : " ") + f.name + "=" + f.value;
  return text;
}

pbxsim::Record At(pbxsim::Record r, int minute) {
  r.timeMs = LocalMs(2026, 12, 22, 12, minute, 0);
  return r;
}

pbxsim::DateTime Time(int hour, int minute) {
  return {2026, 12, 22, hour, minute, 0};
}

// A call record's data with the given day and month (31.04 is no date).
std::vector<std::uint8_t> CallData(int day, int month) {
  pbxsim::CallRecord call;
  call.start = {2026, 1, 1, 11, 58, 0};
  call.extension = "104";
  call.called = "015551234";
  pbxsim::Record r = pbxsim::ToRecord(call);
  r.data[0] = static_cast<std::uint8_t>(day);
  r.data[1] = static_cast<std::uint8_t>(month);
  return r.data;
}

// The traffic of every kind of packet there is: records of each kind, each host command,
// answers of every sort from both sides.
Scenario EveryKind() {
  Scenario s;
  s.exchange = ExchangeConfig();
  s.traffic.push_back(CallAt(1, "101", "0123456789", 3));
  s.traffic.push_back(At(pbxsim::ToRecord(pbxsim::ClassReport{"205", 4}), 1));
  s.traffic.push_back(At(pbxsim::ToRecord(pbxsim::Alarm{Time(12, 1), "310", 2, false}), 1));
  s.traffic.push_back(At(pbxsim::ToRecord(pbxsim::Alarm{Time(12, 1), "311", 9, true}), 1));
  s.traffic.push_back(At(pbxsim::ToRecord(pbxsim::RoomStatus{Time(12, 1), "120", "123456"}), 1));
  s.traffic.push_back(At(pbxsim::ToRecord(pbxsim::RoomStatus{Time(12, 1), "121", "000000"}), 1));
  s.traffic.push_back(At(pbxsim::ToRecord(pbxsim::WakeupStatus{Time(12, 1), "122", 3}), 1));
  s.traffic.push_back(CallAt(2, "102", "0038612345678", 61));
  s.commands = {Command("64", "101", "", 6, 30), Command("65", "101"), Command("63", "102", "3"),
                Command("74", "215"), Command("75", "216"),
                // No digits: the exchange answers ERR.
                Command("74", "")};
  s.onReady = [](pbxsim::Exchange& pbx) {
    pbx.AnswerNextCommands(1, pbxsim::Answer::kNack);
    const std::uint8_t letters[] = {'I', 'I'};
    pbx.SendNow(pbxsim::type::kLetterUpperI, letters);
    pbx.SendNow(pbxsim::type::kCollectPlease, {});
  };
  // A call record that is no date: the driver answers NACK.
  s.whenIdle.push_back(pbxsim::BuildFrame(pbxsim::type::kCallRecord, CallData(31, 4)));
  s.minMs = 4 * 60'000;
  return s;
}

const Recording& EveryKindRun() {
  static const Recording rec = RecordRun(EveryKind());
  return rec;
}

struct KindCase {
  Direction direction;
  const char* kind;
  const char* name;
  const char* fields;  // a part of the fields as text
};

TEST(Decode, EveryPacketKind_IsNamedWithItsFields) {
  const std::vector<Packet> packets = EveryKindRun().Packets();
  const KindCase cases[] = {
      {TX, "link-end", "link end", ""},
      {TX, "link-start", "link start", ""},
      {TX, "login", "host login", "password=**********"},
      {TX, "clock", "clock setting", "clock=22.12.2026 12:00"},
      {TX, "wakeup-set", "wake-up set", "extension=101 wake-up=06:30"},
      {TX, "wakeup-cancel", "wake-up cancel", "extension=101"},
      {TX, "class-set", "class set", "extension=102 class=3"},
      {TX, "class-follow-up", "class follow-up", "extension=102"},
      {TX, "close", "close phone", "extension=215"},
      {TX, "clear-meter", "clear meter", "extension=216"},
      {TX, "collect", "collect request", ""},
      {TX, "ack", "ACK", ""},
      {TX, "nack", "NACK", ""},
      {RX, "ack", "ACK", ""},
      {RX, "nack", "NACK", ""},
      {RX, "err", "ERR", ""},
      {RX, "no-records", "no new records", ""},
      {RX, "records-waiting", "records waiting", ""},
      {RX, "letter", "letter I", ""},
      {RX, "call-record", "call record",
       "start=22.12.2026 11:58 duration=00:03:07 extension=101 number=0123456789 pulses=9"},
      {RX, "call-record", "call record", "duration=01:01:07 extension=102 number=0038612345678"},
      {RX, "class-report", "class report", "extension=205 class=4"},
      {RX, "alarm", "alarm", "time=22.12.2026 12:01 extension=310 alarm=2"},
      {RX, "alarm", "alarm (second form)", "extension=311 alarm=0"},
      {RX, "room-status", "room status", "extension=120 status=123-456"},
      {RX, "alarm-ack", "alarm acknowledgement", "extension=121"},
      {RX, "wakeup-status", "wake-up status", "extension=122 status=3 (answered)"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = std::find_if(packets.begin(), packets.end(), [&](const Packet& p) {
      return p.direction == c.direction && p.kind == c.kind && p.name == c.name &&
             FieldText(p).find(c.fields) != std::string::npos;
    });
    ASSERT_NE(found, packets.end());
    EXPECT_FALSE(pbxtrace::IsBad(found->verdict)) << found->detail;
  }
}

TEST(Decode, AnswersAndTheirTimes_ArePaired) {
  const std::vector<Packet> packets = EveryKindRun().Packets();
  auto first = [&](const char* kind, Direction d) {
    return *std::find_if(packets.begin(), packets.end(),
                         [&](const Packet& p) { return p.kind == kind && p.direction == d; });
  };
  EXPECT_EQ(first("login", TX).answer, "ACK");
  EXPECT_EQ(first("wakeup-set", TX).answer, "NACK");  // the exchange's first command refusal
  EXPECT_EQ(first("letter", RX).answer, "ACK");
  EXPECT_EQ(first("collect", TX).answerSeconds, 0);
  // The refused call record: a date the host cannot take, answered NACK.
  const auto bad = std::find_if(packets.begin(), packets.end(), [](const Packet& p) {
    return p.kind == "call-record" && p.extension == "104";
  });
  ASSERT_NE(bad, packets.end());
  EXPECT_EQ(bad->answer, "NACK");
  EXPECT_THAT(bad->note, HasSubstr("not a real date"));
  EXPECT_TRUE(pbxtrace::WentWrong(*bad));
  // The command without digits: the exchange's ERR.
  const auto err = std::find_if(packets.begin(), packets.end(), [](const Packet& p) {
    return p.kind == "close" && p.extension.empty();
  });
  ASSERT_NE(err, packets.end());
  EXPECT_EQ(err->answer, "ERR");
}

TEST(Decode, AnUnansweredCommand_FailsAndTheLinkStartsAgain) {
  Scenario s;
  s.exchange = ExchangeConfig();
  s.commands = {Command("75", "216")};
  s.onReady = [](pbxsim::Exchange& pbx) {
    pbx.SetAnswer(pbxsim::type::kClearMeter, pbxsim::Answer::kSilent);
  };
  s.minMs = 60'000;
  const std::vector<Packet> packets = RecordRun(s).Packets(/*gapSeconds=*/4);
  const auto clear = std::find_if(packets.begin(), packets.end(),
                                  [](const Packet& p) { return p.kind == "clear-meter"; });
  ASSERT_NE(clear, packets.end());
  EXPECT_EQ(clear->answer, "none");
  EXPECT_TRUE(pbxtrace::WentWrong(*clear));
  // The silent passes used up the repeats: the driver starts the link again, after the
  // four seconds of the link start sequence.
  const auto restart = std::find_if(packets.begin(), packets.end(), [](const Packet& p) {
    return p.note == "the link starts again";
  });
  ASSERT_NE(restart, packets.end());
  EXPECT_GT(restart->when, clear->when);
  EXPECT_GE(restart->gapBefore, 4);
  const pbxtrace::Summary summary = pbxtrace::Summarise(packets, "", 0);
  EXPECT_EQ(summary.linkStarts, 2u);
  EXPECT_EQ(summary.unansweredRequests, 1u);
  EXPECT_GE(summary.longestSilence, 4);
}

// Pairing over short stretches of traffic, in the trace's own line format.
TEST(Decode, RequestsAndRecords_ArePairedWithTheirAnswers) {
  using pbxsim::BuildFrame;
  const std::vector<std::uint8_t> ext216 = {0x21, 0x6F, 0xFF};
  const std::vector<std::uint8_t> ext217 = {0x21, 0x7F, 0xFF};
  const auto tx = [](const char* time, std::uint8_t type, std::vector<std::uint8_t> data = {}) {
    return pbxtrace::FormatTraceLine(time, TX, BuildFrame(type, data));
  };
  const auto rx = [](const char* time, std::uint8_t type, std::vector<std::uint8_t> data = {}) {
    return pbxtrace::FormatTraceLine(time, RX, BuildFrame(type, data));
  };
  const std::vector<std::uint8_t> call = CallData(3, 5);
  struct Case {
    const char* what;
    std::string trace;
    std::vector<std::string> answers;  // of each packet, in order
    std::vector<int> repeats;
  };
  const Case cases[] = {
      {"a repeat, then the answer",
       tx("12:00:00", 0x24, ext216) + tx("12:00:05", 0x24, ext216) + rx("12:00:05", 0xE5),
       {"none", "ACK", ""},
       {0, 1, 0}},
      {"another command is no repeat",
       tx("12:00:00", 0x24, ext216) + tx("12:00:05", 0x24, ext217),
       {"none", ""},
       {0, 0}},
      {"a record answers the collect, the driver the record",
       tx("12:00:00", 0x21) + rx("12:00:00", 0x01, call) + tx("12:00:01", 0xE5),
       {"call record", "ACK", ""},
       {0, 0, 0}},
      {"records waiting: the collect that answers it leaves the command waiting",
       tx("12:00:00", 0x24, ext216) + rx("12:00:00", 0xFE) + tx("12:00:00", 0x21) +
           rx("12:00:00", 0x00) + rx("12:00:02", 0xE5),
       {"ACK", "", "no new records", "", ""},
       {0, 0, 0, 0, 0}},
      {"the link end leaves nothing waiting",
       rx("12:00:00", 0x06, std::vector<std::uint8_t>(11, 1)) + tx("12:00:00", 0xD7),
       {"none", ""},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Packet> packets = pbxtrace::DecodeLines(pbxtrace::ParseTrace(c.trace, "t.trace"));
    pbxtrace::Analyse(packets, 10);
    std::vector<std::string> answers;
    std::vector<int> repeats;
    for (const Packet& p : packets) {
      answers.push_back(p.answer);
      repeats.push_back(p.repeat);
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(repeats, c.repeats);
  }
}

TEST(Decode, ADuplicate_IsTheSameDataAsTheMessageReadJustBefore) {
  const std::vector<std::uint8_t> alarm(11, 1);
  const auto rx = [](std::uint8_t type, const std::vector<std::uint8_t>& data) {
    return pbxtrace::FormatTraceLine("12:00:00", RX, pbxsim::BuildFrame(type, data));
  };
  const std::string noise =
      pbxtrace::FormatTraceLine("12:00:00", RX, std::vector<std::uint8_t>{0x41});
  struct Case {
    const char* what;
    std::string trace;
    std::vector<bool> duplicates;
  };
  const Case cases[] = {
      {"twice", rx(0x06, alarm) + rx(0x06, alarm), {false, true}},
      {"another type, the same data", rx(0x06, alarm) + rx(0x0A, alarm), {false, true}},
      {"an ACK between", rx(0x06, alarm) + rx(0xE5, {}) + rx(0x06, alarm), {false, false, false}},
      {"noise between", rx(0x06, alarm) + noise + rx(0x06, alarm), {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Packet> packets = pbxtrace::DecodeLines(pbxtrace::ParseTrace(c.trace, "t.trace"));
    pbxtrace::Analyse(packets, 10);
    std::vector<bool> duplicates;
    for (const Packet& p : packets)
      duplicates.push_back(p.duplicate);
    EXPECT_EQ(duplicates, c.duplicates);
  }
}

TEST(Decode, FiltersAndColours) {
  using pbxtrace::ParseTimeOfDay;
  EXPECT_EQ(ParseTimeOfDay("08:00"), 8 * 3600);
  EXPECT_EQ(ParseTimeOfDay("23:59:59"), 86399);
  for (const char* bad : {"", "8", "24:00", "08:60", "08:00x", "08:00:00:00", "-1:00"})
    EXPECT_EQ(ParseTimeOfDay(bad), std::nullopt) << bad;

  const std::vector<Packet> packets = EveryKindRun().Packets();
  pbxtrace::Filter filter;
  filter.kinds = {"call-record"};
  filter.extensions = {"102"};
  filter.from = 12 * 3600;
  size_t chosen = 0;
  for (const Packet& p : packets)
    chosen += filter.Matches(p) ? 1 : 0;
  EXPECT_EQ(chosen, 1u);

  // Colours only when asked: a bad verdict red, TX cyan.
  std::vector<const Packet*> all;
  for (const Packet& p : packets)
    all.push_back(&p);
  std::ostringstream plain, coloured;
  pbxtrace::WritePackets(plain, all, {});
  pbxtrace::OutputOptions colour;
  colour.color = true;
  pbxtrace::WritePackets(coloured, all, colour);
  EXPECT_EQ(plain.str().find('\033'), std::string::npos);
  EXPECT_THAT(coloured.str(), HasSubstr("\033[36mTX\033[0m"));
}

TEST(Decode, TheClockLineWithABareLineFeed_IsOneLine) {
  // LM of the clock packet is 10: its raw column holds a bare LF.
  const std::string trace = EveryKindRun().Traces().front().second;
  ASSERT_THAT(trace, HasSubstr("\x12\x0A HEX ED"));
  const auto lines = pbxtrace::ParseTrace(trace, "20261222-COM1.trace");
  for (const auto& l : lines)
    EXPECT_EQ(l.problem, "") << l.number;
  size_t crlf = 0;
  for (size_t at = trace.find("\r\n"); at != std::string::npos; at = trace.find("\r\n", at + 2))
    ++crlf;
  EXPECT_EQ(lines.size(), crlf);
}

// Frames as they come off a bad line, each put on it alone with silence after it.
std::vector<std::uint8_t> Frame(std::uint8_t type, std::vector<std::uint8_t> data,
                                std::uint8_t block0 = 1, std::uint8_t block1 = 1,
                                int checksumDelta = 0) {
  std::vector<std::uint8_t> f = pbxsim::BuildFrame(type, data);
  f[12] = block0;
  f[13] = block1;
  std::uint8_t sum = 0;
  for (size_t i = 8; i + 1 < f.size(); ++i)
    sum = static_cast<std::uint8_t>(sum + f[i]);
  f.back() = static_cast<std::uint8_t>(sum + checksumDelta);
  return f;
}

std::vector<std::uint8_t> Join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ErrorCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  Verdict verdict;
  const char* detail;
  size_t leading;
  size_t lineBytes = 0;  // how many of the bytes the driver's read takes (0: all)
};

std::vector<ErrorCase> ErrorCases() {
  const std::vector<std::uint8_t> preamble(7, 0xED);
  std::vector<std::uint8_t> huge = Join(preamble, {0x12, 0xD0, 0x07, 0x2F, 0xF8, 1, 1, 0x01});
  huge.resize(1100, 0x55);
  const std::vector<std::uint8_t> call = Frame(0x01, CallData(3, 5));
  return {
      {"start byte", Join(preamble, {0xED, 0x12, 0x04, 0x00}), Verdict::kStartByte,
       "start byte ED, not 12", 0, 8},
      {"LM", Join(preamble, {0x12, 0x02, 0x00}), Verdict::kLength, "LM 2, below 4", 0},
      {"LM_NEG", Join(preamble, {0x12, 0x07, 0x00, 0xF7, 0xFF}), Verdict::kLengthComplement,
       "LM 0007, LM_NEG FFF7", 0},
      {"checksum", Frame(0x06, {1, 2, 3}, 1, 1, 5), Verdict::kChecksum, "checksum", 0},
      {"block bytes", Frame(0x00, {}, 2, 2), Verdict::kBlock, "block bytes 02 02, neither is 01",
       0},
      {"one block byte", Frame(0x00, {}, 0, 1), Verdict::kWhole, "block bytes 00 01", 0},
      {"cut in the body",
       {call.begin(), call.begin() + 20},
       Verdict::kCutShort,
       "after 8 of 54 body bytes",
       0},
      {"cut in the preamble", {0xED, 0xED, 0xED}, Verdict::kCutShort, "in the preamble, 3 of 7", 0},
      {"noise", {0x41, 0x42, 0x0D, 0x0A, 0x43}, Verdict::kNoise, "5 bytes, no frame begun", 5},
      {"bytes before the preamble", Join({0x41, 0x0D, 0x0A}, Frame(0x00, {})), Verdict::kWhole, "",
       3},
      {"capture full", huge, Verdict::kCutShort, "the trace keeps only the first 1024 bytes", 0,
       1024},
  };
}

TEST(Decode, EveryFrameError_IsNamed) {
  Scenario s;
  s.exchange = ExchangeConfig();
  for (const ErrorCase& c : ErrorCases())
    s.whenIdle.push_back(c.bytes);
  const Recording rec = RecordRun(s);
  const std::vector<Packet> packets = rec.Packets();

  std::vector<pbxtrace::TraceLine> lines;
  for (const auto& [path, content] : rec.Traces()) {
    for (auto& l : pbxtrace::ParseTrace(content, path))
      lines.push_back(std::move(l));
  }
  auto from = lines.begin();
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.what);
    // The case's read: the line that holds its bytes and nothing else.
    const size_t n = c.lineBytes != 0 ? c.lineBytes : c.bytes.size();
    const std::vector<std::uint8_t> read(c.bytes.begin(),
                                         c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const auto line = std::find_if(from, lines.end(), [&](const pbxtrace::TraceLine& l) {
      return l.direction == RX && l.bytes == read;
    });
    ASSERT_NE(line, lines.end());
    from = line + 1;
    const auto found = std::find_if(packets.begin(), packets.end(), [&](const Packet& p) {
      return p.file == line->file && p.line == line->number;
    });
    ASSERT_NE(found, packets.end());
    EXPECT_EQ(found->verdict, c.verdict) << pbxtrace::VerdictName(found->verdict);
    EXPECT_THAT(found->detail, HasSubstr(c.detail));
    EXPECT_EQ(found->leading, c.leading);
    EXPECT_EQ(pbxtrace::WentWrong(*found), c.verdict != Verdict::kWhole || c.leading > 0);
  }
  // A read cut short is answered before it is traced; this driver answers NACK, so
  // that the exchange sends the record again.
  const auto cut = std::find_if(packets.begin(), packets.end(),
                                [](const Packet& p) { return p.verdict == Verdict::kCutShort; });
  EXPECT_EQ(cut->answer, "NACK");
  EXPECT_EQ((cut - 1)->detail, "answers the read cut short after it");
  // Frame errors end the run with ERR; the bad frame is not acknowledged.
  const auto checksum = std::find_if(packets.begin(), packets.end(), [](const Packet& p) {
    return p.verdict == Verdict::kChecksum;
  });
  EXPECT_EQ(checksum->answer, "ERR");
}

TEST(Decode, TraceLines_AreReadFromTheirHexColumn) {
  using pbxtrace::FormatTraceLine;
  const std::vector<std::uint8_t> ack = Frame(0xE5, {});
  const std::vector<std::uint8_t> crlf = Join({0x0D, 0x0A, 0x41}, ack);
  struct Case {
    const char* what;
    std::string text;
    size_t lines;
    std::string problem;
    size_t bytes;
  };
  const Case cases[] = {
      {"received", FormatTraceLine("12:00:00", RX, ack), 1, "", 16},
      {"an empty read", FormatTraceLine("12:00:00", RX, {}), 1, "", 0},
      {"CR LF before the frame", FormatTraceLine("12:00:00", RX, crlf), 1, "", 19},
      {"no CR LF at the end",
       [&] {
         std::string text = FormatTraceLine("12:00:00", TX, ack);
         text.resize(text.size() - 2);
         return text;
       }(),
       1, "", 16},
      {"cut in the hex column", FormatTraceLine("12:00:00", TX, ack).substr(0, 40), 1,
       "the hex column does not match the line", 0},
      {"not a trace line", "hello\r\n", 1, "not a trace line", 0},
      {"a wrong digit column", "12:00:00 RX: A HEX: 41  BCD; 9\r\n", 1,
       "the hex column does not match the line", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = pbxtrace::ParseTrace(c.text, "x.trace");
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines[0].problem, c.problem);
    EXPECT_EQ(lines[0].bytes.size(), c.bytes);
  }
}

TEST(Decode, ADayFileOverMidnight_KeepsCountingTheDays) {
  Scenario s;
  s.exchange = ExchangeConfig();
  s.startHour = 23;
  s.startMinute = 59;
  s.minMs = 2 * 60'000;
  const Recording rec = RecordRun(s);
  const auto traces = rec.Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_THAT(traces[0].first, HasSubstr("20261222-COM1.trace"));
  EXPECT_THAT(traces[1].first, HasSubstr("20261223-COM1.trace"));
  const std::vector<Packet> packets = rec.Packets();
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GE(packets[i].when, packets[i - 1].when);
    EXPECT_EQ(packets[i].gapBefore, 0) << packets[i].time;
  }
  EXPECT_EQ(pbxtrace::FormatWhen(packets.back().when, true).substr(0, 10), "2026-12-23");

  // The two days put into one file: the clock going back moves the day on.
  const auto lines =
      pbxtrace::ParseTrace(traces[0].second + traces[1].second, "20261222-COM1.trace");
  EXPECT_EQ(pbxtrace::FormatWhen(lines.front().when, true).substr(0, 10), "2026-12-22");
  EXPECT_EQ(pbxtrace::FormatWhen(lines.back().when, true).substr(0, 10), "2026-12-23");
}

}  // namespace
}  // namespace pbx::test
