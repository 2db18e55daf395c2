// SPDX-License-Identifier: Apache-2.0
// Building a frame, and checking one byte by byte with the frame decoder.
#include <benchmark/benchmark.h>

#include <array>

#include "link/frame.h"
#include "link/frame_decoder.h"
#include "micro/micro_env.h"

namespace pbx::bench {
namespace {

void BM_BuildFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::array<std::uint8_t, kMaxSendFrame> out;
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildFrame(0x2A, data, out));
    benchmark::ClobberMemory();
  }
  ReportHeapBlocks(state, allocations);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(kFrameOverhead + data.size()));
}
// 0: ACK and the other control packets; 10: the host login, the longest sent;
// 50: as long as a call record.
BENCHMARK(BM_BuildFrame)->Arg(0)->Arg(10)->Arg(50);

// A decoder per frame, as ReceivePacket does: the body buffer comes from the heap.
void DecodeFrames(benchmark::State& state, const Sample& sample) {
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    FrameDecoder decoder;
    FrameDecoder::Result result = FrameDecoder::Result::kPending;
    for (const std::uint8_t b : sample.frame)
      result = decoder.Process(b);
    if (result != FrameDecoder::Result::kFrame) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(decoder.body().data());
  }
  ReportHeapBlocks(state, allocations);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.frame.size()));
}

void BM_FrameDecoder_Ack(benchmark::State& state) {
  DecodeFrames(state, Env().ack);
}
void BM_FrameDecoder_CallRecord(benchmark::State& state) {
  DecodeFrames(state, Env().callRecord);
}
BENCHMARK(BM_FrameDecoder_Ack);
BENCHMARK(BM_FrameDecoder_CallRecord);

}  // namespace
}  // namespace pbx::bench
