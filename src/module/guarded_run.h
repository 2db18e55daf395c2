// SPDX-License-Identifier: Apache-2.0
// Run as the host sees it: the whole run, with nothing thrown past its end.
#pragma once

#include <cstdint>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// What the export of Run does. A null block ends at once. Anything thrown inside
// the run is caught here, logged with one line, and the run ends through the
// link end with PBX_RUN_ENDED. For the whole run the system's timer is raised to
// its finest resolution (on Windows 1 ms instead of the 15.625 ms tick), so the
// driver's sleeps take what they ask.
std::int32_t GuardedRun(HostInterface* host);

}  // namespace pbx
