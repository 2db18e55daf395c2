// SPDX-License-Identifier: Apache-2.0
// The dump files the driver wrote, read back as call records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/frame.h"
#include "recorded_run.h"
#include "trace/lib/dump_file.h"

namespace pbx::test {
namespace {

using pbxtrace::Packet;
using ::testing::ElementsAre;

std::string Field(const Packet& p, const std::string& name) {
  for (const auto& f : p.fields)
    if (f.name == name) return f.value;
  return "?";
}

const Recording& ThreeCalls() {
  static const Recording rec = [] {
    Scenario s;
    s.exchange = ExchangeConfig();
    s.traffic = {CallAt(1, "101", "0123456789", 3), CallAt(2, "102", "0038612345678", 61),
                 CallAt(3, "103", "", 0)};
    return RecordRun(s);
  }();
  return rec;
}

TEST(Dump, TheDriversDumpFiles_DecodeAsTheRecordsTheTraceHolds) {
  const Recording& rec = ThreeCalls();
  const std::string trc = rec.File("PACKET.TRC");
  ASSERT_EQ(trc.size(), 3 * pbxtrace::kDumpEntrySize);
  const auto entries = pbxtrace::ParseDump(trc);
  const std::vector<Packet> calls = pbxtrace::DumpPackets(entries, "PACKET.TRC");
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> seen;
  for (const Packet& p : calls)
    seen.push_back(p.extension + " " + Field(p, "number") + " " + Field(p, "duration"));
  EXPECT_THAT(
      seen, ElementsAre("101 0123456789 00:03:07", "102 0038612345678 01:01:07", "103  00:00:07"));
  EXPECT_EQ(calls[0].time, "22.12.2026 12:01");  // when the entry was written
  // The same 50 bytes as the record in the trace.
  std::vector<std::vector<std::uint8_t>> traced;
  for (const Packet& p : rec.Packets())
    if (p.kind == "call-record") traced.push_back(p.data);
  ASSERT_EQ(traced.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(entries[i].data, traced[i]);

  const auto longCalls = pbxtrace::DumpPackets(pbxtrace::ParseDump(rec.File("PACKET.LONG")), "L");
  ASSERT_EQ(longCalls.size(), 1u);
  EXPECT_EQ(longCalls[0].extension, "102");
}

TEST(Dump, DamagedFiles_AreReadAroundTheDamage) {
  const auto call = pbxtrace::ParseDump(ThreeCalls().File("PACKET.TRC"))[0].data;
  const std::string entry = pbxtrace::FormatDumpEntry("22.12.2026 12:01", call);
  struct Case {
    const char* what;
    std::string content;
    std::vector<bool> readable;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one entry", entry, {true}},
      {"the last entry cut short", entry + entry.substr(0, 100), {true, false}},
      {"bytes between two entries", entry + "xx" + entry, {true, false, true}},
      {"a lower-case digit", entry.substr(0, 20) + "a" + entry.substr(21) + entry, {false, true}},
      {"no date", "\r\n" + std::string(16, ' ') + entry.substr(18), {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bool> readable;
    for (const auto& e : pbxtrace::ParseDump(c.content))
      readable.push_back(e.problem.empty() && e.data.size() == pbxtrace::kDumpDataBytes);
    EXPECT_EQ(readable, c.readable);
  }
}

// The driver keeps a record it refused for its length, sent again, in PACKET.BAD as the
// bytes it has: an entry shorter than 172 bytes, of a type the file does not say.
TEST(Dump, ShortEntriesOfPacketBad_AreReadAndSaidToBeShort) {
  Scenario s;
  s.exchange = ExchangeConfig();
  const std::vector<std::uint8_t> alarm = {0x16, 0x0C, 0xEA, 0x07, 0x0C};
  const std::vector<std::uint8_t> call(30, 0x21);
  for (const auto* data : {&alarm, &alarm, &call, &call}) {
    const std::uint8_t type = data == &alarm ? 0x06 : 0x01;
    s.whenIdle.push_back(pbxsim::BuildFrame(type, *data));
  }
  const Recording rec = RecordRun(s);
  const std::string bad = rec.File("PACKET.BAD");
  ASSERT_EQ(bad.size(), (22 + 3 * 5) + (22 + 3 * 30));  // 22 + 3n bytes an entry
  std::vector<std::string> seen;
  for (const auto& e : pbxtrace::ParseDump(bad)) {
    const Packet p = pbxtrace::DumpPacket(e, "PACKET.BAD");
    seen.push_back(p.kind + " " + std::to_string(e.data.size()) + " " + p.note);
  }
  EXPECT_THAT(seen, ElementsAre("short-record 5 short entry: 5 of 50 bytes, a record shorter "
                                "than its layout",
                                "short-record 30 short entry: 30 of 50 bytes, a record shorter "
                                "than its layout"));
}

TEST(Dump, ShortAndTornEntries_AreToldApart) {
  const auto call = pbxtrace::ParseDump(ThreeCalls().File("PACKET.TRC"))[0].data;
  const std::string whole = pbxtrace::FormatDumpEntry("22.12.2026 12:01", call);
  const std::vector<std::uint8_t> few(call.begin(), call.begin() + 4);
  const std::string shortEntry = pbxtrace::FormatDumpEntry("22.12.2026 12:02", few);
  // An entry whose write stopped after four bytes: its CR LF is the next entry's.
  const std::string torn = shortEntry.substr(0, shortEntry.size() - 2);
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> entries;  // bytes of each, or what is wrong
  };
  const Case cases[] = {
      {"short, then whole", shortEntry + whole, {"4", "50"}},
      {"short at the end", whole + shortEntry, {"50", "4"}},
      {"no bytes at all", pbxtrace::FormatDumpEntry("22.12.2026 12:03", {}) + whole, {"0", "50"}},
      {"torn, then whole", torn + whole, {"32 bytes that are no entry", "50"}},
      {"51 bytes", whole.substr(0, whole.size() - 2) + "00 \r\n", {"175 bytes that are no entry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> entries;
    for (const auto& e : pbxtrace::ParseDump(c.content))
      entries.push_back(e.problem.empty() ? std::to_string(e.data.size()) : e.problem);
    EXPECT_EQ(entries, c.entries);
  }
}

}  // namespace
}  // namespace pbx::test
