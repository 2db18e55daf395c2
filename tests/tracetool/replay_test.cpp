// SPDX-License-Identifier: Apache-2.0
// A trace recorded in one run, played back against the driver: the same records
// posted and the same answers sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "module/guarded_run.h"
#include "recorded_run.h"
#include "sim/lib/traffic.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"
#include "trace/lib/replay.h"

namespace pbx::test {
namespace {

// The driver's answers (ACK, NACK, ERR) among its writes, in order.
std::vector<std::uint8_t> Answers(const std::vector<std::vector<std::uint8_t>>& written) {
  std::vector<std::uint8_t> answers;
  for (const auto& w : written) {
    if (w.size() < 16) continue;
    const std::uint8_t t = w[14];
    if (t == 0xE5 || t == 0xD9 || t == 0xEB) answers.push_back(t);
  }
  return answers;
}

struct Replayed {
  std::vector<std::string> posted;
  std::vector<std::vector<std::uint8_t>> written;
  pbxtrace::ReplayStats stats;
  std::string divergence;
  int commandsDone = 0;
  bool done = false;
};

// A command the replaying host queues, and when: after this many records were posted.
struct Later {
  size_t afterRecords = 0;
  std::function<void(HostRequest&)> command;
};

struct ReplayHost {
  std::int64_t lateMs = 0;      // the replay runs this long before the driver starts
  std::vector<Later> commands;  // none: the recording's own commands are not queued
  pbxtrace::ReplayOptions options;
};

// As pbxsim --replay plays it.
constexpr pbxtrace::ReplayOptions kPbxsim{.pace = false, .stallMs = 10'000, .idleMs = 500};

// The driver against the replayed trace, from the same start as the recording, with
// the host of the recording.
Replayed Replay(const Recording& rec, std::int64_t maxMs, const ReplayHost& how = {}) {
  std::vector<pbxtrace::TraceLine> lines;
  for (const auto& [path, content] : rec.Traces()) {
    for (auto& l : pbxtrace::ParseTrace(content, path))
      lines.push_back(std::move(l));
  }
  pbxtrace::Replayer replay(pbxtrace::BuildReplay(lines), how.options);
  FakePlatform platform;
  platform.SetNow(2026, 12, 22, 12, 0, 0);
  platform.environment["PBX_HOST_PASSWORD"] = "HOTEL42";
  FakeHost host;
  host.readTimeoutMs = 200;
  host.Settings(5, 5, 1, 1);
  Replayed out;
  host.readByte = [&](std::uint8_t* byte) {
    if (const auto b = replay.ReadByte(platform.nowMs)) {
      *byte = *b;
      return PBX_IO_OK;
    }
    platform.Advance(host.readTimeoutMs);
    return 1;
  };
  host.writeBytes = [&](const std::uint8_t* bytes, std::int32_t count) {
    replay.OnWrite(std::span(bytes, static_cast<size_t>(count)), platform.nowMs);
    return PBX_IO_OK;
  };
  size_t nextCommand = 0;
  host.onCall = [&](const FakeHost::Call& call) {
    if (call.name == "RequestDone") ++out.commandsDone;
    if (!call.name.starts_with("Post")) return;
    out.posted.push_back(call.name + " " + call.args);
    while (nextCommand < how.commands.size() &&
           how.commands[nextCommand].afterRecords <= out.posted.size()) {
      host.Deliver(how.commands[nextCommand++].command);
    }
  };
  // The replay is up before the host: nothing may move until the host's first byte.
  for (const std::int64_t until = platform.nowMs + how.lateMs; platform.nowMs < until;) {
    EXPECT_EQ(replay.ReadByte(platform.nowMs), std::nullopt);
    platform.Advance(5);
  }
  while (nextCommand < how.commands.size() && how.commands[nextCommand].afterRecords == 0)
    host.Deliver(how.commands[nextCommand++].command);
  const std::int64_t start = platform.nowMs;
  // The driver's answer to the last line takes a moment after it was read.
  std::int64_t doneAt = 0;
  host.stop = [&] {
    if (replay.done() && doneAt == 0) doneAt = platform.nowMs;
    return (doneAt != 0 && platform.nowMs - doneAt > 2000) || platform.nowMs - start > maxMs;
  };
  while (!host.stop())
    GuardedRun(&host.block);
  out.written = host.written;
  out.stats = replay.stats();
  out.divergence = replay.divergence();
  out.done = replay.done();
  return out;
}

// The records the host got, in order, without the driver's own clock in them, and
// without the confirmations of commands, whose moment the host chooses.
std::vector<std::string> Records(const std::vector<std::string>& posted) {
  std::vector<std::string> records;
  for (const std::string& p : posted) {
    std::istringstream words(p);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w[0] == "PostWakeup" && (w[1] == "14" || w[1] == "15")) continue;
    if (w[0] == "PostAlarm" || w[0] == "PostClass" || w[0] == "PostWakeup") {
      w.erase(w.begin() + 2, w.begin() + 4);  // the driver's now
    }
    std::string r;
    for (const std::string& x : w)
      r += x + " ";
    records.push_back(r);
  }
  return records;
}

TEST(Replay, ANoisyRun_ReplaysWithTheSameRecordsAndAnswers) {
  const Recording rec = RecordRun(NoisyTraffic({3, 0.03, 2e-4}, 5, 120, 20));
  ASSERT_GT(rec.faults.framesCut + rec.faults.bitsFlipped, 20u);
  ASSERT_GT(rec.posted.size(), 20u);

  const Replayed replayed = Replay(rec, 2 * 3600'000);
  EXPECT_TRUE(replayed.done);
  EXPECT_EQ(replayed.stats.stalls, 0u);
  EXPECT_EQ(replayed.posted, rec.posted);
  EXPECT_EQ(Answers(replayed.written), Answers(rec.written));
}

// A field trace replayed with a host that comes late and queues its commands at other
// moments than the field's host did: the exchange's side answers them when they come, and
// every record reaches the host in the same order.
TEST(Replay, AHostLateWithItsCommandsElsewhere_GetsTheSameRecordsInTheSameOrder) {
  Scenario field = NoisyTraffic({11, 0.03, 2e-4}, 21, 120, 20);
  const auto wakeup = Command("64", "101", "", 6, 30);
  const auto classSet = Command("63", "102", "3");
  const auto close = Command("74", "215");
  field.commands = {wakeup, classSet, close};
  const Recording rec = RecordRun(field);
  ASSERT_GT(rec.faults.framesCut + rec.faults.bitsFlipped, 10u);
  ASSERT_GT(Records(rec.posted).size(), 20u);
  struct Case {
    const char* what;
    ReplayHost host;
    int commandsDone;
  };
  const Case cases[] = {
      {"late, the commands at once",
       {25'000, {{0, wakeup}, {0, classSet}, {0, close}}, kPbxsim},
       3},
      {"late, the commands later", {25'000, {{5, close}, {9, wakeup}, {14, classSet}}, kPbxsim}, 3},
      {"the commands in another order", {0, {{2, classSet}, {2, close}, {3, wakeup}}, kPbxsim}, 3},
      {"no commands at all", {25'000, {}, kPbxsim}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Replayed replayed = Replay(rec, 2 * 3600'000, c.host);
    EXPECT_TRUE(replayed.done);
    EXPECT_EQ(Records(replayed.posted), Records(rec.posted));
    EXPECT_EQ(Answers(replayed.written), Answers(rec.written));
    EXPECT_EQ(replayed.commandsDone, c.commandsDone);
    EXPECT_EQ(replayed.stats.stalls, 0u);
    EXPECT_EQ(replayed.stats.unknownCommands, 0u);
  }
}

// A command the field's host never sent: the replay does not make up an answer, and says
// where the host left the trace.
TEST(Replay, ACommandTheTraceDoesNotHave_IsADivergence) {
  Scenario field;
  field.exchange = ExchangeConfig();
  field.traffic = {CallAt(1, "101", "0123456789", 3), CallAt(2, "102", "014445566", 2)};
  const Recording rec = RecordRun(field);
  const Replayed replayed = Replay(rec, 3600'000, {0, {{1, Command("75", "333")}}, kPbxsim});
  EXPECT_EQ(Records(replayed.posted), Records(rec.posted));
  EXPECT_GE(replayed.stats.unknownCommands, 1u);
  EXPECT_THAT(
      replayed.divergence,
      ::testing::HasSubstr("it sent clear meter 33 3F FF, a command the trace does not have"));
}

}  // namespace
}  // namespace pbx::test
