// The library's one export. Nothing of the protocol runs before the host calls
// Run; no exception leaves it.
#include "control/run.h"
#include "pbxdriver/pbxdriver.h"

extern "C" PBX_EXPORT int32_t PBX_CALL Run(HostInterface* host) {
  if (host == nullptr) return PBX_RUN_ENDED;
  return pbx::RunDriver(*host);
}
