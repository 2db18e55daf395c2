// SPDX-License-Identifier: Apache-2.0
// ReceivePacket over a line that always has the next frame ready: the receiver's
// per-byte loop, the message it builds, and the received-packet trace line, with
// the trace going to a real file or nowhere.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "link/receive_packet.h"
#include "micro/micro_env.h"
#include "support/pty_pair.h"

namespace pbx::bench {
namespace {

void ReceiveFrames(benchmark::State& state, const Sample& sample, Files files) {
  UseFiles(files);
  LeanHost& host = *Env().host;
  RepeatingStream line{sample.frame.data(), sample.frame.size(), 0};
  host.readByte = [&line](std::uint8_t* byte) { return line.Read(byte); };
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    ReceiveStatus status = ReceiveStatus::kNothing;
    MessagePtr message = ReceivePacket(host.host(), status);
    if (status != ReceiveStatus::kMessage) state.SkipWithError("no message");
    benchmark::DoNotOptimize(message.get());
  }
  ReportHeapBlocks(state, allocations);
  host.readByte = nullptr;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.frame.size()));
  state.SetLabel(FilesLabel(files));
}

void BM_ReceivePacket_CallRecord(benchmark::State& state, Files files) {
  ReceiveFrames(state, Env().callRecord, files);
}
void BM_ReceivePacket_Ack(benchmark::State& state, Files files) {
  ReceiveFrames(state, Env().ack, files);
}
BENCHMARK_CAPTURE(BM_ReceivePacket_CallRecord, trace_discarded, Files::kDiscard);
BENCHMARK_CAPTURE(BM_ReceivePacket_CallRecord, trace_file, Files::kReal);
BENCHMARK_CAPTURE(BM_ReceivePacket_Ack, trace_discarded, Files::kDiscard);
BENCHMARK_CAPTURE(BM_ReceivePacket_Ack, trace_file, Files::kReal);

// The same over a pseudo-terminal: the frame written into the master, read by the
// lean host on the slave as the line-rate benchmark's host reads it (poll, then
// read what is there, one byte per ReadByte from that). The difference to the
// in-memory stream is the host's cost of reading the line.
void BM_ReceivePacket_CallRecord_Pty(benchmark::State& state) {
  UseFiles(Files::kReal);
  PtyPair pty;
  if (!pty.Open()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  LeanHost& host = *Env().host;
  LineReader reader{pty.slave, 100};
  host.readByte = [&reader](std::uint8_t* byte) { return reader.ReadByte(byte); };
  const Sample& sample = Env().callRecord;
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    state.PauseTiming();
    if (write(pty.master, sample.frame.data(), sample.frame.size()) !=
        static_cast<ssize_t>(sample.frame.size())) {
      state.SkipWithError("write to the pseudo-terminal failed");
    }
    state.ResumeTiming();
    ReceiveStatus status = ReceiveStatus::kNothing;
    MessagePtr message = ReceivePacket(host.host(), status);
    if (status != ReceiveStatus::kMessage) state.SkipWithError("no message");
    benchmark::DoNotOptimize(message.get());
  }
  ReportHeapBlocks(state, allocations);
  host.readByte = nullptr;
  state.SetLabel("real file, pty");
}
BENCHMARK(BM_ReceivePacket_CallRecord_Pty);

}  // namespace
}  // namespace pbx::bench
