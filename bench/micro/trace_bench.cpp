// SPDX-License-Identifier: Apache-2.0
// One trace line: the received line of a call record and the transmitted line of
// an ACK, each to a real file (open, seek, write, close) and to nowhere. Also
// SendPacket, which frames, writes and traces.
#include <benchmark/benchmark.h>

#include "link/send_packet.h"
#include "micro/micro_env.h"
#include "trace/trace.h"

namespace pbx::bench {
namespace {

void TraceLines(benchmark::State& state, const Sample& sample, TraceDirection direction,
                Files files) {
  UseFiles(files);
  const HostInterface& host = Env().host->host();
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    WriteTrace(host, direction, sample.frame);
  }
  ReportHeapBlocks(state, allocations);
  state.SetLabel(FilesLabel(files));
}

void BM_WriteTrace_RxCallRecord(benchmark::State& state, Files files) {
  TraceLines(state, Env().callRecord, TraceDirection::kReceived, files);
}
void BM_WriteTrace_TxAck(benchmark::State& state, Files files) {
  TraceLines(state, Env().ack, TraceDirection::kTransmitted, files);
}
BENCHMARK_CAPTURE(BM_WriteTrace_RxCallRecord, discarded, Files::kDiscard);
BENCHMARK_CAPTURE(BM_WriteTrace_RxCallRecord, file, Files::kReal);
BENCHMARK_CAPTURE(BM_WriteTrace_TxAck, discarded, Files::kDiscard);
BENCHMARK_CAPTURE(BM_WriteTrace_TxAck, file, Files::kReal);

// The 100 ms pause after the write is virtual here.
void BM_SendPacket_Ack(benchmark::State& state, Files files) {
  UseFiles(files);
  const HostInterface& host = Env().host->host();
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendPacket(host, 0xE5));
  }
  ReportHeapBlocks(state, allocations);
  state.SetLabel(FilesLabel(files));
}
BENCHMARK_CAPTURE(BM_SendPacket_Ack, trace_discarded, Files::kDiscard);
BENCHMARK_CAPTURE(BM_SendPacket_Ack, trace_file, Files::kReal);

}  // namespace
}  // namespace pbx::bench
