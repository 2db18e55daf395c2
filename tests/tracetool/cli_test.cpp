// SPDX-License-Identifier: Apache-2.0
// The pbxtrace program on files the driver wrote: its filters, outputs and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "frame/frame.h"
#include "trace/lib/trace_file.h"

#include "../host/temp_dir.h"
#include "recorded_run.h"

namespace pbx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Result {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;
};

// env: "NAME=value " put before the program.
Result Pbxtrace(const std::string& args, const std::string& env = "") {
  Result r;
  FILE* pipe = popen((env + PBXTRACE_PATH + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    r.text += buffer;
  r.status = pclose(pipe);
  std::istringstream in(r.text);
  for (std::string line; std::getline(in, line);)
    r.lines.push_back(line);
  return r;
}

class Cli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new host::test::TempDir;
    Scenario s;
    s.exchange = ExchangeConfig();
    s.traffic = {CallAt(1, "101", "0123456789", 3), CallAt(2, "102", "0038612345678", 61)};
    s.commands = {Command("64", "102", "", 7, 15)};
    // A frame whose checksum is wrong: ERR, and a new run.
    s.whenIdle = {{0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x12, 0x04, 0x00, 0xFB, 0xFF, 0x01,
                   0x01, 0xE5, 0xE6}};
    s.minMs = 3 * 60'000;
    const Recording rec = RecordRun(s);
    for (const auto& [path, content] : rec.files) {
      const std::string name = path.substr(path.find_last_of('/') + 1);
      std::ofstream(dir_->File(name), std::ios::binary) << content;
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Trace() { return dir_->File("20261222-COM1.trace"); }
  static std::string Dump() { return dir_->File("PACKET.TRC"); }

  static host::test::TempDir* dir_;
};

host::test::TempDir* Cli::dir_ = nullptr;

TEST_F(Cli, Decode_ChoosesAndWritesWhatItIsAsked) {
  struct Case {
    std::string args;
    const char* everyLine;  // every line of the output holds it
    const char* someLine;   // one line at least holds it
  };
  const Case cases[] = {
      {"decode " + Trace() + " --no-color", "", "password=**********"},
      {"decode " + Trace() + " --type call-record", "call record", "number=0038612345678"},
      {"decode " + Trace() + " --type login,clock", "12:0", "clock setting"},
      {"decode " + Trace() + " --extension 102", "extension=102", "wake-up=07:15"},
      {"decode " + Trace() + " --from 12:01 --to 12:01:59", "12:01:", "call record"},
      {"decode " + Trace() + " --errors", "12:0", "checksum E6, sum E5"},
      {"decode " + Trace() + " --type call-record --format csv", ",", "call-record"},
      {"decode " + Trace() + " --type ack --format json", "", "\"kind\": \"ack\""},
      {"summary " + Trace(), "", "bad frames received   1  (checksum 1)"},
      {"summary " + Trace() + " --format json", "", "\"link_starts\": 2"},
      {"dump " + Dump() + " --extension 101", "call record", "pulses=9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Pbxtrace(c.args);
    EXPECT_EQ(r.status, 0) << r.text;
    ASSERT_FALSE(r.lines.empty());
    for (const std::string& line : r.lines)
      EXPECT_THAT(line, HasSubstr(c.everyLine));
    EXPECT_THAT(r.text, HasSubstr(c.someLine));
    EXPECT_THAT(r.text, Not(HasSubstr("\033[")));  // no colours into a pipe
  }
}

TEST_F(Cli, BadArguments_AreRefusedWithTheirValue) {
  const std::string cases[] = {
      "decode " + Trace() + " --type nonsense",
      "decode " + Trace() + " --from 25:00",
      "decode " + Trace() + " --format xml",
      "decode /nonexistent/20261222-COM1.trace",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    const Result r = Pbxtrace(args);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.text.empty());
  }
}

int ExitCode(const Result& r) {
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

std::string Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Cli, AFileThatIsNotWhatTheCommandReads_IsRefusedInOneLine) {
  std::string random;
  for (int i = 0; i < 3000; ++i)
    random += static_cast<char>((i * 7919 + 13) % 256);
  const std::string empty = Write(dir_->File("empty.trace"), "");
  const std::string noise = Write(dir_->File("random.bin"), random);
  const std::string text = Write(dir_->File("notes.txt"), "# Notes\r\nnothing here\r\n");
  struct Case {
    std::string args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"summary " + empty, 65, "is not a trace: it is empty"},
      {"summary " + noise, 65, "is not a trace: it is binary data"},
      {"summary " + std::string(PBXTRACE_PATH), 65, "is not a trace: it is an ELF program"},
      {"decode " + Dump(), 65,
       "it is a dump file (PACKET.TRC, PACKET.LONG, PACKET.BAD): "
       "pbxtrace dump reads it"},
      {"dump " + Trace(), 65,
       "is not a dump file (PACKET.TRC, PACKET.LONG, PACKET.BAD): it is "
       "a trace: pbxtrace decode or summary reads it"},
      {"anonymise " + text + " " + dir_->File("out"), 65,
       "is neither a trace nor a dump file: it is text, but no line of it is a trace line"},
      {"anonymise " + noise + " " + dir_->File("out"), 65, "it is binary data"},
      {"anonymise " + Trace() + " " + Trace(), 64, "itself: give another file to write"},
      {"summary /nonexistent/20261222-COM1.trace", 66, "no such file"},
      {"pcap " + dir_->path() + " " + dir_->File("x.pcap"), 66, "a directory, not a file"},
      {"summary " + Trace() + " --bogus", 64, "--bogus"},
      {"summary " + Trace() + " --date 2026-13-01", 64, "a date YYYY-MM-DD"},
      {"pcap " + Trace() + " " + dir_->File("x.pcap") + " --tz Nowhere/Else", 64,
       "no time zone 'Nowhere/Else'"},
      {"anonymise " + Trace() + " " + dir_->File("out") + " --keep-last 40", 64, "--keep-last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Pbxtrace(c.args);
    EXPECT_EQ(ExitCode(r), c.code) << r.text;
    EXPECT_THAT(r.text, HasSubstr(c.says));
    if (c.code != 64) {
      EXPECT_EQ(r.lines.size(), 1u) << r.text;
    }
  }
  EXPECT_FALSE(std::ifstream(dir_->File("out")).good());  // nothing written when refused
  const Result version = Pbxtrace("--version");
  EXPECT_EQ(ExitCode(version), 0);
  EXPECT_THAT(version.text, ::testing::StartsWith("pbxtrace "));
  EXPECT_THAT(Pbxtrace("--help").text, HasSubstr("Exit codes: 0 done; 64"));
}

TEST_F(Cli, ATraceNotNamedForItsDay_IsDatedByItsClockSettingsOrByDate) {
  const std::string renamed = Write(dir_->File("from-the-field.trace"), Read(Trace()));
  const std::string sent = dir_->File("sent.trace");
  ASSERT_EQ(ExitCode(Pbxtrace("anonymise " + Trace() + " " + sent)), 0);
  struct Case {
    std::string args;
    const char* from;
  };
  const Case cases[] = {
      {"summary " + Trace(), "from                  2026-12-22 12:00:00 to 2026-12-22 12:10:00"},
      {"summary " + renamed, "2026-12-22 12:00:00 to 2026-12-22 12:10:00"},
      {"summary " + renamed, "(the date from its clock settings)"},
      {"summary " + sent, "(the date from its clock settings)"},
      {"summary " + renamed + " --date 2026-11-30", "from                  2026-11-30 12:00:00"},
      {"summary " + Trace() + " --date 2026-11-30", "from                  2026-12-22 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Pbxtrace(c.args);
    EXPECT_EQ(ExitCode(r), 0) << r.text;
    EXPECT_THAT(r.text, HasSubstr(c.from));
  }
}

// The first packet's time (microseconds since the epoch) and the section's comment of a
// pcapng file.
struct Capture {
  std::string comment;
  std::vector<std::uint64_t> times;
};

Capture ReadPcapng(const std::string& path) {
  const std::string b = Read(path);
  auto u32 = [&](size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  };
  Capture c;
  for (size_t at = 0; at + 12 <= b.size();) {
    const std::uint32_t type = u32(at);
    const std::uint32_t length = u32(at + 4);
    if (length < 12 || at + length > b.size()) break;
    if (type == 0x0A0D0D0A && b.substr(at + 24, 2) == std::string("\x01\x00", 2)) {
      c.comment = b.substr(at + 28, u32(at + 26) & 0xFFFF);
    }
    if (type == 6) c.times.push_back(std::uint64_t{u32(at + 12)} << 32 | u32(at + 16));
    at += length;
  }
  return c;
}

TEST_F(Cli, Pcap_TimesAreTheTracesLocalTimesThroughAZone) {
  if (!std::ifstream("/usr/share/zoneinfo/Europe/Zagreb").good()) {
    GTEST_SKIP() << "no zone database (Debian's tzdata; ./pbx.sh installs it)";
  }
  const std::string summer =
      Write(dir_->File("20260715-COM1.trace"),
            pbxtrace::FormatTraceLine("12:00:00", pbxtrace::Direction::kTransmitted,
                                      pbxsim::BuildFrame(pbxsim::type::kAck, {})));
  struct Case {
    std::string trace;
    std::string zone;  // empty: TZ for the program
    std::uint64_t first;
    const char* comment;
  };
  constexpr std::uint64_t k20261222 = 1'797'897'600;  // 2026-12-22 00:00 UTC
  constexpr std::uint64_t k20260715 = 1'784'073'600;
  const Case cases[] = {
      {Trace(), "--tz Europe/Zagreb", k20261222 + 11 * 3600, "Europe/Zagreb (CET, UTC+01:00)"},
      {summer, "--tz Europe/Zagreb", k20260715 + 10 * 3600, "Europe/Zagreb (CEST, UTC+02:00)"},
      {summer, "--tz UTC", k20260715 + 12 * 3600, "UTC (UTC, UTC+00:00)"},
      {summer, "", k20260715 + 10 * 3600, "Europe/Zagreb (CEST, UTC+02:00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace + " " + c.zone);
    const std::string pcap = dir_->File("zone.pcap");
    const Result r = Pbxtrace("pcap " + c.trace + " " + pcap + " " + c.zone,
                              c.zone.empty() ? "TZ=Europe/Zagreb " : "");
    ASSERT_EQ(ExitCode(r), 0) << r.text;
    const Capture capture = ReadPcapng(pcap);
    ASSERT_FALSE(capture.times.empty());
    EXPECT_EQ(capture.times.front() / 1'000'000 / 60, c.first / 60);
    EXPECT_THAT(capture.comment, HasSubstr(c.comment));
  }
}

TEST_F(Cli, Pcap_IsReadByTsharkWithTheDissector) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (./pbx.sh installs it with apt-get)";
  }
  const std::string pcap = dir_->File("trace.pcap");
  ASSERT_EQ(Pbxtrace("pcap " + Trace() + " " + pcap).status, 0);
  const std::string tshark =
      "tshark -X lua_script:" + std::string(PBX_LUA_DISSECTOR) + " -r " + pcap +
      " -Y 'pbx.type == 0x01 || pbx.type == 0xfd || pbx.verdict != \"whole\"'" +
      " -T fields -E separator=, -e pbx.direction -e pbx.type " +
      "-e pbx.extension -e pbx.number -e pbx.pulses -e pbx.verdict 2>&1";
  FILE* pipe = popen(tshark.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_THAT(out, HasSubstr("1,0x01,101,0123456789,9,whole\n"));
  EXPECT_THAT(out, HasSubstr("1,0x01,102,0038612345678,183,whole\n"));
  EXPECT_THAT(out, HasSubstr("2,0xfd,,,,masked in the trace\n"));
  EXPECT_THAT(out, HasSubstr("1,0xe5,,,,checksum\n"));
  EXPECT_THAT(out, Not(HasSubstr("Lua: Error")));
}

}  // namespace
}  // namespace pbx::test
