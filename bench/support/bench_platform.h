// SPDX-License-Identifier: Apache-2.0
// The platform the benchmarks install: the driver's seam to the OS, with each part
// chosen for what a benchmark measures.
//
//  - The clock and sleeping: virtual (sleeping moves a clock counted in
//    microseconds, nothing waits) or the system's own. The virtual sleeps can end
//    on the ticks of a system timer, as Windows' Sleep does (UseSleepTick).
//  - Files: real (the system's open, seek, write and close, in a working directory
//    of the benchmark's own) or discarded (every call succeeds, nothing is kept).
//  - The heap: the system's malloc, with the driver's blocks counted, so the
//    heap the driver holds can be read at any moment.
//
// The table has no context pointer, so its state is one per process; a benchmark
// changes it between runs of the driver, never during one.
#pragma once

#include <cstdint>
#include <string>

namespace pbx::bench {

enum class Files { kReal, kDiscard };
enum class Clock { kVirtual, kSystem };

struct HeapCounts {
  std::int64_t liveBlocks = 0;
  std::int64_t liveBytes = 0;
  std::int64_t peakBytes = 0;
  std::int64_t allocations = 0;
};

// Installs the benchmark platform; `directory` stands for the host executable's
// directory (where the trace files go). The destructor restores the system table.
class BenchPlatform {
 public:
  BenchPlatform(Files files, Clock clock, std::string directory);
  ~BenchPlatform();
  BenchPlatform(const BenchPlatform&) = delete;
  BenchPlatform& operator=(const BenchPlatform&) = delete;

  void UseFiles(Files files);
  void UseClock(Clock clock);
  // Virtual time: every sleep, and every wait of the line's read time-out
  // (WaitMs), ends on the first tick of a timer of this period at or after its
  // due time, as on Windows; 0 (the start) ends them exactly when due.
  static void UseSleepTick(std::int64_t tickUs);

  // Virtual time: milliseconds of local wall time since 1970-01-01 00:00.
  static std::int64_t nowMs();
  static void SetNowMs(std::int64_t ms);
  static void AdvanceMs(std::int64_t ms);
  // A wait on the system's timer (a read time-out): AdvanceMs, on the tick.
  static void WaitMs(std::int64_t ms);
  static std::int64_t nowUs();
  static std::int64_t sleptMs();
  // The sleeps of one length the driver asked for since this platform was
  // installed: how many, and the virtual time they took in all.
  struct SleepTotal {
    std::int64_t count = 0;
    std::int64_t takenUs = 0;
  };
  static SleepTotal sleepsOf(std::uint32_t askedMs);

  static HeapCounts heap();
  // Starts the peak afresh from what is live now.
  static void ResetPeak();

  // Bytes handed to write() (both file modes) and files opened.
  static std::int64_t bytesWritten();
  static std::int64_t filesOpened();
};

// A fresh directory under the system's temporary directory, and its removal with
// everything in it.
std::string MakeTempDirectory(const char* prefix);
void RemoveDirectory(const std::string& path);

}  // namespace pbx::bench
