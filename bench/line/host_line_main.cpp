// SPDX-License-Identifier: Apache-2.0
// The reference host at line rate, in real time: pbxhost (a process of its own,
// loading the shipped libpbxdriver.so and storing every record in its SQLite
// database) on the slave side of a pseudo-terminal pair; on the master side the
// exchange simulator, pacing its bytes at the chosen baud rate (8N1) in both
// directions, drains a backlog of call records. Or, with --idle, the link up
// with nothing to collect.
//
//   pbx_bench_host_line --pbxhost PATH --library PATH --baud 9600 [--seconds 40]
//                       [--warmup 3] [--read-timeout 250]
//   pbx_bench_host_line --pbxhost PATH --library PATH --idle 60 [--db-from FILE]
//
// pbxhost and the library are copied into a temporary directory and run from
// there, so the driver's trace files (beside the executable) and dump files (in
// the current directory) stay out of the build tree. Measured over a window that
// opens `warmup` seconds after the first record reached the exchange's count:
// records stored per second (read from the host's database), their ratio to the
// bound, the polls and the records sent again that the exchange counted in the
// window (both none while the drain streams), the protocol time of what the
// exchange saw (every ACK a pass, every poll a pause) against the window's
// length, and the CPU time of the pbxhost process (every thread) per record. Idle: its CPU share.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "line/backlog.h"
#include "line/line_bound.h"
#include "line/line_options.h"
#include "support/bench_platform.h"
#include "support/child_process.h"
#include "support/paced_exchange.h"
#include "support/pty_pair.h"
#include "support/store_count.h"
#include "support/usage.h"

namespace pbx::bench {
namespace {

constexpr const char* kPassword = "HOTEL42";

struct Options : LineOptions {
  std::string pbxhost;
  std::string library;
  std::string dbFrom;  // a database to start from (a copy is used), e.g. a year's rows
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* v = argv[i + 1];
    if (TakeLineOption(name, v, o)) continue;
    if (name == "--pbxhost") o.pbxhost = v;
    if (name == "--library") o.library = v;
    if (name == "--db-from") o.dbFrom = v;
  }
  return o;
}

struct Sample {
  double at = 0;
  std::int64_t stored = 0;
  double cpu = 0;
  CpuTime split;
  ExchangeCounters exchange;
};

Sample Take(const ChildProcess& host, const PacedExchange& exchange, const std::string& db) {
  Sample s;
  s.exchange = exchange.counters();
  s.stored = StoredCallRecords(db);
  s.cpu = host.CpuSeconds();
  s.split = host.CpuSplit();
  s.at = WallSeconds();
  return s;
}

void SleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  if (options.pbxhost.empty() || options.library.empty()) {
    std::fprintf(stderr, "pbx_bench_host_line: --pbxhost and --library are needed\n");
    return 2;
  }
  const std::string directory = MakeTempDirectory("pbx-bench-host");
  std::error_code error;
  const std::string hostPath = directory + "/pbxhost";
  const std::string libraryPath =
      directory + "/" + std::filesystem::path(options.library).filename().string();
  std::filesystem::copy_file(options.pbxhost, hostPath, error);
  if (!error) std::filesystem::copy_file(options.library, libraryPath, error);
  if (directory.empty() || error || chdir(directory.c_str()) != 0) {
    std::fprintf(stderr, "pbx_bench_host_line: cannot set up %s: %s\n", directory.c_str(),
                 error.message().c_str());
    return 1;
  }

  PtyPair pty;
  if (!pty.Open()) {
    std::perror("pbx_bench_host_line: pseudo-terminal");
    return 1;
  }
  const std::string device = ptsname(pty.master);
  pbxsim::Config config;
  config.password = kPassword;
  PacedExchange exchange(pty.master, options.baud, config);
  const LineBound bound = ComputeLineBound(options.baud);
  const int backlog = options.idle ? 0
                                   : static_cast<int>((options.seconds + options.warmup + 15) *
                                                      bound.recordsPerSecond * 1.3) +
                                         50;
  for (int i = 0; i < backlog; ++i)
    exchange.Hold(BacklogRecord(i));
  exchange.Start();

  const std::string db = directory + "/pbxhost.db";
  if (!options.dbFrom.empty()) {
    std::error_code error;
    std::filesystem::copy_file(options.dbFrom, db, error);
    if (error) {
      std::fprintf(stderr, "pbx_bench_host_line: cannot copy %s: %s\n", options.dbFrom.c_str(),
                   error.message().c_str());
      return 1;
    }
  }
  ChildProcess host;
  const bool started = host.Start(
      {hostPath, "--db", db, "run", "--device", device, "--baud", std::to_string(options.baud),
       "--read-timeout", std::to_string(options.readTimeoutMs), "--library", libraryPath},
      {std::string("PBX_HOST_PASSWORD=") + kPassword}, directory + "/pbxhost.log");
  if (!started) {
    std::perror("pbx_bench_host_line: pbxhost");
    return 1;
  }

  // Wait for the link: the first record acknowledged, or the first "no records".
  const double giveUp = WallSeconds() + 30;
  for (;;) {
    const ExchangeCounters c = exchange.counters();
    if (options.idle ? c.noRecordAnswers > 0 : c.recordsAcked > 0) break;
    if (!host.Running() || WallSeconds() > giveUp) {
      std::fprintf(stderr, "pbx_bench_host_line: the link did not come up (see %s/pbxhost.log)\n",
                   directory.c_str());
      host.Stop();
      exchange.Stop();
      return 1;
    }
    SleepSeconds(0.02);
  }
  SleepSeconds(options.warmup);
  const Sample a = Take(host, exchange, db);
  SleepSeconds(options.seconds);
  const Sample b = Take(host, exchange, db);
  const int status = host.Stop();
  exchange.Stop();

  const double span = b.at - a.at;
  const double cpu = b.cpu - a.cpu;
  const double user = b.split.user - a.split.user;
  const double system = b.split.system - a.split.system;
  const auto polls = static_cast<double>(b.exchange.pollsReceived - a.exchange.pollsReceived);
  if (options.idle) {
    std::printf("| %d | %d ms | %.1f s | %.4f s (%.2f + %.2f) | %.4f %% | %.2f |\n", options.baud,
                options.readTimeoutMs, span, cpu, user, system, 100.0 * cpu / span, polls / span);
  } else {
    const auto stored = static_cast<double>(b.stored - a.stored);
    const auto acks = static_cast<double>(b.exchange.acksReceived - a.exchange.acksReceived);
    const auto resends = static_cast<double>(b.exchange.resends - a.exchange.resends);
    const double rate = stored / span;
    const double neededMs = acks * bound.perRecordMs + polls * bound.pollCostMs;
    std::printf(
        "| %d | %.1f s | %.0f | %.3f | %.3f | **%.4f** | %.0f / %.0f | %.4f | %.2f ms | %.0f "
        "(%.0f + %.0f) |\n",
        options.baud, span, stored, rate, bound.recordsPerSecond, rate / bound.recordsPerSecond,
        polls, resends, neededMs / 1000.0 / span, (span * 1000.0 - neededMs) / (acks + polls),
        1e6 * cpu / stored, 1e6 * user / stored, 1e6 * system / stored);
  }
  const pbxsim::Stats& sim = exchange.exchange().stats();
  std::fprintf(stderr,
               "pbx_bench_host_line: baud %d: pbxhost exit %d, stored %lld, exchange: sent %llu "
               "(again %llu), acked %llu, stray answers %llu, polls %llu, invalid frames %llu; "
               "pty full %lld times\n",
               options.baud, status, static_cast<long long>(StoredCallRecords(db)),
               static_cast<unsigned long long>(sim.recordsSent),
               static_cast<unsigned long long>(sim.duplicateSends),
               static_cast<unsigned long long>(sim.recordsAcked),
               static_cast<unsigned long long>(sim.strayAnswers),
               static_cast<unsigned long long>(sim.framesReceived[0x21]),
               static_cast<unsigned long long>(sim.invalidFrames),
               static_cast<long long>(exchange.blockedWrites()));

  if (chdir("/") != 0) std::perror("pbx_bench_host_line: chdir");
  if (std::getenv("PBX_BENCH_KEEP") == nullptr) RemoveDirectory(directory);
  return span > 0 ? 0 : 1;
}

}  // namespace
}  // namespace pbx::bench

int main(int argc, char** argv) {
  return pbx::bench::Main(argc, argv);
}
