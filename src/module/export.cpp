// SPDX-License-Identifier: Apache-2.0
// The library's one export. Nothing of the protocol runs before the host calls
// Run; loading the library only sets lastCollectTime to zero (static
// initialisation).
#include "module/guarded_run.h"
#include "pbxdriver/pbxdriver.h"

extern "C" PBX_EXPORT int32_t PBX_CALL Run(HostInterface* host) {
  return pbx::GuardedRun(host);
}
