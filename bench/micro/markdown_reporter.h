// SPDX-License-Identifier: Apache-2.0
// Writes the micro-benchmark figures as a Markdown table (the file reporter of
// --benchmark_out), for RESULTS.md.
#pragma once

#include <benchmark/benchmark.h>

namespace pbx::bench {

class MarkdownReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
};

}  // namespace pbx::bench
