// A run of the driver, from the host's call of Run to its return.
#pragma once

#include <cstdint>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// The whole run; PBX_RUN_ENDED or PBX_RUN_CLOCK_ABORTED.
std::int32_t RunDriver(const HostInterface& host);

}  // namespace pbx
