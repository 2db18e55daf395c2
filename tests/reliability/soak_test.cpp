// SPDX-License-Identifier: Apache-2.0
// A noisy line for a simulated week (a day under AddressSanitizer; PBX_SOAK_DAYS
// sets the length, PBX_SOAK_SEED another draw of noise and traffic): hotel traffic through the
// exchange simulator with bit errors, lost and extra bytes, cut frames, silences of seconds and of
// minutes and exchange restarts, in virtual time, with the host calling Run again whenever it
// returns. Every record the exchange was given is accounted for: posted, or still held for a later
// try; none is acknowledged without having been posted. The duplicates that a corrupted ACK brings
// (the exchange sends the record again) are counted, not hidden. The driver's heap does not grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "record_ledger.h"
#include "sim/lib/traffic.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PBX_SOAK_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PBX_SOAK_UNDER_ASAN 1
#endif

namespace pbx::test {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

#ifdef PBX_SOAK_UNDER_ASAN
constexpr int kDefaultDays = 1;
#else
constexpr int kDefaultDays = 7;
#endif

int Setting(const char* name, int otherwise) {
  const char* setting = std::getenv(name);
  const int value = setting != nullptr ? std::atoi(setting) : 0;
  return value > 0 ? value : otherwise;
}

pbxsim::Config NoisyLine(std::uint32_t seed) {
  pbxsim::Config config = DefaultExchangeConfig();
  pbxsim::FaultProfile& f = config.faults;
  f.seed = 20261222 + seed;
  f.bitErrorRate = 1e-4;
  f.dropRate = 2e-5;
  f.extraRate = 2e-5;
  f.cutFrameRate = 5e-4;
  f.silenceRate = 2e-4;  // per frame the exchange receives
  f.silenceMs = 4 * kSecond;
  f.applyToReceived = true;  // the driver's frames, its ACKs too, cross the same line
  return config;
}

// What happens to the exchange on the way, besides the noise.
struct Event {
  std::int64_t atMs;  // from the start of the soak
  enum Kind { kSilence, kRestart } kind;
  std::int64_t durationMs = 0;
};

std::vector<Event> Events(int days) {
  std::vector<Event> events;
  for (int d = 0; d < days; ++d) {
    const std::int64_t day = d * kDay;
    events.push_back({day + 3 * kHour + 17 * kMinute, Event::kSilence, 2 * kMinute});
    events.push_back({day + 9 * kHour + 41 * kMinute, Event::kRestart});
    events.push_back({day + 15 * kHour + 5 * kMinute, Event::kSilence, 11 * kMinute});
    events.push_back({day + 21 * kHour + 30 * kMinute, Event::kSilence, 45 * kSecond});
  }
  return events;
}

// The bytes in which what the driver read differs from the record under way.
std::string Differences(const RecordLedger::ChangedPost& c) {
  if (c.underWay.empty()) return "no record under way";
  std::string out;
  for (std::size_t i = 0; i < c.read.size() && i < c.underWay.size(); ++i) {
    if (c.read[i] == c.underWay[i]) continue;
    char item[32];
    std::snprintf(item, sizeof item, " %zu:%02X>%02X", i, c.underWay[i], c.read[i]);
    out += item;
  }
  return out.empty() ? "no difference" : "data bytes" + out;
}

// The peak of the driver's heap, sampled at every StopRequested, within a window.
struct HeapPeak {
  std::int64_t bytes = 0;
  std::int64_t blocks = 0;
  void Take(const FakePlatform& p) {
    bytes = std::max(bytes, p.liveBytes);
    blocks = std::max(blocks, p.liveBlocks);
  }
};

TEST(NoisyLineSoak, WeekOfHotelTraffic_LosesNoRecordAndKeepsTheHeapFlat) {
  const int days = Setting("PBX_SOAK_DAYS", kDefaultDays);
  const auto seed = static_cast<std::uint32_t>(Setting("PBX_SOAK_SEED", 7));
  SimRun run(NoisyLine(seed - 7));
  run.journalLimit = 2000;
  run.host.readTimeoutMs = 200;
  RecordLedger ledger(run);

  const std::int64_t start = run.platform.nowMs;
  const std::int64_t end = start + days * kDay;
  pbxsim::TrafficProfile profile;
  profile.callsPerHour = 60;
  profile.roomStatusPerHour = 12;
  profile.alarmsPerHour = 2;
  profile.classReportsPerHour = 2;
  // Calls that begin before the end may end after it: those are not due yet.
  std::uint64_t id = 0;
  for (auto& r : pbxsim::GenerateTraffic(seed, start, end, profile)) {
    ledger.Add(++id, r);
    run.traffic.push_back(std::move(r));
  }
  const std::size_t generated = run.traffic.size();

  const std::vector<Event> events = Events(days);
  std::size_t nextEvent = 0;
  HeapPeak firstHour, lastHour, week;
  std::int64_t runs = 0, leakyReturns = 0, otherResults = 0, stopCalls = 0, filtered = 0;
  run.host.onCall = [&filtered, told = run.host.onCall](const FakeHost::Call& call) {
    if (call.name == "Log" && call.args == "Primljen je dupli paket") ++filtered;
    if (told) told(call);
  };
  const auto between = [&] {
    ++stopCalls;
    const std::int64_t at = run.platform.nowMs - start;
    while (nextEvent < events.size() && events[nextEvent].atMs <= at) {
      const Event& e = events[nextEvent++];
      if (e.kind == Event::kSilence) {
        run.exchange.Silence(e.durationMs);
      } else {
        run.exchange.Restart();
      }
    }
    week.Take(run.platform);
    if (at < kHour) firstHour.Take(run.platform);
    if (at >= days * kDay - kHour) lastHour.Take(run.platform);
    return false;
  };
  // The host calls Run again whenever it returns, until the end of the soak.
  while (run.platform.nowMs < end) {
    const std::int32_t result = run.RunUntil(between, end - run.platform.nowMs);
    ++runs;
    otherResults += result != PBX_RUN_ENDED ? 1 : 0;
    leakyReturns += run.platform.liveBlocks != 0 ? 1 : 0;
  }

  const Accounting a = ledger.Account();
  const std::size_t notDue = run.traffic.size();
  const pbxsim::Stats& s = run.exchange.stats();
  const pbxsim::FaultStats& f = run.exchange.faultStats();
  std::printf(
      "\nnoisy-line soak (seed %u): %d day(s) in virtual time, %lld runs of Run, %lld calls of "
      "StopRequested\n"
      "  line: %llu bits flipped, %llu bytes lost, %llu bytes added, %llu frames cut, "
      "%llu silences, %llu restarts\n"
      "  exchange: %llu records sent (%llu sent again, %llu after no answer), %llu bad frames "
      "from the driver\n"
      "  driver: %lld repeats caught by the duplicate filter\n"
      "  %-44s %10zu\n  %-44s %10zu\n  %-44s %10zu\n  %-44s %10zu\n  %-44s %10zu\n"
      "  %-44s %10zu\n  %-44s %10zu\n  %-44s %10zu\n  %-44s %10zu\n  %-44s %10zu\n"
      "  %-44s %10zu\n  %-44s %10zu\n"
      "  heap at hour 1 (peak during runs)         %6lld bytes in %lld blocks\n"
      "  heap at the end (peak in the last hour)   %6lld bytes in %lld blocks\n"
      "  heap after each return of Run             %s\n",
      seed, days, static_cast<long long>(runs), static_cast<long long>(stopCalls),
      static_cast<unsigned long long>(f.bitsFlipped),
      static_cast<unsigned long long>(f.bytesDropped),
      static_cast<unsigned long long>(f.bytesAdded), static_cast<unsigned long long>(f.framesCut),
      static_cast<unsigned long long>(s.silences), static_cast<unsigned long long>(s.restarts),
      static_cast<unsigned long long>(s.recordsSent),
      static_cast<unsigned long long>(s.duplicateSends),
      static_cast<unsigned long long>(s.answerTimeouts),
      static_cast<unsigned long long>(s.invalidFrames), static_cast<long long>(filtered),
      "records generated", a.generated, "posted to the host", a.posted,
      "acknowledged and deleted by the exchange", a.acked,
      "refused by the driver (NACK and its log line)", a.refusals, "still held by the exchange",
      a.held, "not made yet (calls still going on)", notDue, "  of them posted, ACK not arrived",
      a.heldPosted, "duplicates posted", a.duplicates, "posts of a frame changed on the line",
      a.unknownPosts, "  of them in place of the record (lost)", a.lostToCorruption,
      "lost to an ACK taken for another packet", a.lostToForeignAck,
      "lost, unexplained (a driver fault)", a.lost, static_cast<long long>(firstHour.bytes),
      static_cast<long long>(firstHour.blocks), static_cast<long long>(lastHour.bytes),
      static_cast<long long>(lastHour.blocks),
      leakyReturns == 0 ? "0 blocks, every time" : "BLOCKS LEFT");

  // The line changed these frames in a way the 8-bit sum does not see: the host got
  // them as read. The protocol's checksum cannot do better.
  for (const auto& c : ledger.changedPosts())
    std::printf("  changed on the line, checksum still right: %s\n", Differences(c).c_str());

  EXPECT_EQ(a.generated, generated);
  EXPECT_EQ(s.wakeupsDue, 0u);  // no record but the generated ones
  EXPECT_EQ(a.generated, a.acked + a.held + notDue);
  // A record is lost only where the protocol itself loses it; those are counted
  // above, every other loss is the driver's.
  EXPECT_EQ(a.lost, 0u);
  EXPECT_LE(a.lostToCorruption, a.unknownPosts);
  EXPECT_EQ(leakyReturns, 0);
  EXPECT_EQ(otherResults, 0);
  // At most three messages are held at a time: the current, the previous, the copy.
  EXPECT_LE(week.bytes, 3 * (16 + 50));
  EXPECT_EQ(run.platform.liveBytes, 0);
}

}  // namespace
}  // namespace pbx::test
