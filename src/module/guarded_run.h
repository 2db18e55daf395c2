// SPDX-License-Identifier: Apache-2.0
// Run as the host sees it: the whole run, with nothing thrown past its end.
#pragma once

#include <cstdint>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// What the export of Run does. A null block ends at once. Anything thrown inside
// the run is caught here, logged with one line, and the run ends through the
// link end with PBX_RUN_ENDED.
std::int32_t GuardedRun(HostInterface* host);

}  // namespace pbx
