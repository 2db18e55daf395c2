// SPDX-License-Identifier: Apache-2.0
// The micro-benchmarks: each piece of the driver's work per packet, alone.
//
// The platform is virtual in time (the 100 ms pause after a packet written costs
// nothing here) and writes its files either into a directory of its own or
// nowhere, so the cost of the driver's own work and of its file writes can be told
// apart.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "micro/markdown_reporter.h"
#include "micro/micro_env.h"

int main(int argc, char** argv) {
  using namespace pbx::bench;
  MicroEnv& env = Env();
  env.directory = MakeTempDirectory("pbx-bench-micro");
  if (env.directory.empty() || chdir(env.directory.c_str()) != 0) {
    std::perror("pbx-bench-micro: working directory");
    return 1;
  }
  BenchPlatform platform(Files::kDiscard, Clock::kVirtual, env.directory);
  LeanHost host;
  env.platform = &platform;
  env.host = &host;
  MakeSamples(env);

  // With --benchmark_out=FILE the figures also go to FILE as a Markdown table.
  bool markdown = false;
  for (int i = 1; i < argc; ++i)
    markdown = markdown || std::strncmp(argv[i], "--benchmark_out=", 16) == 0;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("files", "trace and dump files: a temporary directory or discarded");
  MarkdownReporter table;
  if (markdown) {
    benchmark::RunSpecifiedBenchmarks(nullptr, &table);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();

  if (chdir("/") != 0) std::perror("pbx-bench-micro: chdir");
  RemoveDirectory(env.directory);
  return 0;
}
