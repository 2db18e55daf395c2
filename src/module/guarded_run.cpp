// SPDX-License-Identifier: Apache-2.0
#include "module/guarded_run.h"

#include "control/run.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace pbx {

namespace {

// The system's finest sleeps for the length of a run, given back on every way
// out of it.
class FineTimer {
 public:
  FineTimer() { Sys().raiseTimerResolution(); }
  ~FineTimer() { Sys().restoreTimerResolution(); }
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;
};

}  // namespace

std::int32_t GuardedRun(HostInterface* host) {
  if (host == nullptr) return PBX_RUN_ENDED;
  const FineTimer timer;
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
