// SPDX-License-Identifier: Apache-2.0
// What the process and its threads have used: CPU time (user + system), resident
// memory, wall time.
#pragma once

#include <cstdint>

namespace pbx::bench {

struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

CpuTime ProcessCpu();  // every thread of the process
CpuTime ThreadCpu();   // the calling thread only

// The most memory the process has held resident so far, and what it holds now.
std::int64_t PeakResidentKb();
std::int64_t ResidentKb();

// Monotonic seconds, for wall time.
double WallSeconds();

}  // namespace pbx::bench
