// SPDX-License-Identifier: Apache-2.0
// Each record decoder on a valid record: decoding, the log line, the host call
// and the ACK (framed, written, traced; its 100 ms pause is virtual here). The
// call record also appends its dump entry; it runs with real files too.
#include <benchmark/benchmark.h>

#include "micro/micro_env.h"
#include "records/call_record.h"
#include "records/room_records.h"

namespace pbx::bench {
namespace {

using Decoder = RecordResult (*)(const HostInterface&, const PbxMessage&);

void Decode(benchmark::State& state, Decoder decoder, const Sample& sample, Files files) {
  UseFiles(files);
  LeanHost& host = *Env().host;
  std::vector<std::uint8_t> data = sample.data;
  const PbxMessage message{sample.type, static_cast<std::uint16_t>(data.size()), data.data()};
  const std::int64_t posted = host.counts.callRecords + host.counts.otherRecords;
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder(host.host(), message));
  }
  ReportHeapBlocks(state, allocations);
  if (host.counts.callRecords + host.counts.otherRecords - posted !=
      static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("the record did not reach the host every time");
  }
  state.SetLabel(FilesLabel(files));
}

void BM_HandleCallRecord(benchmark::State& state, Files files) {
  Decode(state, HandleCallRecord, Env().callRecord, files);
}
BENCHMARK_CAPTURE(BM_HandleCallRecord, files_discarded, Files::kDiscard);
BENCHMARK_CAPTURE(BM_HandleCallRecord, files_real, Files::kReal);

void BM_HandleAlarm(benchmark::State& state) {
  Decode(state, HandleAlarm, Env().alarm, Files::kDiscard);
}
void BM_HandleWakeupStatus(benchmark::State& state) {
  Decode(state, HandleWakeupStatus, Env().wakeupStatus, Files::kDiscard);
}
void BM_HandleRoomStatus(benchmark::State& state) {
  Decode(state, HandleRoomStatus, Env().roomStatus, Files::kDiscard);
}
void BM_HandleClassReport(benchmark::State& state) {
  Decode(state, HandleClassReport, Env().classReport, Files::kDiscard);
}
BENCHMARK(BM_HandleAlarm);
BENCHMARK(BM_HandleWakeupStatus);
BENCHMARK(BM_HandleRoomStatus);
BENCHMARK(BM_HandleClassReport);

}  // namespace
}  // namespace pbx::bench
