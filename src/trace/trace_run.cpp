// SPDX-License-Identifier: Apache-2.0
#include "trace/trace_run.h"

#include <atomic>

#include "platform/platform.h"

namespace pbx {

// A run takes a free memory by setting its host, and gives it back at its end.
// Only the run's own thread reads and writes `failing` while it holds it.
struct TraceMemory {
  std::atomic<const HostInterface*> host{nullptr};
  std::atomic<bool> failing{false};
};

namespace {

TraceMemory memories[kMaxTraceRuns];

TraceMemory* MemoryOf(const HostInterface& host) {
  for (TraceMemory& m : memories) {
    if (m.host.load(std::memory_order_acquire) == &host) return &m;
  }
  return nullptr;
}

}  // namespace

TraceRun::TraceRun(const HostInterface& host) : memory_(nullptr) {
  for (TraceMemory& m : memories) {
    const HostInterface* free = nullptr;
    if (m.host.compare_exchange_strong(free, &host, std::memory_order_acq_rel)) {
      m.failing.store(false, std::memory_order_relaxed);
      memory_ = &m;
      return;
    }
  }
}

TraceRun::~TraceRun() {
  if (memory_ != nullptr) memory_->host.store(nullptr, std::memory_order_release);
}

bool LogTraceFailure(const HostInterface& host, bool written) {
  if (!Sys().traceFailureOncePerStretch) return !written;
  TraceMemory* m = MemoryOf(host);
  if (m == nullptr) return !written;
  const bool failedBefore = m->failing.exchange(!written, std::memory_order_relaxed);
  return !written && !failedBefore;
}

}  // namespace pbx
