// SPDX-License-Identifier: Apache-2.0
// pbxtrace's memory does not grow with its input: each subcommand over a generated trace
// of 40 MB stays within a few MB of resident memory (the most it held, from the kernel's
// accounting of the child). No time is measured here; bench/trace.md has the figures.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../host/temp_dir.h"
#include "child_usage.h"
#include "synthetic_trace.h"

namespace pbx::test {
namespace {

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
    std::vector<std::string> run = {PBXTRACE_PATH};
    run.insert(run.end(), args.begin(), args.end());
    const ChildUsage usage = RunCounted(run);
    EXPECT_TRUE(usage.Succeeded());
    EXPECT_LT(usage.peakKb, kLimitKb);
  }
}

}  // namespace
}  // namespace pbx::test
