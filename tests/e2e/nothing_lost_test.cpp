// SPDX-License-Identifier: Apache-2.0
// Nothing the exchange hands over is lost or withheld: a drain interrupted in every
// way a run can end, records the driver cannot read, a clock set back, and two
// ports in one process sharing the dump file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "module/guarded_run.h"
#include "sim/lib/records.h"
#include "sim_run.h"
#include "support/file_checks.h"

namespace pbx::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr int kBacklog = 60;

std::string Called(int i) {
  return "0915550" + std::to_string(1000 + i);
}

// A run on a line where a request can cross a record, as over a pseudo-terminal.
struct EagerRun : SimRun {
  EagerRun() { line.eager = true; }
};

void HoldBacklog(SimRun& run, int count) {
  for (int i = 0; i < count; ++i) {
    run.exchange.Hold(CallAt("101", Called(i), 2, run.platform.nowMs - kMinute));
  }
}

std::uint64_t Posted(const SimRun& run) {
  return run.host.callRecords.size();
}

// Every called number once: nothing posted twice, nothing missing.
std::multiset<std::string> CalledNumbers(const SimRun& run) {
  std::multiset<std::string> out;
  for (const auto& c : run.host.callRecords)
    out.insert(c.calledNumber);
  return out;
}

// --- A drain, interrupted -----------------------------------------------------

struct Interruption {
  const char* name;
  // Brings the interruption about once a third of the backlog is in.
  std::function<void(SimRun&)> start;
};
// The row's name, not its bytes, in test names and failures.
void PrintTo(const Interruption& row, std::ostream* out) {
  *out << row.name;
}

class InterruptedDrain : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedDrain, RecordsPostedEqualRecordsTheExchangeCountsAcknowledged) {
  EagerRun run;
  HoldBacklog(run, kBacklog);
  run.RunUntil([&] { return run.exchange.stats().recordsAcked >= kBacklog / 3; }, 2 * kMinute);
  GetParam().start(run);
  EXPECT_EQ(Posted(run), run.exchange.stats().recordsAcked);

  // Whatever the interruption, a new run takes the rest, each record once.
  run.RunUntil([&] { return run.exchange.held().empty(); }, 5 * kMinute);
  EXPECT_EQ(Posted(run), run.exchange.stats().recordsAcked);
  std::multiset<std::string> expected;
  for (int i = 0; i < kBacklog; ++i)
    expected.insert(Called(i));
  EXPECT_EQ(CalledNumbers(run), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InterruptedDrain,
    ::testing::Values(
        Interruption{"stop", [](SimRun&) {}},
        Interruption{"bad_frame",
                     [](SimRun& run) {
                       for (const auto b : Bytes("ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E6"))
                         run.injected.push_back(b);
                       EXPECT_EQ(run.RunUntil([] { return false; }, kMinute), PBX_RUN_ENDED);
                       EXPECT_THAT(run.host.logLines,
                                   Contains("Primljen je neispravan paket (CRC)"));
                     }},
        Interruption{"host_command",
                     [](SimRun& run) {
                       // A command sent in the middle of the stream: the exchange answers
                       // it between two records, and the stream goes on behind its ACK.
                       const auto& stats = run.exchange.stats();
                       const std::uint64_t acked = stats.recordsAcked;
                       std::uint64_t copies = 0;  // once the new run streams again
                       bool delivered = false;
                       std::int64_t doneAt = -1;
                       run.RunUntil(
                           [&] {
                             if (!delivered && stats.recordsAcked >= acked + 5) {
                               delivered = true;
                               copies = stats.duplicateSends;
                               run.host.Deliver([](HostRequest& slot) {
                                 std::strcpy(slot.code, "74");
                                 std::strcpy(slot.extension, "305");
                                 slot.awaitingReply = 1;
                                 slot.retryCount = 0;
                               });
                             }
                             if (doneAt < 0 && run.Count("RequestDone") > 0) doneAt = run.Elapsed();
                             return doneAt >= 0 && run.Elapsed() > doneAt + 5 * kSecond;
                           },
                           kMinute);
                       EXPECT_EQ(run.exchange.closedPhones().count("305"), 1u);
                       EXPECT_EQ(stats.duplicateSends, copies);
                     }},
        Interruption{
            "port_check",
            [](SimRun& run) {
              run.exchange.Silence(40 * kSecond);
              run.RunUntil([&] { return run.exchange.stats().linkStarts >= 2; }, 3 * kMinute);
              EXPECT_THAT(run.host.logLines, Contains("Komunikacijski port je ispravan !"));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drain, SendsNoCollectRequestIntoTheStream) {
  EagerRun run;
  HoldBacklog(run, kBacklog);
  run.RunUntil([&] { return run.exchange.held().empty(); }, 2 * kMinute);
  EXPECT_EQ(Posted(run), std::uint64_t{kBacklog});
  // A poll that crosses a record makes the exchange send it again.
  EXPECT_EQ(run.exchange.stats().duplicateSends, 0u);
  EXPECT_THAT(run.host.logLines, Not(Contains("Primljen je dupli paket")));
  // The first poll starts the stream; the records come one per ACK.
  EXPECT_EQ(run.exchange.stats().framesReceived[0x21], 1u);
}

// --- Records the driver cannot read -------------------------------------------

pbxsim::Record ShortAlarm() {
  pbxsim::Record r;
  r.type = 0x06;
  r.data = {0x13, 0x0C, 0xE8, 0x07, 0x05};
  return r;
}

pbxsim::Record CallWithMonth13(std::int64_t atMs) {
  pbxsim::Record r = CallAt("102", "0911111111", 2, atMs);
  r.data[1] = 13;
  return r;
}

struct Unreadable {
  const char* name;
  pbxsim::Record (*make)(std::int64_t atMs);
  const char* kept;  // the line that says it was taken into PACKET.BAD
};
void PrintTo(const Unreadable& row, std::ostream* out) {
  *out << row.name;
}

class UnreadableRecord : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableRecord, IsRefusedOnceThenKeptInPacketBadAndTheQueueMovesOn) {
  EagerRun run;
  const pbxsim::Record bad = GetParam().make(run.platform.nowMs - kMinute);
  run.exchange.Hold(bad);
  HoldBacklog(run, 3);
  run.RunUntil([&] { return run.LinkReady(); }, kMinute);
  const std::int64_t ready = run.Elapsed();
  run.RunUntil([&] { return run.exchange.held().empty(); }, 10 * kMinute);

  EXPECT_EQ(run.exchange.stats().nacksReceived, 1u);
  EXPECT_EQ(Posted(run), 3u);
  EXPECT_LT(run.Elapsed() - ready, 10 * kSecond);
  EXPECT_THAT(run.host.logLines, Contains(GetParam().kept));
  // One entry of the dump format, byte for byte the record's data.
  const std::string kept = run.platform.File("PACKET.BAD");
  const std::string data = Hex(bad.data) + " \r\n";
  ASSERT_EQ(kept.size(), 2 + 16 + 2 + data.size()) << kept;
  EXPECT_EQ(kept.substr(0, 2), "\r\n");
  EXPECT_EQ(kept[4], '.');
  EXPECT_EQ(kept[7], '.');
  EXPECT_EQ(kept[15], ':');
  EXPECT_EQ(kept.substr(18, 2), "\r\n");
  EXPECT_EQ(kept.substr(20), data);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableRecord,
    ::testing::Values(
        Unreadable{"short_alarm", [](std::int64_t) { return ShortAlarm(); },
                   "Ponovno primljen odbijeni paket (cmd=06): potvrđen bez obrade i spremljen u "
                   "PACKET.BAD"},
        Unreadable{"call_with_impossible_date", CallWithMonth13,
                   "Ponovno primljen odbijeni paket (cmd=01): potvrđen bez obrade i spremljen u "
                   "PACKET.BAD"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A clock set back ---------------------------------------------------------

TEST(ClockSetBack, NextPollWithinTwoSecondsAndTheClockIsSetAtOnce) {
  EagerRun run;
  run.journalLimit = 2000;
  std::int64_t stepped = -1;
  std::uint64_t polls = 0;
  std::uint64_t clocks = 0;
  std::int64_t pollAfter = -1;
  std::int64_t clockAfter = -1;
  const auto& stats = run.exchange.stats();
  run.RunUntil(
      [&] {
        const std::int64_t now = run.platform.nowMs;
        if (stepped < 0) {
          if (!run.LinkReady() || run.Elapsed() < 10 * kSecond) return false;
          polls = stats.framesReceived[0x21];
          clocks = stats.framesReceived[0x31];
          run.platform.nowMs -= 60 * kMinute;  // the end of summer time, mid-run
          stepped = run.platform.nowMs;
          return false;
        }
        if (pollAfter < 0 && stats.framesReceived[0x21] > polls) pollAfter = now - stepped;
        if (clockAfter < 0 && stats.framesReceived[0x31] > clocks) clockAfter = now - stepped;
        return now - stepped >= 30 * kMinute;
      },
      2 * 60 * kMinute);
  ASSERT_GE(stepped, 0);
  EXPECT_GE(pollAfter, 0);
  EXPECT_LE(pollAfter, 2 * kSecond);
  EXPECT_GE(clockAfter, 0);
  EXPECT_LE(clockAfter, 2 * kSecond);
  // Once set, the clock timer counts from that setting again: none more in 30
  // minutes.
  EXPECT_EQ(stats.framesReceived[0x31], clocks + 1);
}

// --- Two ports in one process -------------------------------------------------

// One port's host and exchange, run on a thread with its own virtual clock.
struct Port {
  explicit Port(int number, std::int64_t startMs)
      : exchange(DefaultExchangeConfig(), [] { return FakePlatform::Clock(); }), startMs(startMs) {
    host.Settings(/*maxRetries=*/5, /*responseTimeout=*/5, /*hostRequestsEnabled=*/1, number);
    host.readTimeoutMs = 200;
    line.eager = true;
    host.readByte = [this](std::uint8_t* byte) { return line.Read(host.readTimeoutMs, byte); };
    host.writeBytes = [this](const std::uint8_t* bytes, std::int32_t count) {
      line.Write(std::span(bytes, static_cast<std::size_t>(count)));
      return PBX_IO_OK;
    };
  }

  void Run(std::int64_t durationMs) {
    const ThreadClock clock(startMs);
    const std::int64_t deadline = startMs + durationMs;
    host.stop = [&clock, deadline] { return clock.nowMs >= deadline; };
    GuardedRun(&host.block);
  }

  FakeHost host;
  pbxsim::Exchange exchange;
  SimLine line{exchange};
  std::int64_t startMs;
};

TEST(TwoPorts, ShareTheDumpFileWithoutTearingAndEachPollsOnceASecond) {
  FakePlatform platform;
  platform.environment["PBX_HOST_PASSWORD"] = kPassword;
  const std::int64_t start = platform.nowMs;
  Port ports[] = {Port(1, start), Port(2, start)};
  for (Port& p : ports) {
    for (int i = 0; i < 20; ++i) {
      p.exchange.Hold(CallAt(std::to_string(100 + p.host.block.portNumber), Called(i), 1, start));
    }
    for (int i = 0; i < 20; ++i) {
      p.line.traffic.push_back(CallAt("201", Called(100 + i), 1, start + (i + 1) * 1500));
    }
  }
  constexpr std::int64_t kRunMs = 2 * kMinute;
  std::thread first([&] { ports[0].Run(kRunMs); });
  std::thread second([&] { ports[1].Run(kRunMs); });
  first.join();
  second.join();

  std::size_t posted = 0;
  for (Port& p : ports) {
    posted += p.host.callRecords.size();
    EXPECT_EQ(p.host.callRecords.size(), 40u);
    EXPECT_EQ(p.exchange.stats().recordsAcked, 40u);
    // Polls: about one a second, less those a stream made unnecessary.
    EXPECT_GE(p.exchange.stats().framesReceived[0x21], 80u);
    EXPECT_LE(p.exchange.stats().framesReceived[0x21], 121u);
  }
  const FileShape dump = CheckDumpFile(platform.File("PACKET.TRC"));
  EXPECT_TRUE(dump.ok()) << dump.error;
  EXPECT_EQ(dump.cut, 0);
  EXPECT_EQ(static_cast<std::size_t>(dump.whole), posted);
  // Each port's trace has a line for every frame it wrote.
  for (Port& p : ports) {
    const std::string name =
        "/opt/hotel/20261222-COM" + std::to_string(p.host.block.portNumber) + ".trace";
    const std::string trace = platform.File(name);
    const FileShape shape = CheckTraceFile(trace);
    EXPECT_TRUE(shape.ok()) << shape.error;
    EXPECT_EQ(shape.cut, 0);
    std::size_t lines = 0;
    for (std::size_t at = trace.find(" TX: "); at != std::string::npos;
         at = trace.find(" TX: ", at + 1))
      ++lines;
    std::size_t frames = 0;
    for (const auto& w : p.host.written)
      frames += w.size() > 1 ? 1 : 0;  // the link start's unframed bytes are not traced
    EXPECT_EQ(lines, frames) << name;
  }
}

}  // namespace
}  // namespace pbx::test
