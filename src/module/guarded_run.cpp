// SPDX-License-Identifier: Apache-2.0
#include "module/guarded_run.h"

#include "control/run.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace pbx {

std::int32_t GuardedRun(HostInterface* host) {
  if (host == nullptr) return PBX_RUN_ENDED;
  try {
    return RunDriver(*host);
  } catch (...) {
  }
  // The run's own state is gone with the exception; the link is still ended.
  try {
    Log(*host, Now(), texts::kUnexpectedFailure);
    EndLink(*host);
  } catch (...) {
  }
  return PBX_RUN_ENDED;
}

}  // namespace pbx
