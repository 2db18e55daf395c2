// SPDX-License-Identifier: Apache-2.0
// A month of hotel traffic in virtual time: the traffic generator's records reach
// the simulated exchange as the virtual clock passes their moment, and the driver
// collects them with its polls, as it would over thirty days, in a minute or so.
//
// Measured: CPU time (user + system) of the whole run, records per second of CPU,
// the resident memory of the process, and the driver's heap in use (through the
// platform's allocator) at the start, every virtual day and at the end. The trace
// and dump files are real files in a temporary directory; the trace of a finished
// day is deleted when the next day begins, so the disk holds one day at a time.
//
// With --backlog the whole month's records are held by the exchange before the
// run starts and the driver drains them at once: the cost of the records alone,
// without a month of idle polls.
//
//   pbx_bench_month [--days N] [--seed S] [--backlog] [--markdown]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "module/guarded_run.h"
#include "sim/lib/traffic.h"
#include "support/bench_platform.h"
#include "support/lean_host.h"
#include "support/usage.h"
#include "support/virtual_line.h"

namespace pbx::bench {
namespace {

constexpr const char* kPassword = "HOTEL42";

struct Options {
  int days = 30;
  std::uint32_t seed = 2026;
  bool backlog = false;
  bool markdown = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--days") == 0 && i + 1 < argc) {
      o.days = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      o.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--backlog") == 0) {
      o.backlog = true;
    } else if (std::strcmp(argv[i], "--markdown") == 0) {
      o.markdown = true;
    }
  }
  return o;
}

std::string TraceFile(const std::string& directory, std::int64_t ms) {
  const pbxsim::DateTime d = pbxsim::DateTimeFromMs(ms);
  char name[64];
  std::snprintf(name, sizeof name, "/%04d%02d%02d-COM1.trace", d.year, d.month, d.day);
  return directory + name;
}

// The driver's heap in use: once the link is up, after every 1000th record posted,
// and on the last pass.
struct HeapSamples {
  std::int64_t atStart = -1;
  std::int64_t blocksAtStart = 0;
  std::int64_t minSampled = INT64_MAX;
  std::int64_t maxSampled = 0;
  int samples = 0;
  std::int64_t nextSampleAt = 1000;
  std::int64_t atEnd = 0;
  std::int64_t blocksAtEnd = 0;
};

constexpr std::int64_t kRecordsPerSample = 1000;

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  const std::string directory = MakeTempDirectory("pbx-bench-month");
  if (directory.empty() || chdir(directory.c_str()) != 0) {
    std::perror("pbx_bench_month: working directory");
    return 1;
  }
  setenv("PBX_HOST_PASSWORD", kPassword, 1);
  BenchPlatform platform(Files::kReal, Clock::kVirtual, directory);

  const std::int64_t startMs = pbxsim::MsFromDateTime({2026, 3, 1, 0, 0, 0});
  const std::int64_t endMs = startMs + options.days * pbxsim::kMsPerDay;
  BenchPlatform::SetNowMs(startMs);
  const pbxsim::TrafficProfile profile;
  const std::vector<pbxsim::Record> traffic =
      pbxsim::GenerateTraffic(options.seed, startMs, endMs, profile);

  pbxsim::Config config;
  config.password = kPassword;
  pbxsim::Exchange exchange(config, [] { return BenchPlatform::nowMs(); });
  LeanHost host;
  VirtualLine line{&exchange, options.backlog ? nullptr : &traffic};
  line.Attach(host);
  if (options.backlog) {
    for (const pbxsim::Record& record : traffic)
      exchange.Hold(record);
  }

  HeapSamples heap;
  std::int64_t repeats = 0;
  host.onLog = [&repeats](const char* text) {
    if (std::strcmp(text, "Primljen je dupli paket") == 0) ++repeats;
  };
  std::int64_t nextDayMs = startMs + pbxsim::kMsPerDay;
  host.stop = [&] {
    const std::int64_t now = BenchPlatform::nowMs();
    if (heap.atStart < 0 && exchange.loggedIn() && exchange.clockSet()) {
      heap.atStart = BenchPlatform::heap().liveBytes;
      heap.blocksAtStart = BenchPlatform::heap().liveBlocks;
    }
    if (host.counts.callRecords + host.counts.otherRecords >= heap.nextSampleAt) {
      const std::int64_t live = BenchPlatform::heap().liveBytes;
      heap.minSampled = std::min(heap.minSampled, live);
      heap.maxSampled = std::max(heap.maxSampled, live);
      ++heap.samples;
      heap.nextSampleAt += kRecordsPerSample;
    }
    if (now >= nextDayMs) {
      std::error_code ignored;
      std::filesystem::remove(TraceFile(directory, nextDayMs - pbxsim::kMsPerDay), ignored);
      nextDayMs += pbxsim::kMsPerDay;
    }
    const bool drained = (options.backlog || now >= endMs) && line.TrafficDone() &&
                         exchange.held().empty() && heap.atStart >= 0;
    const bool late = now >= endMs + pbxsim::kMsPerDay;
    if (drained || late) {
      heap.atEnd = BenchPlatform::heap().liveBytes;
      heap.blocksAtEnd = BenchPlatform::heap().liveBlocks;
      return true;
    }
    return false;
  };

  const std::int64_t rssBefore = ResidentKb();
  const std::int64_t writtenBefore = BenchPlatform::bytesWritten();
  const CpuTime cpuBefore = ProcessCpu();
  const double wallBefore = WallSeconds();
  const std::int32_t result = GuardedRun(&host.block);
  const double wall = WallSeconds() - wallBefore;
  const CpuTime cpu = ProcessCpu();
  const double cpuSeconds = cpu.total() - cpuBefore.total();
  const std::int64_t rssAfter = ResidentKb();

  const std::int64_t posted = host.counts.callRecords + host.counts.otherRecords;
  const pbxsim::Stats& sim = exchange.stats();
  const double virtualSeconds = static_cast<double>(BenchPlatform::nowMs() - startMs) / 1000.0;
  const double written = static_cast<double>(BenchPlatform::bytesWritten() - writtenBefore);

  if (!options.markdown) {
    std::printf("# %s in virtual time\n", options.backlog ? "a month's backlog" : "a month");
  }
  std::printf("| figure | %s |\n|---|---:|\n",
              options.backlog ? "held as one backlog" : "as the records come about");
  std::printf("| virtual time simulated | %.2f days (%.1f h) |\n", virtualSeconds / 86400.0,
              virtualSeconds / 3600.0);
  std::printf("| records generated (traffic, seed %u) | %zu |\n", options.seed, traffic.size());
  std::printf("| records acknowledged at the exchange | %llu |\n",
              static_cast<unsigned long long>(sim.recordsAcked));
  std::printf("| records posted to the host (calls / other) | %lld (%lld / %lld) |\n",
              static_cast<long long>(posted), static_cast<long long>(host.counts.callRecords),
              static_cast<long long>(host.counts.otherRecords));
  std::printf("| records equal to the message before (acknowledged, not posted) | %lld |\n",
              static_cast<long long>(repeats));
  std::printf("| collect polls answered (0x21 frames received) | %llu |\n",
              static_cast<unsigned long long>(sim.framesReceived[0x21]));
  std::printf("| wall time of the run | %.2f s |\n", wall);
  std::printf("| CPU time, user + system (driver, simulator, lean host) | %.2f s (%.2f + %.2f) |\n",
              cpuSeconds, cpu.user - cpuBefore.user, cpu.system - cpuBefore.system);
  std::printf("| **records per second of CPU** | **%.0f** |\n",
              cpuSeconds > 0 ? static_cast<double>(posted) / cpuSeconds : 0.0);
  std::printf("| CPU per record posted | %.1f µs |\n",
              posted > 0 ? 1e6 * cpuSeconds / static_cast<double>(posted) : 0.0);
  std::printf("| bytes written to trace and dump files | %.1f MB (%.0f bytes per record) |\n",
              written / 1e6, posted > 0 ? written / static_cast<double>(posted) : 0.0);
  std::printf("| **peak resident memory** of the process | **%lld KB** |\n",
              static_cast<long long>(PeakResidentKb()));
  std::printf("| resident memory before / after the run | %lld KB / %lld KB |\n",
              static_cast<long long>(rssBefore), static_cast<long long>(rssAfter));
  std::printf(
      "| **driver heap in use at the start** (link up, logged in) | **%lld bytes** in %lld "
      "blocks |\n",
      static_cast<long long>(heap.atStart), static_cast<long long>(heap.blocksAtStart));
  std::printf(
      "| driver heap in use after every %lld records (min / max of %d) | %lld / %lld bytes "
      "|\n",
      static_cast<long long>(kRecordsPerSample), heap.samples,
      static_cast<long long>(heap.samples > 0 ? heap.minSampled : 0),
      static_cast<long long>(heap.maxSampled));
  std::printf("| **driver heap in use at the end** (last pass) | **%lld bytes** in %lld blocks |\n",
              static_cast<long long>(heap.atEnd), static_cast<long long>(heap.blocksAtEnd));
  std::printf("| driver heap after Run returned | %lld bytes in %lld blocks |\n",
              static_cast<long long>(BenchPlatform::heap().liveBytes),
              static_cast<long long>(BenchPlatform::heap().liveBlocks));
  std::printf("| driver heap peak / blocks taken in all | %lld bytes / %lld |\n",
              static_cast<long long>(BenchPlatform::heap().peakBytes),
              static_cast<long long>(BenchPlatform::heap().allocations));
  std::printf("| Run result | %d |\n", result);

  if (chdir("/") != 0) std::perror("pbx_bench_month: chdir");
  RemoveDirectory(directory);
  return posted > 0 ? 0 : 1;
}

}  // namespace
}  // namespace pbx::bench

int main(int argc, char** argv) {
  return pbx::bench::Main(argc, argv);
}
