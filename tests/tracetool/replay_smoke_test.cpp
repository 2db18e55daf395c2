// SPDX-License-Identifier: Apache-2.0
// Smoke test, in real time: pbxsim --replay on a pseudo-terminal plays a trace the
// driver wrote in virtual time to pbxhost, whose driver posts the same calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../host/temp_dir.h"
#include "recorded_run.h"
#include "sim_run.h"

namespace pbx::test {
namespace {

using ::testing::HasSubstr;

std::string ReadAll(FILE* pipe) {
  std::string text;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    text += buffer;
  return text;
}

TEST(ReplaySmoke, ARecordedTrace_GivesPbxhostTheSameCalls) {
  Scenario s;
  s.exchange = ExchangeConfig();
  s.traffic = {CallAt(0, "101", "0123456789", 3), CallAt(0, "205", "014445566", 12)};
  s.minMs = 5'000;
  const Recording rec = RecordRun(s);
  host::test::TempDir dir;
  const std::string trace = dir.File("20261222-COM1.trace");
  std::ofstream(trace, std::ios::binary) << rec.Traces().front().second;

  setenv("PBX_HOST_PASSWORD", kPassword, 1);
  FILE* sim =
      popen((std::string(PBXSIM_PATH) + " --replay " + trace + " --seconds 30").c_str(), "r");
  ASSERT_NE(sim, nullptr);
  std::string device;
  char line[512];
  while (device.empty() && fgets(line, sizeof line, sim) != nullptr) {
    const std::string text = line;
    const size_t at = text.find("--device ");
    if (at != std::string::npos) device = text.substr(at + 9, text.find('\n') - at - 9);
  }
  ASSERT_FALSE(device.empty());
  const std::string db = dir.File("replay.db");
  const std::string host = PBXHOST_PATH;
  // The run ends by SIGINT after a while; the driver then ends the link.
  const int run = std::system(
      ("timeout -s INT 9 " + host + " --db " + db + " run --device " + device + " >/dev/null")
          .c_str());
  EXPECT_NE(run, -1);
  const std::string simOut = ReadAll(sim);
  pclose(sim);
  EXPECT_THAT(simOut, HasSubstr("lines sent without their frames 0"));

  FILE* calls = popen((host + " --db " + db + " calls --format csv").c_str(), "r");
  ASSERT_NE(calls, nullptr);
  const std::string table = ReadAll(calls);
  pclose(calls);
  EXPECT_THAT(table, HasSubstr("101"));
  EXPECT_THAT(table, HasSubstr("0123456789"));
  EXPECT_THAT(table, HasSubstr("014445566"));
}

}  // namespace
}  // namespace pbx::test
