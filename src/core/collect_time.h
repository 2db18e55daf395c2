// lastCollectTime: when the driver last asked the exchange for its stored
// records. One value for the whole loaded module, shared by every run in the
// process: zero from load until a run starts, then set by the start of a run,
// the idle poll and the answer to the exchange's own collection request.
#pragma once

#include "pbxdriver/pbxdriver.h"

namespace pbx {

PbxDateTime LastCollectTime();
void SetLastCollectTime(const PbxDateTime& when);

}  // namespace pbx
