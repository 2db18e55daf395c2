// SPDX-License-Identifier: Apache-2.0
// The pbxtrace program on files the driver wrote: its filters, outputs and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

Result Pbxtrace(const std::string& args) {
  Result r;
  FILE* pipe = popen((std::string(PBXTRACE_PATH) + " " + args + " 2>&1").c_str(), "r");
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
