// SPDX-License-Identifier: Apache-2.0
// Smoke test, in real time: pbxsim --replay on a pseudo-terminal plays a trace the
// driver wrote in virtual time to pbxhost, whose driver posts the same calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

// pbxsim --replay with these options, and the device it serves (empty when none came).
struct Sim {
  FILE* out = nullptr;
  std::string device;
};

Sim StartReplay(const std::string& trace, const std::string& options) {
  setenv("PBX_HOST_PASSWORD", kPassword, 1);
  Sim sim;
  sim.out = popen((std::string(PBXSIM_PATH) + " --replay " + trace + " " + options).c_str(), "r");
  char line[512];
  while (sim.out != nullptr && sim.device.empty() && fgets(line, sizeof line, sim.out) != nullptr) {
    const std::string text = line;
    const size_t at = text.find("--device ");
    if (at != std::string::npos) sim.device = text.substr(at + 9, text.find('\n') - at - 9);
  }
  return sim;
}

// What `pbxhost --db DB <command>` prints.
std::string Host(const std::string& db, const std::string& command) {
  FILE* pipe = popen((std::string(PBXHOST_PATH) + " --db " + db + " " + command).c_str(), "r");
  if (pipe == nullptr) return "";
  const std::string text = ReadAll(pipe);
  pclose(pipe);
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

  const Sim sim = StartReplay(trace, "--seconds 30");
  ASSERT_NE(sim.out, nullptr);
  ASSERT_FALSE(sim.device.empty());
  const std::string db = dir.File("replay.db");
  const std::string host = PBXHOST_PATH;
  // The run ends by SIGINT after a while; the driver then ends the link. Its locks are the
  // test's own: a pseudo-terminal's name is given out again once it is closed, and another
  // test's pbxhost still waiting for its device may hold the lock of that name.
  const int run = std::system(("timeout -s INT 9 " + host + " --db " + db + " run --lock-dir " +
                               dir.path() + " --device " + sim.device + " >/dev/null")
                                  .c_str());
  EXPECT_NE(run, -1);
  const std::string simOut = ReadAll(sim.out);
  pclose(sim.out);
  EXPECT_THAT(simOut, HasSubstr("lines sent without their frames 0"));

  const std::string table = Host(db, "calls --format csv");
  EXPECT_THAT(table, HasSubstr("101"));
  EXPECT_THAT(table, HasSubstr("0123456789"));
  EXPECT_THAT(table, HasSubstr("014445566"));
}

// The replay's own clock starts with the host's first byte: a host attached later than
// the replay's stall time, whose wake-up is queued while it runs (the field's host had it
// queued before its run), gets the trace's calls, its command answered, and no line of
// the trace goes out without the frames that came before it.
TEST(ReplaySmoke, AHostLateWithACommandElsewhere_StaysWithTheTrace) {
  Scenario s;
  s.exchange = ExchangeConfig();
  s.traffic = {CallAt(0, "101", "0123456789", 3), CallAt(0, "205", "014445566", 12)};
  s.commands = {Command("64", "101", "", 6, 30)};
  s.minMs = 12'000;
  const Recording rec = RecordRun(s);
  host::test::TempDir dir;
  const std::string trace = dir.File("20261222-COM1.trace");
  std::ofstream(trace, std::ios::binary) << rec.Traces().front().second;

  const Sim sim = StartReplay(trace, "--replay-stall 5 --stop-at-divergence --seconds 45");
  ASSERT_NE(sim.out, nullptr);
  ASSERT_FALSE(sim.device.empty());
  std::this_thread::sleep_for(std::chrono::seconds(6));  // longer than the stall time

  const std::string db = dir.File("replay.db");
  const std::string host = PBXHOST_PATH;
  std::thread run([&] {
    EXPECT_NE(std::system(("timeout -s INT 15 " + host + " --db " + db + " run --lock-dir " +
                           dir.path() + " --device " + sim.device + " >/dev/null 2>&1")
                              .c_str()),
              -1);
  });
  // Queued once the run has made its database and logged in: later than in the field.
  struct stat st {};
  for (int i = 0; i < 50 && stat(db.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const int queued = std::system((host + " --db " + db + " wakeup 101 06:30 >/dev/null").c_str());
  run.join();
  const std::string simOut = ReadAll(sim.out);
  pclose(sim.out);
  EXPECT_EQ(queued, 0);
  EXPECT_THAT(simOut, HasSubstr("lines sent without their frames 0"));
  EXPECT_THAT(simOut, HasSubstr("commands the trace does not have 0"));
  EXPECT_THAT(simOut, ::testing::Not(HasSubstr("left the trace"))) << simOut;

  const std::string table = Host(db, "calls --format csv");
  EXPECT_THAT(table, HasSubstr("0123456789"));
  EXPECT_THAT(table, HasSubstr("014445566"));
  const std::string commands = Host(db, "events");
  EXPECT_THAT(commands, HasSubstr("code 64 at 06:30 on")) << commands;
  EXPECT_THAT(commands, HasSubstr(": done")) << commands;
}

}  // namespace
}  // namespace pbx::test
