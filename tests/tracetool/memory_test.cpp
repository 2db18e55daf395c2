// SPDX-License-Identifier: Apache-2.0
// pbxtrace's memory does not grow with its input: each subcommand over a generated trace
// of 40 MB stays within a few MB of resident memory (the most it held, from the kernel's
// accounting of the child). No time is measured here; bench/trace.md has the figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../host/temp_dir.h"
#include "synthetic_trace.h"

namespace pbx::test {
namespace {

struct Usage {
  int status = -1;
  long peakKb = 0;
};

// Runs pbxtrace with these arguments, its output to /dev/null.
Usage RunPbxtrace(const std::vector<std::string>& args) {
  std::vector<std::string> all = {PBXTRACE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Usage usage;
  struct rusage ru {};
  if (pid > 0 && wait4(pid, &usage.status, 0, &ru) == pid) usage.peakKb = ru.ru_maxrss;
  return usage;
}

TEST(Memory, EverySubcommand_StaysSmallOnALargeTrace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory says "
                  "nothing here";
#endif
  host::test::TempDir dir;
  const std::string trace = dir.File("20261222-COM1.trace");
  constexpr uint64_t kBytes = 40 << 20;
  {
    std::ofstream out(trace, std::ios::binary);
    WriteSyntheticTrace(out, kBytes, 7);
  }
  // The program alone holds about 5 MB; a copy of the input would be 40 MB and more.
  constexpr long kLimitKb = 24 * 1024;
  const std::vector<std::vector<std::string>> commands = {
      {"summary", trace},
      {"decode", trace, "--format", "json"},
      {"anonymise", trace, dir.File("copy.trace")},
      {"pcap", trace, dir.File("trace.pcap"), "--tz", "UTC"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const Usage usage = RunPbxtrace(args);
    ASSERT_TRUE(WIFEXITED(usage.status));
    EXPECT_EQ(WEXITSTATUS(usage.status), 0);
    EXPECT_LT(usage.peakKb, kLimitKb);
  }
}

}  // namespace
}  // namespace pbx::test
