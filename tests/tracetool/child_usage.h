// SPDX-License-Identifier: Apache-2.0
// A program run to its end as a child, its standard output to /dev/null, with what the
// kernel counted of it: the most memory it held resident, its CPU time, and the wall time.
// For the memory test and the benchmark of pbxtrace.
#pragma once

#include <string>
#include <vector>

namespace pbx::test {

struct ChildUsage {
  int status = -1;  // as waitpid gives it
  double wallSeconds = 0;
  double cpuSeconds = 0;  // user and system
  long peakKb = 0;        // ru_maxrss
  bool Succeeded() const;
};

// args[0] is the program's path.
ChildUsage RunCounted(std::vector<std::string> args);

}  // namespace pbx::test
