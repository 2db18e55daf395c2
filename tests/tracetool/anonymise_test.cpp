// SPDX-License-Identifier: Apache-2.0
// An anonymised trace decodes with the same verdicts, and no called number or
// password survives in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "frame/frame.h"
#include "recorded_run.h"
#include "sim/lib/random.h"
#include "sim/lib/records.h"
#include "sim/lib/traffic.h"
#include "support/fake_platform.h"
#include "trace/lib/anonymise.h"
#include "trace/lib/dump_file.h"

namespace pbx::test {
namespace {

using pbxtrace::Direction;
using pbxtrace::Packet;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr Direction RX = Direction::kReceived;
constexpr Direction TX = Direction::kTransmitted;
namespace type = pbxsim::type;

std::string Number(const Packet& p) {
  for (const auto& f : p.fields)
    if (f.name == "number") return f.value;
  return "";
}

std::vector<Packet> Decode(const std::string& content) {
  std::vector<Packet> packets =
      pbxtrace::DecodeLines(pbxtrace::ParseTrace(content, "20261222-COM1.trace"));
  pbxtrace::Analyse(packets, 10);
  return packets;
}

// With the extensions and the last two digits of each called number kept, as asked.
TEST(Anonymise, EveryVerdictStays_AndOnlyWhatIsAskedForIsKept) {
  Scenario s = NoisyTraffic({5, 0.05, 3e-4}, 9, 200, 15);
  // A login that is not masked, as an older trace holds it.
  std::vector<std::uint8_t> secret(10, ' ');
  std::copy_n("SECRET", 6, secret.begin());
  const std::string original =
      RecordRun(s).Traces().front().second +
      pbxtrace::FormatTraceLine("12:30:00", pbxtrace::Direction::kTransmitted,
                                pbxsim::BuildFrame(pbxsim::type::kLogin, secret));
  const pbxtrace::AnonymiseOptions keep{.keepExtensions = true, .keepLast = 2};
  const std::string copy = pbxtrace::Anonymise(original, keep);
  const std::vector<Packet> before = Decode(original);
  const std::vector<Packet> after = Decode(copy);
  ASSERT_EQ(after.size(), before.size());
  size_t numbers = 0;
  size_t bad = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].line);
    EXPECT_EQ(after[i].verdict, before[i].verdict);
    EXPECT_EQ(after[i].kind, before[i].kind);
    EXPECT_EQ(after[i].leading, before[i].leading);
    EXPECT_EQ(after[i].answer, before[i].answer);
    bad += pbxtrace::IsBad(before[i].verdict) ? 1 : 0;
    const std::string number = Number(before[i]);
    if (number.size() < 3) continue;
    ++numbers;
    // All but the last two digits blanked; the rest of the record as it was.
    const std::string blanked =
        std::string(number.size() - 2, pbxtrace::kBlankDigit) + number.substr(number.size() - 2);
    EXPECT_EQ(Number(after[i]), blanked);
    EXPECT_EQ(after[i].extension, before[i].extension);
  }
  EXPECT_GT(numbers, 20u);
  EXPECT_GT(bad, 10u);
  const std::string secretHex = "53 45 43 52 45 54";  // SECRET in the hex column
  EXPECT_THAT(original, HasSubstr(secretHex));
  EXPECT_THAT(copy, Not(HasSubstr(secretHex)));
  EXPECT_EQ(after.back().verdict, pbxtrace::Verdict::kWhole);
  // Anonymising twice changes nothing more.
  EXPECT_EQ(pbxtrace::Anonymise(copy, keep), copy);
}

// Numbers planted in every kind of frame, whole and damaged, and between frames.
constexpr const char* kCalled = "908172635";
constexpr const char* kExtension = "537";
constexpr const char* kRoom = "538";

Bytes Packed(const std::string& digits, size_t bytes) {
  Bytes field(bytes);
  pbxsim::PackDigits(digits, field);
  return field;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes CallData() {
  pbxsim::CallRecord call;
  call.start = {2026, 12, 22, 11, 58, 0};
  call.durationMinutes = 3;
  call.extension = kExtension;
  call.called = kCalled;
  call.pulses = 300;
  return pbxsim::ToRecord(call).data;
}

// The trace: one line for each way a number can stand in it.
std::string Planted() {
  const pbxsim::DateTime at{2026, 12, 22, 12, 0, 0};
  const Bytes data = CallData();
  const Bytes call = pbxsim::BuildFrame(type::kCallRecord, data);
  const Bytes ack = pbxsim::BuildFrame(type::kAck, {});
  Bytes wrongSum = call;
  wrongSum.back() ^= 0x01;
  Bytes noBlock = call;
  noBlock[12] = noBlock[13] = 0x02;
  noBlock.back() = static_cast<std::uint8_t>(noBlock.back() + 2);
  const Bytes brokenPreamble = Cat(Bytes(call.begin() + 1, call.end()), ack);
  const Bytes unknown = pbxsim::BuildFrame(0x19, Packed(std::string(kCalled) + "1", 5));
  const Bytes shortCall =
      pbxsim::BuildFrame(type::kCallRecord, Bytes(data.begin(), data.begin() + 45));
  Bytes login =
      pbxsim::BuildFrame(type::kLogin, Bytes{'4', '7', '1', '1', ' ', ' ', ' ', ' ', ' ', ' '});
  const Bytes lmNeg = {0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x12, 0x90, 0x81, 0x72, 0x63};
  const Bytes startByte = {0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x90, 0x81, 0x72, 0x63};
  const Bytes stray = {0x90, 0x81, '\r', '\n', 0x72, 0x63, 0x5F};

  std::string t;
  auto line = [&](const char* time, Direction d, const Bytes& b) {
    t += pbxtrace::FormatTraceLine(time, d, b);
  };
  line("12:00:01", RX, call);
  line("12:00:02", RX, wrongSum);
  line("12:00:03", RX, Bytes(call.begin(), call.end() - 6));  // cut short in the number
  line("12:00:04", RX, brokenPreamble);                       // the record as stray bytes
  line("12:00:05", RX, data);                                 // noise: no frame begun
  line("12:00:06", RX, unknown);
  line("12:00:07", RX, Bytes(unknown.begin(), unknown.end() - 2));
  line("12:00:08", RX, shortCall);
  line("12:00:09", RX, noBlock);
  line("12:00:10", RX, Cat(lmNeg, Bytes(data.begin() + 37, data.end())));
  line("12:00:11", RX, Cat(startByte, Packed(kCalled, 5)));
  line("12:00:12", RX, Cat(stray, ack));
  line("12:00:13", RX,
       pbxsim::BuildFrame(type::kClassReport,
                          pbxsim::ToRecord(pbxsim::ClassReport{kExtension, 4}).data));
  line("12:00:14", RX,
       pbxsim::BuildFrame(type::kAlarm, pbxsim::ToRecord(pbxsim::Alarm{at, kRoom, 2, false}).data));
  line("12:00:15", RX,
       pbxsim::BuildFrame(type::kAlarmSecondForm,
                          pbxsim::ToRecord(pbxsim::Alarm{at, kRoom, 9, true}).data));
  line("12:00:16", RX,
       pbxsim::BuildFrame(type::kWakeupStatus,
                          pbxsim::ToRecord(pbxsim::WakeupStatus{at, kRoom, 3}).data));
  line("12:00:17", RX,
       pbxsim::BuildFrame(type::kRoomStatus,
                          pbxsim::ToRecord(pbxsim::RoomStatus{at, kRoom, "123456"}).data));
  line("12:00:18", RX, pbxsim::BuildFrame(type::kLetterUpperI, Packed("66554433", 4)));
  const Bytes ext = Packed(kExtension, 3);
  line("12:00:19", TX, pbxsim::BuildFrame(type::kSetWakeup, Cat(ext, {6, 30})));
  line("12:00:20", TX, pbxsim::BuildFrame(type::kCancelWakeup, ext));
  line("12:00:21", TX, pbxsim::BuildFrame(type::kSetClass, Cat(ext, {3})));
  line("12:00:22", TX, pbxsim::BuildFrame(type::kClassFollowUp, ext));
  line("12:00:23", TX, pbxsim::BuildFrame(type::kClosePhone, ext));
  line("12:00:24", TX, pbxsim::BuildFrame(type::kClearMeter, ext));
  line("12:00:25", TX, login);
  t += "12:00:26 RX: junk 908172635 HEX: 90 81 72 63 5F BCD; 908172635\r\n";
  return t;
}

// Every way the called number, the extension, the room and the password could still
// stand in the text: as digits, as packed digits in the hex column (on either nibble),
// and as the raw bytes themselves.
std::vector<std::string> Traces(const std::string& digits) {
  std::vector<std::string> forms = {digits};
  for (const std::string& d : {digits + "F", "F" + digits}) {
    std::string hex, raw;
    for (size_t i = 0; i + 1 < d.size() && i < 8; i += 2) {
      hex += (hex.empty() ? "" : " ") + d.substr(i, 2);
      raw += static_cast<char>(std::stoi(d.substr(i, 2), nullptr, 16));
    }
    forms.push_back(hex);
    if (raw.size() > 1) forms.push_back(raw);
  }
  return forms;
}

TEST(Anonymise, NumbersPlantedInEveryFrameKind_AreGoneInEveryColumn) {
  const std::string original = Planted();
  const std::string copy = pbxtrace::Anonymise(original);
  // The password travels as text, the others as packed digits.
  EXPECT_THAT(original, HasSubstr("34 37 31 31"));
  EXPECT_THAT(copy, Not(HasSubstr("34 37 31 31")));
  const std::vector<std::string> planted = {kCalled, kExtension, kRoom, "66554433", "123456"};
  for (const std::string& number : planted) {
    size_t planted = 0;
    for (const std::string& form : Traces(number)) {
      SCOPED_TRACE(number + " as '" + form + "'");
      planted += original.find(form) != std::string::npos ? 1 : 0;
      EXPECT_THAT(copy, Not(HasSubstr(form)));
    }
    EXPECT_GT(planted, 0u) << number;
  }
  const std::vector<Packet> before = Decode(original);
  const std::vector<Packet> after = Decode(copy);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].time + " " + before[i].name);
    EXPECT_EQ(after[i].time, before[i].time);
    EXPECT_EQ(after[i].verdict, before[i].verdict);
    EXPECT_EQ(after[i].kind, before[i].kind);
    EXPECT_EQ(after[i].leading, before[i].leading);
    EXPECT_EQ(after[i].bytes.size(), before[i].bytes.size());
    if (!before[i].extension.empty()) {
      EXPECT_EQ(after[i].extension, "999");
    }
    const std::string number = Number(before[i]);
    EXPECT_EQ(Number(after[i]), std::string(number.size(), pbxtrace::kBlankDigit));
  }
  // What is kept: the dates and times, the duration, the pulses.
  std::string fields;
  for (const auto& f : after.front().fields)
    fields += f.name + "=" + f.value + " ";
  EXPECT_EQ(fields,
            "start=22.12.2026 11:58 duration=00:03:00 extension=999 number=999999999 pulses=300 ");
  EXPECT_EQ(pbxtrace::Anonymise(copy), copy);
}

// Bytes as a hostile line makes them: pieces of frames, runs of 0xED and 0xEE, the
// link-start bytes, stray start bytes, among random bytes.
TEST(Anonymise, RandomDamage_ReadsAsItDidBefore) {
  pbxsim::Rng rng(17);
  const Bytes call = pbxsim::BuildFrame(type::kCallRecord, CallData());
  const Bytes pieces[] = {call,
                          Bytes(7, 0xED),
                          Bytes(7, 0xEE),
                          {0x11},
                          {0x12},
                          {0x00},
                          Bytes(call.begin(), call.begin() + 15),
                          {0x0D, 0x0A}};
  std::string trace;
  for (int i = 0; i < 3000; ++i) {
    Bytes line;
    for (int n = rng.Between(1, 6); n > 0; --n) {
      if (rng.Chance(0.5)) {
        const Bytes& piece = pieces[rng.Below(std::size(pieces))];
        line.insert(line.end(), piece.begin(), piece.end());
      } else {
        for (int k = rng.Between(1, 12); k > 0; --k)
          line.push_back(static_cast<std::uint8_t>(rng.Below(256)));
      }
    }
    char time[16];
    std::snprintf(time, sizeof time, "12:%02d:%02d", i / 60 % 60, i % 60);
    trace += pbxtrace::FormatTraceLine(time, rng.Chance(0.5) ? RX : TX, line);
  }
  const std::string copy = pbxtrace::Anonymise(trace);
  const std::vector<Packet> before = Decode(trace);
  const std::vector<Packet> after = Decode(copy);
  for (size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    if (before[i].time != after[i].time || before[i].verdict != after[i].verdict) {
      ADD_FAILURE() << "first difference at " << before[i].time << " line " << before[i].line << " "
                    << before[i].name << " vs " << after[i].time << " " << after[i].name;
      break;
    }
  }
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].time);
    EXPECT_EQ(after[i].verdict, before[i].verdict);
    EXPECT_EQ(after[i].kind, before[i].kind);
    EXPECT_EQ(after[i].leading, before[i].leading);
    EXPECT_EQ(after[i].bytes.size(), before[i].bytes.size());
  }
  EXPECT_EQ(pbxtrace::Anonymise(copy), copy);
}

TEST(Anonymise, WhatIsKept_IsWhatTheOptionsAsk) {
  const std::string line =
      pbxtrace::FormatTraceLine("12:00:01", RX, pbxsim::BuildFrame(type::kCallRecord, CallData()));
  struct Case {
    pbxtrace::AnonymiseOptions options;
    const char* extension;
    const char* number;
  };
  const Case cases[] = {
      {{}, "999", "999999999"},
      {{.keepExtensions = true}, kExtension, "999999999"},
      {{.keepLast = 3}, "999", "999999635"},
      {{.keepLast = 26}, "999", kCalled},
  };
  for (const Case& c : cases) {
    const Packet p = Decode(pbxtrace::Anonymise(line, c.options)).front();
    EXPECT_EQ(p.extension, c.extension);
    EXPECT_EQ(Number(p), c.number);
    EXPECT_EQ(p.verdict, pbxtrace::Verdict::kWhole);
  }
}

TEST(Anonymise, DumpFiles_AreRewrittenEntryByEntry) {
  const Bytes data = CallData();
  const std::string whole = pbxtrace::FormatDumpEntry("22.12.2026 12:01", data);
  const std::string shortEntry =
      pbxtrace::FormatDumpEntry("22.12.2026 12:02", Bytes(data.begin() + 30, data.end()));
  const std::string junk = "\r\n22.12.2026 12:0x\r\n90 81 72 63 5F junk\r\n";
  const std::string original = whole + shortEntry + junk + whole;
  std::istringstream in(original);
  std::ostringstream out;
  pbxtrace::AnonymiseDump(in, out, {});
  const std::string copy = out.str();
  EXPECT_EQ(copy.size(), original.size());
  for (const std::string& form :
       {std::string("90 81 72 63"), std::string("09 08 17 26"), std::string("53 7F")})
    EXPECT_THAT(copy, Not(HasSubstr(form))) << form;
  std::vector<std::string> seen;
  for (const auto& e : pbxtrace::ParseDump(copy)) {
    seen.push_back(e.problem.empty() ? e.written + " " + std::to_string(e.data.size()) : "junk");
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("22.12.2026 12:01 50", "22.12.2026 12:02 20", "junk",
                                           "22.12.2026 12:01 50"));
  const Packet first = pbxtrace::DumpPacket(pbxtrace::ParseDump(copy).front(), "PACKET.TRC");
  EXPECT_EQ(first.extension, "999");
  EXPECT_EQ(Number(first), "999999999");
}

}  // namespace
}  // namespace pbx::test
