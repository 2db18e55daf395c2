// SPDX-License-Identifier: Apache-2.0
// What every micro-benchmark shares: the benchmark platform (virtual clock, files
// real or discarded) installed over a working directory of its own, a lean host,
// and sample records and frames made by the exchange simulator's builders.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/bench_platform.h"
#include "support/lean_host.h"

namespace pbx::bench {

struct Sample {
  std::uint8_t type;
  std::vector<std::uint8_t> data;   // the record's data bytes
  std::vector<std::uint8_t> frame;  // the whole frame on the line
};

struct MicroEnv {
  std::string directory;
  BenchPlatform* platform = nullptr;
  LeanHost* host = nullptr;

  Sample callRecord;
  Sample alarm;
  Sample wakeupStatus;
  Sample roomStatus;
  Sample classReport;
  Sample ack;
};

// Set up by main before any benchmark runs.
MicroEnv& Env();
void MakeSamples(MicroEnv& env);

// Chooses real or discarded files for the next benchmark; with real files the
// files written so far are removed first, so each run starts from empty files.
void UseFiles(Files files);

// A label for the file mode, shown beside the figures.
const char* FilesLabel(Files files);

// Sets the counter heap_blocks: the driver's heap blocks taken per iteration since
// `allocationsBefore` (BenchPlatform::heap().allocations).
void ReportHeapBlocks(benchmark::State& state, std::int64_t allocationsBefore);

}  // namespace pbx::bench
