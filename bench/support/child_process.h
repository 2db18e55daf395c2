// SPDX-License-Identifier: Apache-2.0
// A program started by a benchmark (the reference host): its CPU time while it
// runs, and its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/usage.h"

namespace pbx::bench {

struct ChildProcess {
  pid_t pid = -1;

  // Starts `argv` (argv[0] is the program's path) with `extraEnvironment`
  // ("NAME=value") added to this process's, stdout and stderr into `logPath`.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
             const std::string& logPath);
  // SIGTERM, then waits for the end; the exit status, or -1.
  int Stop();
  bool Running() const;

  // Nanoseconds on a CPU of every thread it has now (the kernel's scheduler
  // statistics), and user and system time in clock ticks as /proc shows them.
  double CpuSeconds() const;
  CpuTime CpuSplit() const;
};

}  // namespace pbx::bench
