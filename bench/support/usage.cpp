// SPDX-License-Identifier: Apache-2.0
#include "support/usage.h"

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbx::bench {
namespace {

CpuTime Usage(int who) {
  rusage u{};
  getrusage(who, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) * 1e-6};
}

}  // namespace

CpuTime ProcessCpu() {
  return Usage(RUSAGE_SELF);
}
CpuTime ThreadCpu() {
  return Usage(RUSAGE_THREAD);
}

// A "Name:   1234 kB" line of /proc/self/status.
std::int64_t StatusKb(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::int64_t kb = 0;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
      kb = std::strtoll(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

std::int64_t PeakResidentKb() {
  return StatusKb("VmHWM");
}
std::int64_t ResidentKb() {
  return StatusKb("VmRSS");
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace pbx::bench
