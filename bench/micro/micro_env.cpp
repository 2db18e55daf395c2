// SPDX-License-Identifier: Apache-2.0
#include "micro/micro_env.h"

#include <filesystem>

#include "frame/frame.h"
#include "sim/lib/records.h"

namespace pbx::bench {
namespace {

Sample MakeSample(const pbxsim::Record& record) {
  return {record.type, record.data, pbxsim::BuildFrame(record.type, record.data)};
}

}  // namespace

MicroEnv& Env() {
  static MicroEnv env;
  return env;
}

void UseFiles(Files files) {
  MicroEnv& env = Env();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(env.directory, ignored))
    std::filesystem::remove(entry.path(), ignored);
  env.platform->UseFiles(files);
}

const char* FilesLabel(Files files) {
  return files == Files::kReal ? "real file" : "discarded";
}

void ReportHeapBlocks(benchmark::State& state, std::int64_t allocationsBefore) {
  const auto taken = static_cast<double>(BenchPlatform::heap().allocations - allocationsBefore);
  state.counters["heap_blocks"] = benchmark::Counter(taken, benchmark::Counter::kAvgIterations);
}

void MakeSamples(MicroEnv& env) {
  const pbxsim::DateTime when{2026, 1, 5, 7, 42, 0};
  pbxsim::CallRecord call;
  call.start = when;
  call.durationMinutes = 3;
  call.durationSeconds = 42;
  call.extension = "101";
  call.called = "00385123456789";
  call.pulses = 12;
  env.callRecord = MakeSample(pbxsim::ToRecord(call));
  env.alarm = MakeSample(pbxsim::ToRecord(pbxsim::Alarm{when, "204", 2, false}));
  env.wakeupStatus = MakeSample(pbxsim::ToRecord(pbxsim::WakeupStatus{when, "315", 3}));
  env.roomStatus = MakeSample(pbxsim::ToRecord(pbxsim::RoomStatus{when, "412", "101002"}));
  env.classReport = MakeSample(pbxsim::ToRecord(pbxsim::ClassReport{"118", 4}));
  env.ack = {0xE5, {}, pbxsim::BuildFrame(0xE5, {})};
}

}  // namespace pbx::bench
