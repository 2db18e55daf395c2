// SPDX-License-Identifier: Apache-2.0
#include "fault_scenario.h"

#include "core/ole_datetime.h"
#include "sim/lib/records.h"

namespace pbx::test {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

pbxsim::Record Call(const char* extension, const char* called, int minutes, std::int64_t endMs) {
  pbxsim::CallRecord call;
  call.start = pbxsim::DateTimeFromMs(endMs - minutes * kMinuteMs);
  call.durationHours = minutes / 60;
  call.durationMinutes = minutes % 60;
  call.durationSeconds = 17;
  call.extension = extension;
  call.called = called;
  call.pulses = static_cast<std::uint16_t>(2 * minutes + 1);
  return pbxsim::ToRecord(call);
}

std::vector<Command> Commands() {
  return {
      {"64", "150", "", MakeDateTime(2026, 12, 23, 6, 30, 0), MakeDateTime(2026, 12, 23, 0, 0, 0)},
      {"63", "151", "3", {}, {}},
  };
}

}  // namespace

FaultScenario::FaultScenario() : ledger(run), commands(run.host, Commands()) {
  run.platform.executableDirectory = kDirectory;
  const std::int64_t now = run.platform.nowMs;
  const pbxsim::DateTime earlier = pbxsim::DateTimeFromMs(now - 20 * kMinuteMs);
  records = {
      Call("201", "0914567890", 3, now - 30 * kMinuteMs),
      Call("202", "0038612345678", 75, now - 25 * kMinuteMs),  // over an hour: PACKET.LONG
      Call("203", "385221", 12, now - 15 * kMinuteMs),
      Call("204", "44123", 1, now - 5 * kMinuteMs),
      pbxsim::ToRecord(pbxsim::RoomStatus{earlier, "301", "123456"}),
      pbxsim::ToRecord(pbxsim::Alarm{earlier, "302", 1, false}),
  };
  for (const pbxsim::Record& r : records)
    ledger.Hold(r);
}

std::int32_t FaultScenario::Run() {
  return run.RunUntil([this] { return Complete(); }, kDeadlineMs);
}

}  // namespace pbx::test
