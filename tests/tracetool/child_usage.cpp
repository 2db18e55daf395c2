// SPDX-License-Identifier: Apache-2.0
#include "child_usage.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace pbx::test {

bool ChildUsage::Succeeded() const {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildUsage RunCounted(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ChildUsage usage;
  struct rusage ru {};
  if (pid > 0 && wait4(pid, &usage.status, 0, &ru) == pid) {
    usage.peakKb = ru.ru_maxrss;
    usage.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  usage.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return usage;
}

}  // namespace pbx::test
