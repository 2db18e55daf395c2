// SPDX-License-Identifier: Apache-2.0
// What a run remembers of its trace from one line to the next: whether the line
// before failed. A program that holds the file without write sharing, or a full
// disk, makes every line fail for a while; the operator log gets the first
// failure of such a stretch, not one line per packet.
//
// The memory belongs to the run (RunDriver keeps a TraceRun for its whole length)
// and is found through the run's HostInterface, so two runs on two threads keep
// apart, and nothing of it is per thread. A line traced outside a run, or by a run
// beyond the first kMaxTraceRuns at one time, logs every failure; so does every
// line where the platform wants each failure logged (POSIX).
#pragma once

#include <cstddef>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

inline constexpr std::size_t kMaxTraceRuns = 64;

struct TraceMemory;

class TraceRun {
 public:
  explicit TraceRun(const HostInterface& host);
  ~TraceRun();
  TraceRun(const TraceRun&) = delete;
  TraceRun& operator=(const TraceRun&) = delete;

 private:
  TraceMemory* memory_;
};

// Notes how the run's latest line went; true when its failure is to be logged,
// that is when the line before it was written (or there is no memory of it).
bool LogTraceFailure(const HostInterface& host, bool written);

}  // namespace pbx
