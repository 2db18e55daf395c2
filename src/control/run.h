// SPDX-License-Identifier: Apache-2.0
// A run of the driver, from the host's call of Run to its return.
#pragma once

#include <cstdint>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// The whole run: PBX_RUN_ENDED, or PBX_RUN_CLOCK_ABORTED when the host aborted
// the write of a timer-driven clock setting.
std::int32_t RunDriver(const HostInterface& host);

// The end of every run but that one: the link-end packet, then the line control
// at 1.
void EndLink(const HostInterface& host);

// Waits of the main loop.
inline constexpr std::uint32_t kStartPauseMs = 100;
inline constexpr std::uint32_t kPassPauseMs = 10;
// Silent passes in a row that go unreported: the next one reports that the
// exchange does not answer (the 7th, the 14th, ...).
inline constexpr int kSilentPassesTolerated = 6;
// The exchange clock is set again after more than this many whole minutes.
inline constexpr std::int64_t kClockSyncMinutes = 30;

}  // namespace pbx
