// SPDX-License-Identifier: Apache-2.0
// The driver at line rate, in real time: the exchange simulator on one end of a
// pseudo-terminal pair, pacing the bytes at the chosen baud rate (8N1) in both
// directions; the driver (with the lean host, on the other end) drains a backlog
// of call records. Or, with --idle, the link up with nothing to collect: every
// poll is answered with 0x00.
//
//   pbx_bench_line --baud 9600 [--seconds 40] [--warmup 3] [--read-timeout 250]
//   pbx_bench_line --idle 60 [--baud 9600]
//   pbx_bench_line --bound --baud 9600     the bound's terms, one table row
//   pbx_bench_line --baud 9600 --sync-per-record DIR   the floor of a durable host
//
// Measured over a window that opens on the first record `warmup` seconds after
// the first record of the drain (when the draining has settled) and closes on the
// first record `seconds` later, so it holds whole passes: records per second, the
// ratio to the bound (line/line_bound.h), the polls written and the copies read
// inside it (both none while the drain streams), and the CPU time (user + system)
// of the driver's thread per record. Idle: the CPU share of
// the driver's thread, and of the whole process, over `seconds`.
//
// The driver is the library's code (pbxdriver_core) with the system's clock,
// sleep and files; only the executable's directory (the trace files go to a
// temporary directory) and the heap accounting come from the benchmark platform.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line/backlog.h"
#include "line/line_bound.h"
#include "line/line_options.h"
#include "module/guarded_run.h"
#include "support/bench_platform.h"
#include "support/lean_host.h"
#include "support/paced_exchange.h"
#include "support/pty_pair.h"
#include "support/usage.h"

namespace pbx::bench {
namespace {

constexpr const char* kPassword = "HOTEL42";

struct Options : LineOptions {
  bool bound = false;
  // The floor of a durable host: before each call record is taken, three 4 KiB
  // pages written in place into a file of this directory (cycling over 1 MiB, as
  // a short WAL does) and one fdatasync.
  std::string syncDir;
};

// What a durable host cannot do without: one fdatasync of a record's pages.
class RecordSync {
 public:
  explicit RecordSync(const std::string& dir) {
    if (dir.empty()) return;
    const std::string path = dir + "/pbx-bench-sync.bin";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::unlink(path.c_str());
    const std::vector<char> zero(kBytes, 0);
    if (fd_ >= 0 && (::write(fd_, zero.data(), zero.size()) != kBytes || ::fsync(fd_) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RecordSync() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordSync(const RecordSync&) = delete;
  RecordSync& operator=(const RecordSync&) = delete;
  bool on() const { return fd_ >= 0; }
  void Record() {
    if (fd_ < 0) return;
    static const std::vector<char> pages(3 * 4096, 'r');
    if (::pwrite(fd_, pages.data(), pages.size(), offset_) < 0) return;
    offset_ = (offset_ + static_cast<off_t>(pages.size())) % (kBytes - 3 * 4096);
    ::fdatasync(fd_);
  }

 private:
  static constexpr ssize_t kBytes = 1 << 20;
  int fd_ = -1;
  off_t offset_ = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--bound") {
      o.bound = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (name == "--sync-per-record") {
      o.syncDir = argv[++i];
      continue;
    }
    TakeLineOption(name, argv[++i], o);
  }
  return o;
}

struct Window {
  bool started = false;
  bool done = false;
  double firstRecordAt = -1;
  double t0 = 0, t1 = 0;
  std::int64_t n0 = 0, n1 = 0;
  CpuTime cpu0, cpu1;          // the driver's thread
  CpuTime process0, process1;  // the whole process (idle)
  // Events counted inside the window.
  std::int64_t polls = 0, acks = 0, duplicates = 0;
  std::int64_t timeouts0 = 0, timeouts1 = 0;  // the host's reads that found nothing
};

// One row of the bound's terms, for RESULTS.md.
void PrintBound(const LineBound& b) {
  std::printf("| %d | %.4f ms | %.2f ms | %.2f ms | %.1f ms | **%.3f** | %.3f |\n", b.baud,
              b.byteMs, b.recordLineMs, b.ackLineMs, b.perRecordMs, b.recordsPerSecond,
              1000.0 / b.serialSumMs);
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  if (options.bound) {
    PrintBound(ComputeLineBound(options.baud));
    return 0;
  }
  const std::string directory = MakeTempDirectory("pbx-bench-line");
  if (directory.empty() || chdir(directory.c_str()) != 0) {
    std::perror("pbx_bench_line: working directory");
    return 1;
  }
  setenv("PBX_HOST_PASSWORD", kPassword, 1);
  BenchPlatform platform(Files::kReal, Clock::kSystem, directory);

  PtyPair pty;
  if (!pty.Open()) {
    std::perror("pbx_bench_line: pseudo-terminal");
    return 1;
  }
  pbxsim::Config config;
  config.password = kPassword;
  PacedExchange exchange(pty.master, options.baud, config);
  const LineBound bound = ComputeLineBound(options.baud);
  const int backlog = options.idle ? 0
                                   : static_cast<int>((options.seconds + options.warmup + 10) *
                                                      bound.recordsPerSecond * 1.3) +
                                         50;
  for (int i = 0; i < backlog; ++i)
    exchange.Hold(BacklogRecord(i));

  LeanHost host;
  const int slave = pty.slave;
  LineReader reader{slave, options.readTimeoutMs};
  host.readByte = [&reader](std::uint8_t* b) { return reader.ReadByte(b); };
  Window w;
  host.writeBytes = [slave, &w](const std::uint8_t* bytes, std::int32_t count) {
    if (w.started && !w.done && count == 16) {
      if (bytes[14] == 0x21) ++w.polls;
      if (bytes[14] == 0xE5) ++w.acks;
    }
    return WriteAllBytes(slave, std::span(bytes, static_cast<std::size_t>(count)));
  };

  // Drain: the window runs from one record to another, `seconds` apart or a little
  // more, so it holds whole passes. Idle: from the first answer "no new records"
  // (the link is up) plus the warm-up, for `seconds`.
  RecordSync sync(options.syncDir);
  if (!options.syncDir.empty() && !sync.on()) {
    std::fprintf(stderr, "pbx_bench_line: cannot write in %s\n", options.syncDir.c_str());
    return 1;
  }
  host.onCallRecord = [&] {
    sync.Record();
    const double now = WallSeconds();
    if (w.firstRecordAt < 0) w.firstRecordAt = now;
    if (!w.started && now - w.firstRecordAt >= options.warmup) {
      w.started = true;
      w.t0 = now;
      w.n0 = host.counts.callRecords;
      w.cpu0 = ThreadCpu();
    } else if (w.started && !w.done && now - w.t0 >= options.seconds) {
      w.done = true;
      w.t1 = now;
      w.n1 = host.counts.callRecords;
      w.cpu1 = ThreadCpu();
    }
  };
  double linkUpAt = -1;
  host.onLog = [&](const char* text) {
    if (w.started && !w.done && std::strcmp(text, "Primljen je dupli paket") == 0) ++w.duplicates;
    if (options.idle && linkUpAt < 0 && std::strcmp(text, "Nema novih zapisa") == 0) {
      linkUpAt = WallSeconds();
    }
  };
  const double deadline = WallSeconds() + options.warmup + options.seconds + 60;
  host.stop = [&] {
    const double now = WallSeconds();
    if (options.idle && linkUpAt >= 0) {
      if (!w.started && now - linkUpAt >= options.warmup) {
        w.started = true;
        w.t0 = now;
        w.cpu0 = ThreadCpu();
        w.timeouts0 = host.counts.readTimeouts;
        w.process0 = ProcessCpu();
      } else if (w.started && !w.done && now - w.t0 >= options.seconds) {
        w.done = true;
        w.t1 = now;
        w.cpu1 = ThreadCpu();
        w.timeouts1 = host.counts.readTimeouts;
        w.process1 = ProcessCpu();
      }
    }
    return w.done || now > deadline;
  };

  exchange.Start();
  const std::int32_t result = GuardedRun(&host.block);
  exchange.Stop();

  const pbxsim::Stats& sim = exchange.exchange().stats();
  const double span = w.t1 - w.t0;
  const double cpu = w.cpu1.total() - w.cpu0.total();
  if (!w.done || span <= 0) {
    std::fprintf(stderr, "pbx_bench_line: no complete window (result %d, records %lld)\n", result,
                 static_cast<long long>(host.counts.callRecords));
    return 1;
  }

  const double user = w.cpu1.user - w.cpu0.user;
  const double system = w.cpu1.system - w.cpu0.system;
  if (options.idle) {
    const double processCpu = w.process1.total() - w.process0.total();
    std::printf(
        "| %d | %d ms | %.1f s | %.4f s (%.4f + %.4f) | %.4f %% | %.3f %% | %.2f | %.2f |\n",
        options.baud, options.readTimeoutMs, span, cpu, user, system, 100.0 * cpu / span,
        100.0 * processCpu / span, static_cast<double>(w.polls) / span,
        static_cast<double>(w.timeouts1 - w.timeouts0) / span);
  } else {
    const auto records = static_cast<double>(w.n1 - w.n0);
    const double rate = records / span;
    // The least time the protocol needs for what happened in the window: every
    // frame acknowledged (a record, or a copy should one come) a pass, every poll
    // a pause.
    const double neededMs = static_cast<double>(w.acks) * bound.perRecordMs +
                            static_cast<double>(w.polls) * bound.pollCostMs;
    const auto packets = static_cast<double>(w.acks + w.polls);
    std::printf(
        "| %d | %.1f s | %.0f | %.3f | %.3f | **%.4f** | %lld / %lld | %.4f | %.2f ms | %.0f "
        "(%.0f + %.0f) | %.0f |\n",
        options.baud, span, records, rate, bound.recordsPerSecond, rate / bound.recordsPerSecond,
        static_cast<long long>(w.polls), static_cast<long long>(w.duplicates),
        neededMs / 1000.0 / span, (span * 1000.0 - neededMs) / packets, 1e6 * cpu / records,
        1e6 * user / records, 1e6 * system / records, exchange.worstLatenessUs());
  }
  std::fprintf(stderr,
               "pbx_bench_line: baud %d: run result %d, records posted %lld, exchange: sent %llu "
               "(again %llu), acked %llu, stray answers %llu, polls %llu; pty full %lld times; "
               "driver heap live %lld bytes, peak %lld\n",
               options.baud, result, static_cast<long long>(host.counts.callRecords),
               static_cast<unsigned long long>(sim.recordsSent),
               static_cast<unsigned long long>(sim.duplicateSends),
               static_cast<unsigned long long>(sim.recordsAcked),
               static_cast<unsigned long long>(sim.strayAnswers),
               static_cast<unsigned long long>(sim.framesReceived[0x21]),
               static_cast<long long>(exchange.blockedWrites()),
               static_cast<long long>(BenchPlatform::heap().liveBytes),
               static_cast<long long>(BenchPlatform::heap().peakBytes));

  if (chdir("/") != 0) std::perror("pbx_bench_line: chdir");
  RemoveDirectory(directory);
  return 0;
}

}  // namespace
}  // namespace pbx::bench

int main(int argc, char** argv) {
  return pbx::bench::Main(argc, argv);
}
