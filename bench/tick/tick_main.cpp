// SPDX-License-Identifier: Apache-2.0
// The driver's pace under Windows' timer, in virtual time: the same run with the
// timer raised to 1 ms (what Run asks for with timeBeginPeriod) and with the
// default 15.625 ms tick emulated. On Windows a Sleep, and a serial read's
// time-out, end on the first tick of the system timer at or after their due
// time; the benchmark platform ends its virtual sleeps and the line's read
// time-outs the same way (BenchPlatform::UseSleepTick).
//
// Each run: the link start against the simulated exchange, the login and the
// clock, then a backlog of records drained, then an idle link for a minute.
// Measured in virtual time: what each of the driver's sleeps took, the link start
// (Run's start to the link-start frame at the exchange), the drain's records per
// second (first record posted to the last) and the silent passes per second of
// the idle link.
//
//   pbx_bench_tick [--records N] [--markdown]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module/guarded_run.h"
#include "sim/lib/traffic.h"
#include "support/bench_platform.h"
#include "support/lean_host.h"
#include "support/virtual_line.h"

namespace pbx::bench {
namespace {

constexpr const char* kPassword = "HOTEL42";
constexpr std::int64_t kIdleMs = 60'000;

struct Tick {
  const char* name;
  std::int64_t us;
};
constexpr Tick kTicks[] = {{"timer raised to 1 ms (Run's timeBeginPeriod)", 1000},
                           {"Windows' default tick, 15.625 ms", 15625}};

struct Figures {
  double passPauseMs = 0;    // the 10 ms sleep at the top of every pass
  double packetPauseMs = 0;  // the 100 ms sleep after every packet written
  double stepMs = 0;         // the 20 ms steps of the link start's line control
  double linkStartS = 0;
  double drainPerS = 0;
  double silentPassesPerS = 0;
  std::int64_t drained = 0;
};

double MeanMs(std::uint32_t askedMs) {
  const BenchPlatform::SleepTotal t = BenchPlatform::sleepsOf(askedMs);
  return t.count > 0 ? static_cast<double>(t.takenUs) / 1000.0 / static_cast<double>(t.count) : 0;
}

Figures RunAt(const Tick& tick, const std::vector<pbxsim::Record>& backlog) {
  const std::string directory = MakeTempDirectory("pbx-bench-tick");
  if (directory.empty() || chdir(directory.c_str()) != 0) std::exit(1);
  BenchPlatform platform(Files::kDiscard, Clock::kVirtual, directory);
  BenchPlatform::UseSleepTick(tick.us);
  const std::int64_t startUs = BenchPlatform::nowUs();

  pbxsim::Config config;
  config.password = kPassword;
  pbxsim::Exchange exchange(config, [] { return BenchPlatform::nowMs(); });
  for (const pbxsim::Record& record : backlog)
    exchange.Hold(record);
  LeanHost host;
  VirtualLine line{&exchange, nullptr};
  line.Attach(host);

  std::int64_t linkStartUs = -1, firstUs = -1, lastUs = -1, idleFromUs = -1;
  std::int64_t idleReadsBefore = 0;
  const auto posted = [&] { return host.counts.callRecords + host.counts.otherRecords; };
  host.stop = [&] {
    const std::int64_t now = BenchPlatform::nowUs();
    if (linkStartUs < 0 && exchange.stats().linkStarts > 0) linkStartUs = now;
    if (firstUs < 0 && posted() > 0) firstUs = now;
    if (lastUs < 0 && posted() == static_cast<std::int64_t>(backlog.size())) {
      lastUs = now;
      idleFromUs = now;
      idleReadsBefore = host.counts.readTimeouts;
    }
    return idleFromUs >= 0 && now - idleFromUs >= kIdleMs * 1000;
  };
  GuardedRun(&host.block);

  Figures f;
  f.passPauseMs = MeanMs(10);
  f.packetPauseMs = MeanMs(100);
  f.stepMs = MeanMs(20);
  f.linkStartS = static_cast<double>(linkStartUs - startUs) / 1e6;
  f.drained = posted();
  if (lastUs > firstUs && f.drained > 1)
    f.drainPerS =
        static_cast<double>(f.drained - 1) / (static_cast<double>(lastUs - firstUs) / 1e6);
  f.silentPassesPerS = static_cast<double>(host.counts.readTimeouts - idleReadsBefore) /
                       (static_cast<double>(kIdleMs) / 1000.0);
  if (chdir("/") != 0) std::perror("pbx_bench_tick: chdir");
  RemoveDirectory(directory);
  return f;
}

int Main(int argc, char** argv) {
  std::size_t records = 400;
  bool markdown = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc) {
      records = static_cast<std::size_t>(std::max(2, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--markdown") == 0) {
      markdown = true;
    }
  }
  setenv("PBX_HOST_PASSWORD", kPassword, 1);
  const std::int64_t fromMs = pbxsim::MsFromDateTime({2026, 1, 5, 0, 0, 0});
  std::vector<pbxsim::Record> traffic = pbxsim::GenerateTraffic(
      2026, fromMs, fromMs + 7 * pbxsim::kMsPerDay, pbxsim::TrafficProfile{});
  if (traffic.size() > records) traffic.resize(records);

  Figures figures[2];
  for (int i = 0; i < 2; ++i)
    figures[i] = RunAt(kTicks[i], traffic);

  if (!markdown) std::printf("# The driver's pace under Windows' timer, in virtual time\n\n");
  std::printf("| figure | %s | %s |\n|---|---:|---:|\n", kTicks[0].name, kTicks[1].name);
  const auto row = [&](const char* name, const char* format, double Figures::*value) {
    std::printf("| %s | ", name);
    std::printf(format, figures[0].*value);
    std::printf(" | ");
    std::printf(format, figures[1].*value);
    std::printf(" |\n");
  };
  row("pass pause (asks 10 ms)", "%.3f ms", &Figures::passPauseMs);
  row("pause after a packet (asks 100 ms)", "%.3f ms", &Figures::packetPauseMs);
  row("step of the link start's line control (asks 20 ms)", "%.3f ms", &Figures::stepMs);
  row("**link start**, Run's start to the link-start frame", "**%.2f s**", &Figures::linkStartS);
  row("**drain**, records per second", "**%.3f**", &Figures::drainPerS);
  row("idle link, silent passes per second (read time-out 250 ms)", "%.2f",
      &Figures::silentPassesPerS);
  std::printf("| records drained | %lld | %lld |\n", static_cast<long long>(figures[0].drained),
              static_cast<long long>(figures[1].drained));
  const bool complete = figures[0].drained == static_cast<std::int64_t>(traffic.size()) &&
                        figures[1].drained == static_cast<std::int64_t>(traffic.size());
  return complete ? 0 : 1;
}

}  // namespace
}  // namespace pbx::bench

int main(int argc, char** argv) {
  return pbx::bench::Main(argc, argv);
}
