// SPDX-License-Identifier: Apache-2.0
#include "micro/markdown_reporter.h"

#include <cstdio>
#include <ostream>

namespace pbx::bench {
namespace {

// Time per iteration in nanoseconds, whatever unit the run used.
double Nanoseconds(double adjusted, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return adjusted;
    case benchmark::kMicrosecond:
      return adjusted * 1e3;
    case benchmark::kMillisecond:
      return adjusted * 1e6;
    case benchmark::kSecond:
      return adjusted * 1e9;
  }
  return adjusted;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

bool MarkdownReporter::ReportContext(const Context&) {
  GetOutputStream() << "| benchmark | files | wall ns/op | CPU ns/op | heap blocks/op | "
                       "iterations |\n"
                    << "|---|---|---:|---:|---:|---:|\n";
  return true;
}

void MarkdownReporter::ReportRuns(const std::vector<Run>& runs) {
  std::ostream& out = GetOutputStream();
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration) continue;
    if (run.error_occurred) {
      out << "| " << run.benchmark_name() << " | failed: " << run.error_message << " | | | | |\n";
      continue;
    }
    const auto allocs = run.counters.find("heap_blocks");
    out << "| " << run.benchmark_name() << " | "
        << (run.report_label.empty() ? "-" : run.report_label) << " | "
        << Fixed(Nanoseconds(run.GetAdjustedRealTime(), run.time_unit), 1) << " | "
        << Fixed(Nanoseconds(run.GetAdjustedCPUTime(), run.time_unit), 1) << " | "
        << (allocs != run.counters.end() ? Fixed(allocs->second.value, 1) : std::string("-"))
        << " | " << run.iterations << " |\n";
  }
}

}  // namespace pbx::bench
